#pragma once
// The server's own secrets: session cookies, CSRF tokens and owner passwords. Session values and
// passwords are never stored as they are: a session by its SHA-256, a password as a PBKDF2 record
// that names its algorithm, cost and salt, so that the cost can rise later without breaking the
// records made before.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_server/storage/secrets.h"

namespace hw::cloud_server {

// 256 random bits as 64 lowercase hex digits (sha256_hex is storage/secrets.h's).
std::string new_secret_hex();
// Equality whose time does not depend on where the texts differ.
bool secrets_equal(std::string_view a, std::string_view b);

inline constexpr const char* PASSWORD_ALGORITHM = "pbkdf2-sha256";
inline constexpr int PASSWORD_MIN_ITERATIONS = 100'000;

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" of the password with a fresh 128-bit salt.
std::string hash_password(std::string_view password, int iterations);
// Whether the password matches the record; false for a record this server cannot read.
bool verify_password(std::string_view password, std::string_view record);
// The iterations a record was made with (0 when unreadable): a lower count than today's is
// rehashed at the next successful login.
int password_record_iterations(std::string_view record);
// The PBKDF2 iterations that take about `target` on this machine (never below the floor).
int calibrate_password_iterations(std::chrono::milliseconds target = std::chrono::milliseconds(100));

}  // namespace hw::cloud_server
