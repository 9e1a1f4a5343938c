#include "cloud_server/app/secrets.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "crypto/crypto.h"

namespace hw::cloud_server {


std::string new_secret_hex() { return crypto::to_hex(crypto::random_bytes(32)); }

bool secrets_equal(std::string_view a, std::string_view b) { return crypto::equal_constant_time(a, b); }

namespace {

struct Record {
  int iterations = 0;
  crypto::ByteVec salt;
  std::string hash_hex;
};

std::optional<Record> parse_record(std::string_view record) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t sep = record.find('$', start);
    parts.push_back(record.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (parts.size() != 4 || parts[0] != PASSWORD_ALGORITHM) return std::nullopt;
  Record r;
  if (parts[1].empty() || parts[1].size() > 9) return std::nullopt;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return std::nullopt;
    r.iterations = r.iterations * 10 + (c - '0');
  }
  auto salt = crypto::from_hex(parts[2]);
  if (r.iterations < 1 || !salt || salt->empty() || parts[3].size() != 64) return std::nullopt;
  r.salt = *salt;
  r.hash_hex = std::string(parts[3]);
  return r;
}

}  // namespace

std::string hash_password(std::string_view password, int iterations) {
  crypto::ByteVec salt = crypto::random_bytes(16);
  return std::string(PASSWORD_ALGORITHM) + "$" + std::to_string(iterations) + "$" + crypto::to_hex(salt) + "$" +
         crypto::to_hex(crypto::pbkdf2_sha256(password, salt, iterations));
}

bool verify_password(std::string_view password, std::string_view record) {
  auto r = parse_record(record);
  if (!r) return false;
  return crypto::equal_constant_time(crypto::to_hex(crypto::pbkdf2_sha256(password, r->salt, r->iterations)),
                                     r->hash_hex);
}

int password_record_iterations(std::string_view record) {
  auto r = parse_record(record);
  return r ? r->iterations : 0;
}

int calibrate_password_iterations(std::chrono::milliseconds target) {
  // Time a small run (the best of three, as other work on the machine only slows it) and scale.
  constexpr int probe = 20'000;
  crypto::ByteVec salt = crypto::random_bytes(16);
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    (void)crypto::pbkdf2_sha256("calibration", salt, probe);
    best = std::min(best, std::chrono::steady_clock::now() - t0);
  }
  double per_iteration = std::chrono::duration<double>(best).count() / probe;
  double wanted = std::chrono::duration<double>(target).count() / std::max(per_iteration, 1e-9);
  double capped = std::min(wanted, 50'000'000.0);
  return std::max(PASSWORD_MIN_ITERATIONS, static_cast<int>(capped / 1000) * 1000);
}

}  // namespace hw::cloud_server
