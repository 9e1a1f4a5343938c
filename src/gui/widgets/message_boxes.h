#pragma once
// The message boxes of the tray. Every box carries the object name "messageBox", so that tests
// find and answer it while its modal loop runs.
#include <QMessageBox>
#include <QString>

#include "foundation/json_text.h"

class QWidget;

namespace hw::gui {

inline constexpr const char* OK_TITLE = "OK";
inline constexpr const char* FAILED_TITLE = "Failed";
inline constexpr const char* UNKNOWN_ERROR = "unknown error";

// A failed control reply's `error`, or "unknown error" when it carries none.
QString reply_error(const hw::json::Json& reply);

// A modal box; returns the button pressed (NoButton when closed otherwise).
QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// The end of a privileged change: "OK" with the success text, or "Failed" with the error.
void show_ok(QWidget* parent, const QString& text);
void show_failed(QWidget* parent, const QString& error);
void show_failed(QWidget* parent, const hw::json::Json& reply);

// A yes/no question; true only for Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);

}  // namespace hw::gui
