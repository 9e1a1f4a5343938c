#include "crypto/password.h"

#include <fmt/format.h>

#include <system_error>

#include "crypto/crypto.h"
#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/state.h"

namespace hw::crypto {

namespace fs = std::filesystem;

fs::path secret_file() { return paths::SCRIPT_DIR() / SECRET_FILE_NAME; }

Json hash_password(std::string_view password) {
  const int iterations = config::constants().PBKDF2_ITERATIONS;
  ByteVec salt = random_bytes(SALT_BYTES);
  Json rec = Json::object();
  rec["salt"] = to_hex(salt);
  rec["hash"] = to_hex(pbkdf2_sha256(password, salt, iterations));
  rec["iterations"] = iterations;
  return rec;
}

bool verify_password(std::string_view password, const Json& record) {
  try {
    if (!record.is_object()) return false;
    auto salt_it = record.find("salt");
    auto hash_it = record.find("hash");
    if (salt_it == record.end() || !salt_it->is_string()) return false;
    if (hash_it == record.end() || !hash_it->is_string()) return false;
    auto salt = from_hex(salt_it->get_ref<const std::string&>());
    if (!salt) return false;
    long long iterations = config::constants().PBKDF2_ITERATIONS;
    auto it_it = record.find("iterations");
    if (it_it != record.end()) {
      if (!it_it->is_number_integer() && !it_it->is_number_unsigned()) return false;
      if (it_it->is_number_unsigned() && it_it->get<unsigned long long>() > 0x7FFFFFFFULL) return false;
      iterations = it_it->get<long long>();
    }
    if (iterations < 1 || iterations > 0x7FFFFFFF) return false;
    std::string derived = to_hex(pbkdf2_sha256(password, *salt, static_cast<int>(iterations)));
    return equal_constant_time(derived, hash_it->get_ref<const std::string&>());
  } catch (...) {
    return false;
  }
}

std::optional<Json> load_secret() {
  const fs::path path = secret_file();
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    notify(fmt::format(password_text::READ_FAILED, ec.message()));
    return Json::object();
  }
  if (!fs::exists(st)) return std::nullopt;
  try {
    Json v = hw::json::parse(read_file(path));
    if (v.is_null()) throw std::runtime_error("the record is null");
    return v;
  } catch (const std::exception& e) {
    notify(fmt::format(password_text::READ_FAILED, e.what()));
    return Json::object();
  }
}

void save_secret(const Json& record) {
  const fs::path path = secret_file();
  write_file_atomic(path, hw::json::dump(record), /*durable=*/true, 0600);
  state::protect_file(path, false);
}

bool is_password_set() { return load_secret().has_value(); }

}  // namespace hw::crypto
