#pragma once
// The shared test vectors of tests/fixtures/signing/, compiled into the test programs so that
// they run wherever the programs run (a Windows build under Wine included) without a data path.
#include <string_view>

namespace hw::test {

// vectors.json: [{name, device_id, action, nonce, expires_at, payload?, key_hex, canonical, mac}]
std::string_view signing_vectors_json();
// pbkdf2.json: [{name, password, salt_hex, iterations, key_hex}]
std::string_view pbkdf2_vectors_json();

}  // namespace hw::test
