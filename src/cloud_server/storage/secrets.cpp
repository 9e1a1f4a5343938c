#include "cloud_server/storage/secrets.h"

#include "crypto/crypto.h"

namespace hw::cloud_server {

std::string random_hex(size_t bytes) { return hw::crypto::to_hex(hw::crypto::random_bytes(bytes)); }

std::string sha256_hex(std::string_view text) { return hw::crypto::to_hex(hw::crypto::sha256(text)); }

}  // namespace hw::cloud_server
