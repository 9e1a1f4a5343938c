#include "crypto/canonical.h"

namespace hw::crypto {

std::string compact_json(const Json& value) {
  // The program's one JSON writer already escapes exactly the pinned set and sorts keys by their
  // UTF-8 bytes, which is code point order (not UTF-16 order, as a browser's sort would give).
  hw::json::DumpOptions o;
  o.item_sep = ",";
  o.key_sep = ":";
  o.sort_keys = true;
  o.ensure_ascii = false;
  return hw::json::dump(value, o);
}

std::string canonical_command(long long device_id, std::string_view action, std::string_view nonce,
                              long long expires_at, const Json& payload) {
  std::string out = std::to_string(device_id);
  out += '\n';
  out += action;
  out += '\n';
  out += nonce;
  out += '\n';
  out += std::to_string(expires_at);
  out += '\n';
  out += payload.is_null() ? std::string("{}") : compact_json(payload);
  return out;
}

std::string command_mac(const ByteVec& key, long long device_id, std::string_view action, std::string_view nonce,
                        long long expires_at, const Json& payload) {
  return to_hex(hmac_sha256(key, canonical_command(device_id, action, nonce, expires_at, payload)));
}

}  // namespace hw::crypto
