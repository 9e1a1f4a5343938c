#pragma once
// The signed form of a remote command. The owner's browser signs it, the machine verifies it and
// the cloud server relays it without being able to forge it; all three must produce the same
// bytes, so the form is pinned here once:
//   device id, action, nonce, expiry and payload, joined by "\n", no line feed at the end;
//   the payload as compact JSON: keys sorted by code point at every level, no white space,
//   strings as UTF-8 with only '"', '\\' and the controls below U+0020 escaped ("\n", "\r",
//   "\t", "\b", "\f" short, the others as \u00xx), integers in decimal; a null payload is "{}".
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "foundation/json_text.h"

namespace hw::crypto {

using Json = hw::json::Json;

// The compact pinned JSON text of `value` (null stays "null"; the "{}" rule is the command's).
std::string compact_json(const Json& value);

// The five lines that are signed.
std::string canonical_command(long long device_id, std::string_view action, std::string_view nonce,
                              long long expires_at, const Json& payload);

// Lowercase hexadecimal HMAC-SHA256 of the canonical command under `key`.
std::string command_mac(const ByteVec& key, long long device_id, std::string_view action, std::string_view nonce,
                        long long expires_at, const Json& payload);

}  // namespace hw::crypto
