#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

#include "crypto/crypto.h"

// OpenSSL, which the service links for TLS anyway.

namespace hw::crypto {

namespace {
int int_size(size_t n, const char* what) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) throw std::length_error(what);
  return static_cast<int>(n);
}
}  // namespace

ByteVec random_bytes(size_t n) {
  ByteVec out(n);
  if (n > 0 && RAND_bytes(out.data(), int_size(n, "too many random bytes asked for")) != 1)
    throw std::runtime_error("the random source failed");
  return out;
}

ByteVec sha256(std::string_view data) {
  ByteVec out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

ByteVec hmac_sha256(const ByteVec& key, std::string_view data) {
  ByteVec out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // HMAC() reads the key pointer even for length 0; give it a valid one.
  static const unsigned char no_key = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), int_size(key.size(), "HMAC key too long"),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len))
    throw std::runtime_error("HMAC failed");
  out.resize(len);
  return out;
}

ByteVec pbkdf2_sha256(std::string_view password, const ByteVec& salt, int iterations) {
  if (iterations < 1) throw std::invalid_argument("iterations must be at least 1");
  ByteVec out(32);
  static const unsigned char empty = 0;
  if (PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(), int_size(password.size(), "password too long"),
                        salt.empty() ? &empty : salt.data(), int_size(salt.size(), "salt too long"), iterations,
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

}  // namespace hw::crypto
