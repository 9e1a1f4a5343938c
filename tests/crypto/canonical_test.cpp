// The signed form of a command against the shared vectors, which Python's json and hmac made
// (tests/fixtures/signing/make_vectors.py): the owner's page and the cloud server use the same file.
#include <gtest/gtest.h>

#include "crypto/canonical.h"
#include "crypto/signing_vectors.h"

namespace hw::crypto {
namespace {

Json payload_of(const Json& v) {
  auto it = v.find("payload");
  return it == v.end() ? Json() : *it;
}

class SigningVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_ = json::parse(test::signing_vectors_json());
    ASSERT_TRUE(vectors_.is_array() && !vectors_.empty());
  }
  Json vectors_;
};

TEST_F(SigningVectors, CanonicalTextAndMacMatchEveryVector) {
  for (const auto& v : vectors_) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const long long id = v["device_id"].get<long long>();
    const long long exp = v["expires_at"].get<long long>();
    const std::string action = v["action"], nonce = v["nonce"];
    const Json payload = payload_of(v);
    const auto key = from_hex(v["key_hex"].get<std::string>());
    ASSERT_TRUE(key);
    EXPECT_EQ(canonical_command(id, action, nonce, exp, payload), v["canonical"].get<std::string>());
    EXPECT_EQ(command_mac(*key, id, action, nonce, exp, payload), v["mac"].get<std::string>());
  }
}

TEST_F(SigningVectors, EveryFieldIsCovered) {
  // Changing any one field, or the key, changes the MAC.
  for (const auto& v : vectors_) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const long long id = v["device_id"].get<long long>();
    const long long exp = v["expires_at"].get<long long>();
    const std::string action = v["action"], nonce = v["nonce"];
    const Json payload = payload_of(v);
    const ByteVec key = *from_hex(v["key_hex"].get<std::string>());
    // (Not a zero byte appended: HMAC pads short keys with zeros, so that would be the same key.)
    ByteVec other_key = key.empty() ? ByteVec{1} : key;
    if (!key.empty()) other_key.back() ^= 1;
    Json other_payload = payload.is_object() ? payload : Json::object();
    other_payload["extra"] = 1;
    const std::string mac = v["mac"];
    EXPECT_NE(command_mac(key, id + 1, action, nonce, exp, payload), mac);
    EXPECT_NE(command_mac(key, id, action + "x", nonce, exp, payload), mac);
    EXPECT_NE(command_mac(key, id, action, nonce + "x", exp, payload), mac);
    EXPECT_NE(command_mac(key, id, action, nonce, exp - 1, payload), mac);
    EXPECT_NE(command_mac(key, id, action, nonce, exp, other_payload), mac);
    EXPECT_NE(command_mac(other_key, id, action, nonce, exp, payload), mac);
  }
}

TEST(CanonicalForm, PinnedLayout) {
  Json payload = Json::parse(R"({"b": 1, "a": {"d": true, "c": null}})");
  EXPECT_EQ(canonical_command(42, "set_policy", "n-1", 1700000000, payload),
            "42\nset_policy\nn-1\n1700000000\n{\"a\":{\"c\":null,\"d\":true},\"b\":1}");
  // A null payload is "{}" as the last line; a null inside stays null.
  EXPECT_EQ(canonical_command(1, "set_policy", "n", 5, nullptr), "1\nset_policy\nn\n5\n{}");
  EXPECT_EQ(compact_json(Json::parse(R"({"x": null})")), "{\"x\":null}");
  EXPECT_EQ(compact_json(nullptr), "null");
  // Non-ASCII text stays UTF-8; quote, backslash and control characters are escaped.
  Json text = {{"k", "caf\xc3\xa9 \"q\" \\ \n\t\x01"}, {"list", {3, "x", false}}};
  EXPECT_EQ(compact_json(text), "{\"k\":\"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\\t\\u0001\",\"list\":[3,\"x\",false]}");
  // Negative and zero ids and expiries are written as plain decimals.
  EXPECT_EQ(canonical_command(-3, "a", "", 0, Json::object()), "-3\na\n\n0\n{}");
}

}  // namespace
}  // namespace hw::crypto
