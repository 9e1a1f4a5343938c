#include "foundation/time_of_day.h"

#include <cctype>
#include <fmt/format.h>

namespace hw {

std::string TimeOfDay::text() const { return fmt::format("{:02d}:{:02d}", hour, minute); }

namespace {
// One part of "H:M": surrounding blanks and a sign allowed, then decimal digits only.
std::optional<int> parse_part(std::string_view s) {
  auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}
}  // namespace

std::optional<TimeOfDay> parse_block_time(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto h = parse_part(text.substr(0, colon));
  auto m = parse_part(text.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return TimeOfDay{*h, *m};
}

bool validate_time(std::string_view t) {
  auto d = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !d(t[0]) || !d(t[1]) || !d(t[3]) || !d(t[4])) return false;
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  return h <= 23 && m <= 59;
}

bool in_block_window(double t, TimeOfDay start, TimeOfDay end) {
  const double s = start.minutes() * 60.0;
  const double e = end.minutes() * 60.0;
  if (s < e) return s <= t && t <= e;
  return t >= s || t <= e;
}

}  // namespace hw
