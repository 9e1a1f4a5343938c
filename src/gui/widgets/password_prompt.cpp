#include "gui/widgets/password_prompt.h"

#include <QInputDialog>
#include <QLineEdit>

#include "gui/widgets/message_boxes.h"
#include "gui/widgets/text.h"

namespace hw::gui {

std::optional<QString> ask_password(QWidget* parent, const QString& title) {
  QInputDialog dialog(parent);
  dialog.setObjectName("passwordPrompt");
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextEchoMode(QLineEdit::Password);
  dialog.setWindowTitle(title.isEmpty() ? tr_key("dlg_auth") : title);
  dialog.setLabelText(tr_key("dlg_pw_label"));
  dialog.setTextValue(QString());
  translate_buttons(dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

}  // namespace hw::gui
