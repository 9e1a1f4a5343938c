#include "cloud_server/storage/secrets.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "control/crypto.h"

namespace hw::cloud_server {

std::string random_hex(size_t bytes) { return hw::control::to_hex(hw::control::random_bytes(bytes)); }

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hw::control::to_hex(hw::control::ByteVec(digest, digest + len));
}

}  // namespace hw::cloud_server
