#pragma once
// The server's secrets: random values drawn from the system's secure source, and the SHA-256 by
// which device codes, tokens and session ids are stored (the database never holds one in clear).
#include <string>
#include <string_view>

namespace hw::cloud_server {

// `bytes` random bytes as lowercase hex.
std::string random_hex(size_t bytes);
// SHA-256 of `text` as lowercase hex.
std::string sha256_hex(std::string_view text);

}  // namespace hw::cloud_server
