// The primitives against published answers (FIPS 180-2 examples for SHA-256, RFC 4231 for HMAC)
// and against PBKDF2 values from Python's hashlib, so both backends are held to the same bytes.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "crypto/crypto.h"
#include "crypto/signing_vectors.h"
#include "foundation/json_text.h"

namespace hw::crypto {
namespace {

ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
ByteVec repeat(std::uint8_t b, size_t n) { return ByteVec(n, b); }
std::string text(const ByteVec& b) { return std::string(b.begin(), b.end()); }

TEST(Sha256, PublishedDigests) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(sha256(c.data)), c.digest) << c.data.size() << " bytes";
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
  ByteVec key4;
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  struct Case {
    const char* what;
    ByteVec key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {"case 1", repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeat(0xaa, 20), text(repeat(0xdd, 50)),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, text(repeat(0xcd, 50)), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6: key longer than a block", repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: key and data longer than a block", repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key, empty data", {}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac) << c.what;
}

TEST(Pbkdf2Sha256, SharedVectors) {
  const auto vectors = json::parse(test::pbkdf2_vectors_json());
  ASSERT_TRUE(vectors.is_array() && !vectors.empty());
  for (const auto& v : vectors) {
    const auto salt = from_hex(v["salt_hex"].get<std::string>());
    ASSERT_TRUE(salt) << v["name"];
    EXPECT_EQ(to_hex(pbkdf2_sha256(v["password"].get<std::string>(), *salt, v["iterations"].get<int>())),
              v["key_hex"].get<std::string>())
        << v["name"];
  }
}

TEST(Pbkdf2Sha256, RefusesRoundCountsBelowOne) {
  for (int n : {0, -1, -2147483647}) EXPECT_THROW(pbkdf2_sha256("pw", bytes("salt"), n), std::invalid_argument) << n;
  // The empty salt is legal and differs from a one-byte salt.
  EXPECT_NE(pbkdf2_sha256("pw", {}, 1), pbkdf2_sha256("pw", {0}, 1));
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(to_hex({0x00, 0x09, 0x0a, 0x7f, 0x80, 0xff}), "00090a7f80ff");
  struct Case {
    const char* text;
    std::optional<ByteVec> bytes;
  };
  const Case cases[] = {
      {"", ByteVec{}},
      {"00ff", ByteVec{0x00, 0xff}},
      {"ABcdEf", ByteVec{0xab, 0xcd, 0xef}},
      {"0", std::nullopt},          // odd length
      {"abc", std::nullopt},        // odd length
      {"0g", std::nullopt},         // not a digit
      {"g0", std::nullopt},
      {" 0", std::nullopt},         // no white space
      {"0x00", std::nullopt},       // no prefix
      {"\xc3\xa9\xc3\xa9", std::nullopt},  // non-ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.text), c.bytes) << c.text;
  ByteVec all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(from_hex(to_hex(all)), all);
}

TEST(EqualConstantTime, AgreesWithPlainEquality) {
  struct Case {
    std::string a, b;
  };
  const Case cases[] = {
      {"", ""}, {"a", ""}, {"a", "a"}, {"a", "b"}, {"abc", "abd"}, {"abc", "xbc"}, {"abc", "ab"},
      {std::string("a\0b", 3), std::string("a\0c", 3)}, {std::string("\0", 1), ""}, {"\xff", "\x7f"},
      {std::string(64, 'f'), std::string(64, 'f')}, {std::string(64, 'f'), std::string(63, 'f') + "F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_constant_time(c.a, c.b), c.a == c.b) << c.a << " / " << c.b;
    EXPECT_EQ(equal_constant_time(c.b, c.a), c.a == c.b) << c.b << " / " << c.a;
  }
}

TEST(RandomBytes, LengthsAndFreshness) {
  for (size_t n : {0u, 1u, 16u, 32u, 4096u}) EXPECT_EQ(random_bytes(n).size(), n);
  // 32-byte draws never repeat and are never all zero (a chance of 2^-256 each).
  std::set<ByteVec> seen;
  for (int i = 0; i < 50; ++i) {
    ByteVec b = random_bytes(32);
    EXPECT_NE(b, ByteVec(32, 0));
    EXPECT_TRUE(seen.insert(b).second);
  }
  // Every byte value turns up in a large draw: no stuck bits.
  ByteVec big = random_bytes(1 << 16);
  std::set<std::uint8_t> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
}

}  // namespace
}  // namespace hw::crypto
