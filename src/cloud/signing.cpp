#include "cloud/signing.h"

#include "cloud/numbers.h"
#include "crypto/canonical.h"
#include "crypto/password.h"
#include "foundation/config.h"

namespace hw::cloud {

Json signing_parameters() {
  auto rec = crypto::load_secret();
  Json out = Json::object();
  if (!rec) return out;
  std::string salt;
  Json iterations = config::constants().PBKDF2_ITERATIONS;
  if (rec->is_object()) {
    auto s = rec->find("salt");
    if (s != rec->end() && s->is_string()) salt = s->get<std::string>();
    auto it = rec->find("iterations");
    if (it != rec->end()) {
      if (auto n = whole_number(*it)) iterations = *n;
    }
  }
  out["control_salt"] = salt;
  out["control_iterations"] = iterations;
  return out;
}

std::optional<crypto::ByteVec> _load_signing_key() {
  auto rec = crypto::load_secret();
  if (!rec || !rec->is_object()) return std::nullopt;
  auto h = rec->find("hash");
  if (h == rec->end() || !h->is_string()) return std::nullopt;
  auto key = crypto::from_hex(h->get_ref<const std::string&>());
  if (!key || key->empty()) return std::nullopt;
  return key;
}

namespace {
std::string field_text(const Json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end()) return "None";
  return hw::json::to_text(*it);
}
}  // namespace

bool verify_mac(const Json& device_id, const Json& command) {
  auto key = _load_signing_key();
  if (!key) return false;
  if (!command.is_object()) return false;
  long long id = as_whole_number(device_id);
  auto exp = command.find("expires_at");
  long long expires_at = as_whole_number(exp == command.end() ? Json() : *exp);
  auto pl = command.find("payload");
  std::string expected = crypto::command_mac(*key, id, field_text(command, "action"), field_text(command, "nonce"),
                                             expires_at, pl == command.end() ? Json() : *pl);
  auto mac = command.find("mac");
  std::string given = (mac != command.end() && mac->is_string()) ? mac->get<std::string>() : std::string();
  return crypto::equal_constant_time(expected, given);
}

}  // namespace hw::cloud
