#include "cloud_server/storage/driver.h"

namespace hw::cloud_server::sql {

bool Row::is_null(size_t i) const { return std::holds_alternative<std::nullptr_t>(values.at(i)); }

std::int64_t Row::int64(size_t i) const {
  const Value& v = values.at(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) {
    // PostgreSQL hands every value back as text.
    try {
      size_t used = 0;
      const long long n = std::stoll(*s, &used);
      if (used == s->size()) return n;
    } catch (const std::exception&) {
    }
    throw StorageError("not a whole number in column " + std::to_string(i) + ": " + *s);
  }
  return 0;
}

std::string Row::text(size_t i) const {
  const Value& v = values.at(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return {};
}

std::optional<std::int64_t> Row::opt_int64(size_t i) const {
  if (is_null(i)) return std::nullopt;
  return int64(i);
}

std::optional<std::string> Row::opt_text(size_t i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

Value opt(const std::optional<std::int64_t>& v) {
  if (v) return *v;
  return nullptr;
}

Value opt(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

Lease::~Lease() {
  if (driver_ && conn_) driver_->release(std::move(conn_));
}

}  // namespace hw::cloud_server::sql
