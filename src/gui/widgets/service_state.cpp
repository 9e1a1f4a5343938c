#include "gui/widgets/service_state.h"

#include "control/texts.h"

#include "control/client.h"
#include "gui/style/palette.h"
#include "gui/widgets/text.h"

namespace hw::gui {

using hw::json::Json;

ServiceStatus service_status_from(const Json& reply) {
  ServiceStatus s;
  if (!reply.is_object()) return s;
  if (json::member(reply, "ok") != Json(true)) {
    // The refusal a starting service gives to other actions, should it give it to this one too.
    if (json::member(reply, "error") == Json(control::control_text::SERVICE_STARTING)) s.state = ServiceState::starting;
    return s;
  }
  const Json data = json::member(reply, "data");
  if (data.is_object()) s.data = data;
  s.state = json::member(s.data, "starting") == Json(true) ? ServiceState::starting : ServiceState::running;
  return s;
}

ServiceStatus query_service() {
  // A short time-out: the tray asks every tick on the GUI thread, and a loopback service that
  // does not answer within two seconds is not serving the user either.
  return service_status_from(control::send_command("status", std::nullopt, std::nullopt, 2.0));
}

const char* service_notice_key(ServiceState state) {
  switch (state) {
    case ServiceState::running:
      return nullptr;
    case ServiceState::starting:
      return "service_starting";
    case ServiceState::not_running:
      return "service_not_running";
  }
  return nullptr;
}

ServiceNotice::ServiceNotice(QWidget* parent) : QLabel(parent) {
  setObjectName("serviceNotice");
  setWordWrap(true);
  setAlignment(Qt::AlignCenter);
  setTextFormat(Qt::PlainText);
  hide();
}

void ServiceNotice::show_state(ServiceState state) {
  state_ = state;
  const char* key = service_notice_key(state);
  if (!key) {
    hide();
    return;
  }
  const char* colour = state == ServiceState::starting ? palette::WARNING : palette::DANGER;
  setStyleSheet(QString("background: %1; color: %2; border: 1px solid %2; border-radius: 8px; padding: 8px 12px; "
                        "font-weight: 600;")
                    .arg(palette::SURFACE_HOVER, colour));
  setText(tr_key(key));
  show();
}

}  // namespace hw::gui
