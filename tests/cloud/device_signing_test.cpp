#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <set>

#include "cloud/device.h"
#include "cloud/origin.h"
#include "cloud/signing.h"
#include "crypto/canonical.h"
#include "crypto/crypto.h"
#include "crypto/signing_vectors.h"
#include "control/control_env.h"
#ifndef _WIN32
#include "control/mode_watch.h"
#endif
#include "crypto/password.h"

namespace hw::cloud {
namespace {

using test::InstallTest;
using test::write_text;

class DeviceTest : public InstallTest {};

TEST_F(DeviceTest, NoRecordMeansNotLinked) {
  EXPECT_FALSE(load_device().has_value());
  EXPECT_FALSE(reporter_token().has_value());
  EXPECT_FALSE(is_linked());
  clear_device();  // a missing file is no error
  EXPECT_EQ(log_->count_prefix("Failed"), 0);
}

TEST_F(DeviceTest, RecordRoundTripAndUnreadableFileCountsAsUnlinked) {
  Json rec = {{"token", "t"}, {"base_url", "https://x"}, {"device_id", 7}, {"name", "pc"},
              {"accept_remote_unlock", true}, {"reporter_token", new_reporter_token()}};
  save_device(rec);
  EXPECT_TRUE(is_linked());
  EXPECT_EQ(*load_device(), rec);
  EXPECT_EQ(*reporter_token(), rec["reporter_token"].get<std::string>());
  clear_device();
  EXPECT_FALSE(is_linked());

  write_text(dir() / "device.json", "{\"token\": ");
  EXPECT_FALSE(is_linked());
  EXPECT_EQ(log_->count_prefix("Failed to read device file: "), 1);
}

TEST_F(DeviceTest, ReporterTokensAreFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = new_reporter_token();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

#ifndef _WIN32  // file modes and inotify are POSIX (Windows files carry ACLs instead)
TEST_F(DeviceTest, DeviceFileIsNeverReadableByOthersAtAnyStepOfAWrite) {
  std::vector<test::ModeWatch::Seen> seen;
  {
    test::ModeWatch watch(dir());
    for (int i = 0; i < 150; ++i) save_device({{"token", "secret-" + std::to_string(i)}, {"device_id", i}});
    watch.stop();
    seen = watch.seen();
  }
  size_t temp_seen = 0;
  for (const auto& s : seen) {
    if (s.name != "device.json") ++temp_seen;
    EXPECT_EQ(s.mode & 077, 0u) << s.name << " mode " << std::oct << s.mode;
  }
  EXPECT_GT(temp_seen, 0u) << "the watch never caught a temporary file";
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

TEST(Origin, TlsOrLoopbackHttpOnly) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://cloud.example", true},      {"https://127.0.0.1:8443", true},
      {"http://127.0.0.1", true},           {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1/api", true},       {"http://localhost:8080", false},
      {"http://127.0.0.1.evil.com", false}, {"http://127.0.0.10", false},
      {"http://cloud.example", false},      {"ftp://127.0.0.1", false},
      {"", false},                          {"HTTPS://cloud.example", false},
      {"http://127.0.0.1:80@evil.example/", false}, {"http://127.0.0.1@evil.example", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_allowed_origin(url), ok) << url;
}

class SigningTest : public InstallTest {};

Json signed_command(const std::string& password_hash_hex, long long device_id, Json payload) {
  Json cmd = {{"action", "set_policy"}, {"nonce", "abc"}, {"expires_at", 1900000000}, {"payload", payload}};
  cmd["mac"] = crypto::command_mac(*crypto::from_hex(password_hash_hex), device_id, "set_policy", "abc", 1900000000,
                                   payload);
  return cmd;
}

TEST_F(SigningTest, MacVerifiesOnlyWithTheCurrentKeyAndExactText) {
  EXPECT_TRUE(signing_parameters().empty());
  EXPECT_FALSE(_load_signing_key().has_value());
  Json payload = {{"DAILY_LIMIT_HOURS", 2}};
  EXPECT_FALSE(verify_mac(7, signed_command(std::string(64, 'a'), 7, payload)));  // no password: none authentic

  crypto::save_secret(crypto::hash_password("owner"));
  Json rec = *crypto::load_secret();
  Json params = signing_parameters();
  EXPECT_EQ(params, (Json{{"control_salt", rec["salt"]}, {"control_iterations", rec["iterations"]}}));
  EXPECT_EQ(crypto::to_hex(*_load_signing_key()), rec["hash"].get<std::string>());

  Json cmd = signed_command(rec["hash"], 7, payload);
  EXPECT_TRUE(verify_mac(7, cmd));
  EXPECT_TRUE(verify_mac("7", cmd));  // the record's id read as a number
  EXPECT_FALSE(verify_mac(8, cmd));    // signed for another device
  Json upper = cmd;
  std::string mac = cmd["mac"];
  for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["mac"] = mac;
  EXPECT_FALSE(verify_mac(7, upper));
  Json tampered = cmd;
  tampered["payload"]["DAILY_LIMIT_HOURS"] = 3;
  EXPECT_FALSE(verify_mac(7, tampered));
  Json no_mac = cmd;
  no_mac.erase("mac");
  EXPECT_FALSE(verify_mac(7, no_mac));
  Json numeric_mac = cmd;
  numeric_mac["mac"] = 5;
  EXPECT_FALSE(verify_mac(7, numeric_mac));
  // Without a payload the last line is "{}".
  Json bare = {{"action", "set_policy"}, {"nonce", "abc"}, {"expires_at", 1900000000}};
  bare["mac"] = crypto::to_hex(crypto::hmac_sha256(*_load_signing_key(), "7\nset_policy\nabc\n1900000000\n{}"));
  EXPECT_TRUE(verify_mac(7, bare));
  // Unreadable numbers fail inside verification.
  EXPECT_THROW(verify_mac("seven", cmd), std::invalid_argument);
  Json bad_exp = cmd;
  bad_exp["expires_at"] = "soon";
  EXPECT_THROW(verify_mac(7, bad_exp), std::invalid_argument);

  // A new password is a new key: the old signature no longer holds.
  crypto::save_secret(crypto::hash_password("owner"));
  EXPECT_FALSE(verify_mac(7, cmd));
}

TEST_F(SigningTest, SharedVectorsVerifyOnTheMachine) {
  // Each vector's command, as the cloud would relay it, is authentic under a password record whose
  // hash is the vector's key, and under no other vector's key.
  const Json vectors = json::parse(test::signing_vectors_json());
  auto command_of = [](const Json& v) {
    Json cmd = {{"id", 1}, {"action", v["action"]}, {"nonce", v["nonce"]}, {"expires_at", v["expires_at"]}};
    if (v.contains("payload")) cmd["payload"] = v["payload"];
    cmd["mac"] = v["mac"];
    return cmd;
  };
  int checked = 0;
  for (const auto& v : vectors) {
    if (v["key_hex"].get<std::string>().empty()) continue;  // a record's hash is never empty
    SCOPED_TRACE(v["name"].get<std::string>());
    crypto::save_secret(Json{{"salt", "00"}, {"hash", v["key_hex"]}, {"iterations", 1}});
    EXPECT_TRUE(verify_mac(v["device_id"], command_of(v)));
    for (const auto& other : vectors)
      if (&other != &v) EXPECT_FALSE(verify_mac(other["device_id"], command_of(other))) << other["name"];
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST_F(SigningTest, EmptyOrDamagedRecordHasNoKey) {
  write_text(dir() / "auth.json", "{}");
  EXPECT_FALSE(_load_signing_key().has_value());
  write_text(dir() / "auth.json", R"({"salt": "00", "hash": "not hex"})");
  EXPECT_FALSE(_load_signing_key().has_value());
  write_text(dir() / "auth.json", "{broken");
  EXPECT_FALSE(_load_signing_key().has_value());
}

}  // namespace
}  // namespace hw::cloud
