#pragma once
// The control password prompt every privileged change starts with.
#include <QString>
#include <optional>

class QWidget;

namespace hw::gui {

// A modal masked single-line prompt (object name "passwordPrompt"), titled `title` or else the
// text of dlg_auth, with the prompt dlg_pw_label. Returns the typed text when accepted, also an
// empty one; nothing when cancelled, after which callers do nothing.
std::optional<QString> ask_password(QWidget* parent, const QString& title = QString());

}  // namespace hw::gui
