#pragma once
// Whether the service answers, and the notice every tab shows when it does not. The tray reads the
// rules from local files, so without this it would show figures and "Running" while nothing
// enforces them.
#include <QLabel>

#include "foundation/json_text.h"

namespace hw::gui {

enum class ServiceState {
  running,      // answered `status`
  starting,     // answered `status` with "starting": it waits for the clock check
  not_running,  // no answer (port closed, time-out) or an unusable one
};

struct ServiceStatus {
  ServiceState state = ServiceState::not_running;
  hw::json::Json data = hw::json::Json::object();  // the reply's data when it answered
};

// Classifies a `status` reply as send_command returns it.
ServiceStatus service_status_from(const hw::json::Json& reply);
// Asks the service for `status` once.
ServiceStatus query_service();

// The notice line at the top of a tab: hidden while the service runs, otherwise the text of
// `service_not_running` or `service_starting` on a warning band. Object name "serviceNotice".
class ServiceNotice : public QLabel {
  Q_OBJECT
 public:
  explicit ServiceNotice(QWidget* parent = nullptr);
  void show_state(ServiceState state);
  ServiceState state() const { return state_; }

 private:
  ServiceState state_ = ServiceState::running;
};

// The translation key of the notice for `state` (none for running).
const char* service_notice_key(ServiceState state);

}  // namespace hw::gui
