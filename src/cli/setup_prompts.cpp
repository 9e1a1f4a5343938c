// Asking values: one profile, the blocklist, and the line-by-line reading under both.
#include <algorithm>
#include <cctype>
#include <istream>
#include <optional>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "cli/setup.h"
#include "dns/patterns.h"
#include "foundation/i18n.h"
#include "foundation/limits.h"
#include "foundation/text.h"
#include "foundation/time_of_day.h"

namespace hw::cli::setup {

using i18n::t;

namespace {

using json::member;
using text::trim;
std::string lower(std::string_view s) { return text::ascii_lower(s); }

// A typed whole number: an optional sign and decimal digits, nothing else.
std::optional<long long> parse_whole(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// A stored value as the prompt shows it; `none` stands for null (a profile without a break).
std::string shown(const Json& v, const std::string& none) { return v.is_null() ? none : hw::json::to_text(v); }

// The trimmed answer to "  {label} [{current}: {shown}]: ", empty on a bare Enter.
std::string answer_to(Console& io, const std::string& label, const std::string& shown_current) {
  return trim(read_line(io, fmt::format("  {} [{}: {}]: ", label, t("current"), shown_current)));
}

void say_range(Console& io, int lo, int hi) {
  io.out << "  " << t("error_range", {{"min", std::to_string(lo)}, {"max", std::to_string(hi)}}) << '\n';
}

// A whole number from lo to hi. Enter keeps the stored value as it is (a fraction included), as
// long as it is within the range too: a value out of range is never written back unasked.
Json ask_ranged(Console& io, const std::string& label, const Json& current, int lo, int hi,
                bool (*stored_ok)(const Json&), bool (*typed_ok)(long long)) {
  while (true) {
    const std::string answer = answer_to(io, label, shown(current, "-"));
    if (answer.empty()) {
      if (stored_ok(current)) return current;
      say_range(io, lo, hi);
      continue;
    }
    const auto n = parse_whole(answer);
    if (!n) {
      io.out << "  " << t("error_number") << '\n';
    } else if (!typed_ok(*n)) {
      say_range(io, lo, hi);
    } else {
      return *n;
    }
  }
}

// The break minute, or null for no break: Enter keeps what is stored (null included); the "off"
// word listed in the prompt, or the word the prompt shows for a break that is off, sets null.
Json ask_break(Console& io, const Json& current) {
  const std::string word = t("pomo_off_word");
  const std::string label = fmt::format("{} ({})", t("pomo"), t("pomo_hint", {{"word", word}}));
  while (true) {
    const std::string answer = answer_to(io, label, shown(current, t("pomo_off")));
    if (answer.empty()) {
      if (limits::valid_stored_break_minute(current)) return current;
      say_range(io, limits::BREAK_MINUTE_MIN, limits::BREAK_MINUTE_MAX);
      continue;
    }
    if (lower(answer) == lower(word) || lower(answer) == lower(t("pomo_off"))) return Json();
    const auto n = parse_whole(answer);
    if (!n) {
      io.out << "  " << t("error_number") << '\n';
    } else if (!limits::valid_break_minute(*n)) {
      say_range(io, limits::BREAK_MINUTE_MIN, limits::BREAK_MINUTE_MAX);
    } else {
      return *n;
    }
  }
}

std::string ask_time(Console& io, const std::string& label, const std::string& current) {
  while (true) {
    std::string answer = prompt(io, label, current);
    if (limits::valid_block_time(answer)) return answer;
    io.out << "  " << t("error_time") << '\n';
  }
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += (s.empty() ? "" : ", ") + p;
  return s;
}

}  // namespace

std::string read_line(Console& io, const std::string& prompt_text) {
  io.out << prompt_text << std::flush;
  std::string line;
  if (!std::getline(io.in, line)) {
    io.out << '\n' << std::flush;
    throw InputEnded();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string prompt(Console& io, const std::string& label, const std::string& current) {
  std::string answer = trim(read_line(io, fmt::format("  {} [{}: {}]: ", label, t("current"), current)));
  return answer.empty() ? current : answer;
}

Json ask_config(Console& io, const std::string& label, const Json& current) {
  io.out << '\n' << "--- " << label << " ---" << '\n';
  Json profile = Json::object();
  profile["DAILY_LIMIT_HOURS"] =
      ask_ranged(io, t("limit"), member(current, "DAILY_LIMIT_HOURS"), limits::LIMIT_HOURS_MIN, limits::LIMIT_HOURS_MAX,
                 limits::valid_stored_limit_hours, limits::valid_limit_hours);
  profile["POMODORO_START"] = ask_break(io, member(current, "POMODORO_START"));
  profile["BLOCK_START"] = ask_time(io, t("start"), shown(member(current, "BLOCK_START"), "-"));
  profile["BLOCK_END"] = ask_time(io, t("end"), shown(member(current, "BLOCK_END"), "-"));
  return profile;
}

std::vector<std::string> ask_blocklist(Console& io, const Json& current) {
  // Only texts can be patterns; anything else in the stored list was never a valid entry.
  std::vector<std::string> existing;
  if (current.is_array())
    for (const auto& p : current)
      if (p.is_string()) existing.push_back(p.get<std::string>());

  io.out << '\n' << "--- " << t("dns_blocklist") << " ---" << '\n';
  io.out << "  [" << t("dns_how_title") << "] " << t("dns_how_body") << '\n';
  // The terminal's reader may have no tray to press "Turn off" in: the undo is a command here.
  io.out << "  [" << t("dns_risk_title") << "] " << t("dns_risk_body_cli") << '\n';
  io.out << "  " << t("dns_blocklist_help") << '\n';
  io.out << "  " << t("dns_blocklist_cui_instruction") << '\n';
  io.out << "  " << t("dns_blocklist_cui_replaces") << '\n';
  if (!existing.empty()) io.out << "  " << t("current") << ": " << joined(existing) << '\n';

  std::vector<std::string> accepted;
  while (true) {
    const std::string line = trim(read_line(io, "  > "));
    if (line.empty()) break;
    auto [ok, reason] = dns::validate_pattern(std::string_view(line));
    if (!ok) {
      io.out << "  " << t("dns_blocklist_error", {{"pattern", line}, {"reason", reason}}) << '\n';
      continue;
    }
    accepted.push_back(dns::normalize_pattern(line));
  }

  if (accepted.empty()) return sorted_unique(existing);
  // A non-empty list makes the service take over the system resolver: nothing new is armed
  // without an explicit yes, and the yes is given to the list as it will be saved.
  io.out << "  " << t("dns_blocklist_result") << ": " << joined(sorted_unique(accepted)) << '\n';
  io.out << "  " << t("dns_consent") << " [y/N]" << '\n';
  const std::string answer = lower(trim(read_line(io, "  > ")));
  if (answer == "y" || answer == "yes") return sorted_unique(accepted);
  io.out << "  " << t("dns_consent_required") << '\n';
  return sorted_unique(existing);
}

}  // namespace hw::cli::setup
