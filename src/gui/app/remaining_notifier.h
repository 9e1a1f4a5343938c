#pragma once
// Warns the user as the day's budget runs out: at 60, 30, 10, 5 and 1 minutes left, each at most
// once per local calendar day, and a drop past several thresholds in one tick gives one message.
// The service cannot show anything on the user's desktop, so these warnings come from the tray.
// A threshold counts as announced only once its message was delivered: a warning due while no
// notification service answers yet (early in a login) is given at the next tick instead.
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "gui/app/desktop_notice.h"

namespace hw::gui {

inline constexpr int NOTIFY_MS = 10000;

class RemainingNotifier {
 public:
  static constexpr std::array<int, 5> THRESHOLDS{60, 30, 10, 5, 1};
  // Shows one message: title and body.
  using Show = std::function<void(const QString& title, const QString& body)>;

  // Hands its messages to `deliver`, which tells whether they reached the user.
  explicit RemainingNotifier(Deliver deliver);
  // Shows its messages through `show`, taken as always delivered (a test's record).
  explicit RemainingNotifier(Show show);

  // One look at the remaining minutes (none: unknown) on local day `day` ("YYYY-MM-DD").
  void tick(std::optional<long long> remaining_min, const std::string& day);

  const std::set<int>& announced() const { return announced_; }

  // The message body for `remaining_min` minutes left.
  static QString _body(long long remaining_min);

 private:
  bool _show(long long remaining_min);

  Deliver show_;
  std::set<int> announced_;
  std::optional<std::string> day_;
};

}  // namespace hw::gui
