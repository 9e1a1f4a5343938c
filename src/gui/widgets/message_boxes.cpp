#include "gui/widgets/message_boxes.h"

#include <QAbstractButton>
#include <QInputDialog>
#include <string_view>

#include "control/texts.h"
#include "gui/widgets/text.h"

namespace hw::gui {

namespace {

namespace ct = hw::control::control_text;

// The part of a "... {}" text before its detail.
std::string_view prefix_of(std::string_view text) { return text.substr(0, text.find("{}")); }

struct ErrorText {
  std::string_view error;  // the service's text; a "{}" at its end stands for any detail
  const char* key;         // what the user reads
};
// The not-reachable text carries the socket's own (English, technical) reason: the user is told
// what to do instead.
const ErrorText ERROR_TEXTS[] = {
    {ct::INVALID_PASSWORD, "error_invalid_password"},
    {ct::TOO_MANY_ATTEMPTS, "error_too_many_attempts"},
    {ct::EMPTY_PASSWORD, "setup_pw_empty"},
    {ct::SERVICE_STARTING, "error_service_starting"},
    {ct::NOT_REACHABLE, "setup_svc_unreachable"},
};

struct ButtonText {
  QMessageBox::StandardButton button;
  const char* key;
};
const ButtonText BUTTON_TEXTS[] = {
    {QMessageBox::Ok, "btn_ok"},
    {QMessageBox::Cancel, "btn_cancel"},
    {QMessageBox::Yes, "btn_yes"},
    {QMessageBox::No, "btn_no"},
};

}  // namespace

QString service_error_text(const std::string& error) {
  for (const auto& e : ERROR_TEXTS) {
    const std::string_view head = prefix_of(e.error);
    const bool with_detail = head.size() != e.error.size();
    if (with_detail ? std::string_view(error).substr(0, head.size()) == head : error == e.error) return tr_key(e.key);
  }
  return QString::fromStdString(error);
}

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
      return service_error_text(it->get<std::string>());
    }
  }
  return QString::fromUtf8(UNKNOWN_ERROR);
}

void translate_buttons(QMessageBox& box) {
  for (const auto& b : BUTTON_TEXTS)
    if (QAbstractButton* button = box.button(b.button)) button->setText(tr_key(b.key));
}

void translate_buttons(QInputDialog& dialog) {
  dialog.setOkButtonText(tr_key("btn_ok"));
  dialog.setCancelButtonText(tr_key("btn_cancel"));
}

std::unique_ptr<QMessageBox> build_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                               const QString& text, QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton default_button) {
  auto box = std::make_unique<QMessageBox>(icon, title, text, buttons, parent);
  box->setObjectName("messageBox");
  box->setTextFormat(Qt::PlainText);  // errors and version texts come from outside: never markup
  translate_buttons(*box);
  if (default_button != QMessageBox::NoButton) box->setDefaultButton(default_button);
  return box;
}

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  const auto box = build_message_box(parent, icon, title, text, buttons, default_button);
  const int result = box->exec();
  return static_cast<QMessageBox::StandardButton>(result);
}

void show_ok(QWidget* parent, const QString& text) {
  message_box(parent, QMessageBox::Information, tr_key("msg_title_ok"), text);
}

void show_failed(QWidget* parent, const QString& error) {
  message_box(parent, QMessageBox::Warning, tr_key("msg_title_failed"),
              error.isEmpty() ? QString::fromUtf8(UNKNOWN_ERROR) : error);
}

void show_failed(QWidget* parent, const hw::json::Json& reply) { show_failed(parent, reply_error(reply)); }

void show_error(QWidget* parent, const QString& text) {
  message_box(parent, QMessageBox::Critical, tr_key("msg_title_error"), text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return message_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace hw::gui
