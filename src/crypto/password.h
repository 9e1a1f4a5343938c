#pragma once
// The control password: a salted PBKDF2-HMAC-SHA256 record in auth.json of the install
// directory, private to root from the moment the file exists. Only the service reads it: the
// control server checks passwords against it, and the cloud link signs with its hash as the key
// and publishes its salt and round count, so the record lives below both.
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/json_text.h"

namespace hw::crypto {

using Json = hw::json::Json;

inline constexpr const char* SECRET_FILE_NAME = "auth.json";
inline constexpr size_t SALT_BYTES = 16;

namespace password_text {
inline constexpr const char* READ_FAILED = "Failed to read auth file: {}";
}  // namespace password_text

// <install dir>/auth.json
std::filesystem::path secret_file();

// A new record {salt, hash, iterations} with a fresh salt and the current PBKDF2_ITERATIONS.
Json hash_password(std::string_view password);

// Whether `password` matches `record`. Every malformed record (a missing key, a salt that is not
// hexadecimal, a round count that is not a positive whole number, a hash that is not lowercase
// hexadecimal text) gives false. The comparison takes the same time wherever the texts differ.
bool verify_password(std::string_view password, const Json& record);

// None when auth.json does not exist. A file that exists but cannot be read or parsed (or holds
// the JSON null) is logged and read as an empty record: a password counts as set, yet nothing
// verifies against it. A damaged file must never reopen the first-password bootstrap to any
// local program; `hourwarden set-password` run as root is the way back.
std::optional<Json> load_secret();

// Replaces auth.json whole with `record`, through a temporary file created with mode 0600 and a
// rename, then protects it (owner root, private). A failure to write is thrown.
void save_secret(const Json& record);

bool is_password_set();

}  // namespace hw::crypto
