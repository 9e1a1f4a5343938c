#pragma once
// The few primitives every trust decision of the program rests on: the random source, SHA-256,
// HMAC-SHA256, PBKDF2, hexadecimal, and a comparison whose time does not depend on where two texts
// differ. One home for all of them, so the service, the cloud link and the cloud server agree by
// construction. The platform's own library does the work: OpenSSL outside Windows, CNG on Windows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hw::crypto {

using ByteVec = std::vector<std::uint8_t>;

// `n` bytes from the operating system's cryptographically secure source; throws on failure.
ByteVec random_bytes(size_t n);

// Lowercase hexadecimal.
std::string to_hex(const ByteVec& bytes);
// Decodes hexadecimal of either case; none when the length is odd or a character is no hex digit.
std::optional<ByteVec> from_hex(std::string_view text);

// SHA-256 of `data` (32 bytes).
ByteVec sha256(std::string_view data);

// HMAC-SHA256 of `data` under `key` (32 bytes); any key length, the empty key included.
ByteVec hmac_sha256(const ByteVec& key, std::string_view data);

// PBKDF2-HMAC-SHA256 with a 32-byte output; throws std::invalid_argument unless iterations >= 1,
// std::runtime_error when the library fails.
ByteVec pbkdf2_sha256(std::string_view password, const ByteVec& salt, int iterations);

// Equality in time independent of the content (only the lengths may be learnt).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace hw::crypto
