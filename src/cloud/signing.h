#pragma once
// Signed remote policy commands. The key is the PBKDF2 value stored in auth.json: the owner's
// browser derives the same bytes from the control password with the published salt and round
// count, so the cloud service can relay a command but never forge one.
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "foundation/json_text.h"

namespace hw::cloud {

using Json = hw::json::Json;

// {control_salt, control_iterations}, or an empty object when no password is set.
Json signing_parameters();

// The 32 key bytes decoded from auth.json's hash; none without a record, with an empty record,
// or with a hash that is not hexadecimal.
std::optional<crypto::ByteVec> _load_signing_key();

// Whether command["mac"] is crypto::command_mac of the command for this machine, compared in
// constant time. Throws std::invalid_argument when `device_id` or the command's expires_at
// cannot be read as whole numbers (the caller turns that into an error result).
bool verify_mac(const Json& device_id, const Json& command);

}  // namespace hw::cloud
