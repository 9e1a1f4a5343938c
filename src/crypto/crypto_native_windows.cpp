// Windows: the platform's own CNG (bcrypt.dll), so a Windows build needs no OpenSSL.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "crypto/crypto.h"

namespace hw::crypto {

namespace {

void check(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status))
    throw std::runtime_error(std::string(what) + " failed (NTSTATUS 0x" +
                             to_hex({static_cast<std::uint8_t>(static_cast<unsigned long>(status) >> 24),
                                     static_cast<std::uint8_t>(static_cast<unsigned long>(status) >> 16),
                                     static_cast<std::uint8_t>(static_cast<unsigned long>(status) >> 8),
                                     static_cast<std::uint8_t>(static_cast<unsigned long>(status))}) +
                             ")");
}

ULONG ulong_size(size_t n, const char* what) {
  if (n > std::numeric_limits<ULONG>::max()) throw std::length_error(what);
  return static_cast<ULONG>(n);
}

// The two providers, opened once for the life of the process: a provider handle may be shared by
// threads, each hash object made from it belongs to one call.
class Provider {
 public:
  Provider(const wchar_t* algorithm, ULONG flags) {
    check(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags), "BCryptOpenAlgorithmProvider");
  }
  ~Provider() { BCryptCloseAlgorithmProvider(handle_, 0); }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

BCRYPT_ALG_HANDLE sha256_provider() {
  static const Provider p(BCRYPT_SHA256_ALGORITHM, 0);
  return p.get();
}

BCRYPT_ALG_HANDLE hmac_sha256_provider() {
  static const Provider p(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return p.get();
}

PUCHAR bytes_of(const void* p) { return static_cast<PUCHAR>(const_cast<void*>(p)); }

// HMAC pads a key shorter than a block with zero bytes, so the empty key and a single zero byte
// are the same key. CNG refuses some zero-length secrets; it never sees one from here.
const std::uint8_t ZERO_BYTE = 0;

ByteVec digest(BCRYPT_ALG_HANDLE alg, const void* key, size_t key_len, std::string_view data) {
  if (alg == hmac_sha256_provider() && key_len == 0) {
    key = &ZERO_BYTE;
    key_len = 1;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(BCryptCreateHash(alg, &hash, nullptr, 0, key_len ? bytes_of(key) : nullptr,
                         ulong_size(key_len, "HMAC key too long"), 0),
        "BCryptCreateHash");
  ByteVec out(32);
  NTSTATUS status = 0;
  // BCryptHashData takes a ULONG length: feed long input in pieces.
  for (size_t done = 0; BCRYPT_SUCCESS(status) && done < data.size();) {
    const size_t piece = std::min<size_t>(data.size() - done, 1u << 30);
    status = BCryptHashData(hash, bytes_of(data.data() + done), static_cast<ULONG>(piece), 0);
    done += piece;
  }
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
  check(status, "hashing");
  return out;
}

}  // namespace

ByteVec random_bytes(size_t n) {
  ByteVec out(n);
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min<size_t>(n - done, 1u << 30);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(piece),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("the random source failed");
    done += piece;
  }
  return out;
}

ByteVec sha256(std::string_view data) { return digest(sha256_provider(), nullptr, 0, data); }

ByteVec hmac_sha256(const ByteVec& key, std::string_view data) {
  return digest(hmac_sha256_provider(), key.data(), key.size(), data);
}

ByteVec pbkdf2_sha256(std::string_view password, const ByteVec& salt, int iterations) {
  if (iterations < 1) throw std::invalid_argument("iterations must be at least 1");
  // The password is the HMAC key of PBKDF2's rounds: the empty one is a zero byte as above.
  const void* pw = password.empty() ? static_cast<const void*>(&ZERO_BYTE) : password.data();
  const size_t pw_len = password.empty() ? 1 : password.size();
  ByteVec out(32);
  check(BCryptDeriveKeyPBKDF2(hmac_sha256_provider(), bytes_of(pw), ulong_size(pw_len, "password too long"),
                              salt.empty() ? bytes_of(&ZERO_BYTE) : bytes_of(salt.data()),
                              ulong_size(salt.size(), "salt too long"), static_cast<ULONGLONG>(iterations),
                              out.data(), static_cast<ULONG>(out.size()), 0),
        "BCryptDeriveKeyPBKDF2");
  return out;
}

}  // namespace hw::crypto
