#include "history/rule_text.h"

#include <fmt/format.h>

#include "foundation/i18n.h"
#include "history/status.h"

namespace hw::history {

namespace {

using json::member;

// A stored value in the words of a screen, with the settings screen's fallback when absent.
std::string text_or(const Json& v, const char* fallback) {
  return v.is_null() ? std::string(fallback) : hw::json::to_text(v);
}

}  // namespace

std::string time_range(const std::string& start, const std::string& end) {
  // Zero-padded HH:MM texts sort in time order, so a text comparison finds the overnight windows.
  const char* key = end <= start ? "rules_range_overnight" : "rules_range";
  return i18n::t(key, {{"start", start}, {"end", end}});
}

std::string break_text(const Json& pomodoro) {
  if (pomodoro.is_null()) return i18n::t("rules_break_off");
  std::string minute;
  if (pomodoro.is_number_integer())
    minute = fmt::format("{:02d}", pomodoro.get<long long>());
  else if (pomodoro.is_number_float())
    minute = fmt::format("{:02d}", static_cast<long long>(pomodoro.get<double>()));
  else
    minute = hw::json::to_text(pomodoro);
  return i18n::t("rules_break", {{"minute", minute}});
}

std::array<std::string, 3> rule_cells(const Json& profile) {
  return {
      i18n::t("rules_hours", {{"hours", text_or(member(profile, "DAILY_LIMIT_HOURS"), "0")}}),
      time_range(text_or(member(profile, "BLOCK_START"), "20:00"), text_or(member(profile, "BLOCK_END"), "07:00")),
      break_text(member(profile, "POMODORO_START")),
  };
}

std::pair<std::string, std::string> start_now_message(const Json& cfg, SysTime now, long long used_seconds) {
  const std::string what = what_starting_does_now(cfg, now, used_seconds);
  if (what == INTERRUPT_BLOCK) return {SEVERITY_BLOCK, i18n::t("welcome_now_block")};
  if (what == INTERRUPT_LIMIT) return {SEVERITY_LIMIT, i18n::t("welcome_now_limit")};
  if (what == "pomodoro") return {SEVERITY_POMODORO, i18n::t("welcome_now_pomodoro")};
  const NextInterruptions next = next_interruptions(cfg, now);
  if (!next.sleep.empty())
    return {SEVERITY_OK, i18n::t("welcome_now_ok_next", {{"sleep", next.sleep}, {"shutdown", next.shutdown}})};
  return {SEVERITY_OK, i18n::t("welcome_now_ok_next_nosleep", {{"shutdown", next.shutdown}})};
}

std::pair<std::string, std::string> start_now_message(const Json& cfg) {
  return start_now_message(cfg, system_clock().now());
}

}  // namespace hw::history
