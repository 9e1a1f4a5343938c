#pragma once
// The message boxes of the tray. Every box carries the object name "messageBox", so that tests
// find and answer it while its modal loop runs. Titles, button texts and the errors the service
// sends in English are shown in the tray's language.
#include <QMessageBox>
#include <QString>
#include <memory>
#include <string>

#include "foundation/json_text.h"

class QInputDialog;
class QWidget;

namespace hw::gui {

inline constexpr const char* UNKNOWN_ERROR = "unknown error";

// A control reply's error as the user reads it: the errors a person can meet (wrong or empty
// password, too many attempts, service not running or still starting) in the tray's language;
// any other text as it came, since it names something only the service knows.
QString service_error_text(const std::string& error);

// A failed control reply's `error` as service_error_text shows it, or "unknown error" when it
// carries none.
QString reply_error(const hw::json::Json& reply);

// The standard buttons' texts from the translation tables. Qt's own translations cover only some
// of the tray's languages, and none of them may be installed.
void translate_buttons(QMessageBox& box);
void translate_buttons(QInputDialog& dialog);

// A box as message_box shows it, not yet shown: for a caller that must not block on it.
std::unique_ptr<QMessageBox> build_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                               const QString& text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// A modal box; returns the button pressed (NoButton when closed otherwise).
QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// The end of a privileged change: "OK" with the success text, or "Failed" with the error.
void show_ok(QWidget* parent, const QString& text);
void show_failed(QWidget* parent, const QString& error);
void show_failed(QWidget* parent, const hw::json::Json& reply);
// Something that went wrong in the tray itself: "Error" with the text.
void show_error(QWidget* parent, const QString& text);

// A yes/no question; true only for Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);

}  // namespace hw::gui
