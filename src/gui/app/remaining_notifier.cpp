#include "gui/app/remaining_notifier.h"

#include <fmt/format.h>

#include <vector>

#include "foundation/i18n.h"
#include "foundation/log.h"

namespace hw::gui {

namespace {

QString tr_key(const char* key, const i18n::Args& args = {}) {
  return QString::fromStdString(i18n::t(key, args));
}

}  // namespace

RemainingNotifier::RemainingNotifier(Deliver deliver) : show_(std::move(deliver)) {}

RemainingNotifier::RemainingNotifier(Show show)
    : show_([show = std::move(show)](const QString& title, const QString& body) {
        show(title, body);
        return true;
      }) {}

QString RemainingNotifier::_body(long long remaining_min) {
  if (remaining_min <= 0) return tr_key("notify_out_of_time");
  return tr_key("notify_remaining", {{"minutes", std::to_string(remaining_min)}});
}

void RemainingNotifier::tick(std::optional<long long> remaining_min, const std::string& day) {
  if (day_ != day) {
    day_ = day;
    announced_.clear();
  }
  if (!remaining_min) return;
  std::vector<int> reached;
  for (int threshold : THRESHOLDS)
    if (*remaining_min <= threshold && !announced_.count(threshold)) reached.push_back(threshold);
  if (reached.empty()) return;
  if (_show(*remaining_min)) announced_.insert(reached.begin(), reached.end());
}

bool RemainingNotifier::_show(long long remaining_min) {
  try {
    return show_(tr_key("window_title"), _body(remaining_min));
  } catch (const std::exception& e) {
    notify(fmt::format("Tray notification failed: {}", e.what()));
  } catch (...) {
    notify("Tray notification failed: unknown error");
  }
  return false;
}

}  // namespace hw::gui
