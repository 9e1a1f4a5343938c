#include "cloud/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "foundation/limits.h"

namespace hw::cloud {

std::optional<long long> whole_number(const hw::json::Json& v) {
  // Unsigned integers count as integers too: the shared rule refuses those past the signed range.
  if (v.is_number_integer()) return limits::fitting_integer(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(ws);
  std::string t = s.substr(b, e - b + 1);
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k) {
    char c = t[k];
    if (c < '0' || c > '9') return std::nullopt;
  }
  errno = 0;
  long long out = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return out;
}

long long as_whole_number(const hw::json::Json& v) {
  if (auto n = whole_number(v)) return *n;
  throw std::invalid_argument("not a whole number: " + hw::json::literal(v));
}

}  // namespace hw::cloud
