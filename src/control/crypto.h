#pragma once
// The few primitives the privilege line rests on, all from OpenSSL: the random source, PBKDF2,
// HMAC, and a comparison whose time does not depend on where two texts differ.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hw::control {

using ByteVec = std::vector<std::uint8_t>;

// `n` bytes from the operating system's cryptographically secure source; throws on failure.
ByteVec random_bytes(size_t n);

// Lowercase hexadecimal.
std::string to_hex(const ByteVec& bytes);
// Decodes hexadecimal of either case; none when the length is odd or a character is no hex digit.
std::optional<ByteVec> from_hex(std::string_view text);

// PBKDF2-HMAC-SHA256 with a 32-byte output; throws on failure (iterations must be at least 1).
ByteVec pbkdf2_sha256(std::string_view password, const ByteVec& salt, int iterations);

// HMAC-SHA256 of `data` under `key`.
ByteVec hmac_sha256(const ByteVec& key, std::string_view data);

// Equality in time independent of the content (only the lengths may be learnt).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace hw::control
