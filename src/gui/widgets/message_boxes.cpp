#include "gui/widgets/message_boxes.h"

#include "control/texts.h"
#include "gui/widgets/text.h"

namespace hw::gui {

QString reply_error(const hw::json::Json& reply) {
  if (reply.is_object()) {
    // The client refused a look-alike listener: say so in the user's language, with its pid.
    auto key = reply.find("error_key");
    if (key != reply.end() && key->is_string() && key->get<std::string>() == control::control_text::PORT_HELD_KEY) {
      auto pid = reply.find("holder_pid");
      if (pid != reply.end() && pid->is_number_integer())
        return tr_key("control_port_held_pid", {{"pid", std::to_string(pid->get<long long>())}});
      return tr_key("control_port_held");
    }
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string() && !it->get<std::string>().empty()) {
      return QString::fromStdString(it->get<std::string>());
    }
  }
  return QString::fromUtf8(UNKNOWN_ERROR);
}

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setObjectName("messageBox");
  box.setTextFormat(Qt::PlainText);  // errors and version texts come from outside: never markup
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  const int result = box.exec();
  return static_cast<QMessageBox::StandardButton>(result);
}

void show_ok(QWidget* parent, const QString& text) {
  message_box(parent, QMessageBox::Information, QString::fromUtf8(OK_TITLE), text);
}

void show_failed(QWidget* parent, const QString& error) {
  message_box(parent, QMessageBox::Warning, QString::fromUtf8(FAILED_TITLE),
              error.isEmpty() ? QString::fromUtf8(UNKNOWN_ERROR) : error);
}

void show_failed(QWidget* parent, const hw::json::Json& reply) { show_failed(parent, reply_error(reply)); }

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return message_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace hw::gui
