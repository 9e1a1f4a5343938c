#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "crypto/crypto.h"
#include "crypto/password.h"
#include "control_env.h"
#ifndef _WIN32
#include "mode_watch.h"
#endif

namespace hw::control {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using test::InstallTest;
using test::write_text;

class PasswordTest : public InstallTest {};

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(PasswordTest, TwoHashesOfOnePasswordDifferAndBothVerify) {
  Json a = crypto::hash_password("hunter2"), b = crypto::hash_password("hunter2");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a.begin().key(), "salt");
  EXPECT_EQ(a["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(a["hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(is_lower_hex(a["salt"]) && is_lower_hex(a["hash"]));
  EXPECT_EQ(a["iterations"], test::TEST_PBKDF2_ITERATIONS);
  EXPECT_NE(a["salt"], b["salt"]);
  EXPECT_NE(a["hash"], b["hash"]);
  EXPECT_TRUE(crypto::verify_password("hunter2", a));
  EXPECT_TRUE(crypto::verify_password("hunter2", b));
  EXPECT_FALSE(crypto::verify_password("hunter3", a));
  EXPECT_FALSE(crypto::verify_password("", a));
  // The empty password hashes; refusing it is the callers' job.
  EXPECT_TRUE(crypto::verify_password("", crypto::hash_password("")));
}

TEST_F(PasswordTest, KnownVectorAndStoredRoundCount) {
  // PBKDF2-HMAC-SHA256("password", "salt", 1 round), a published test vector.
  Json rec = {{"salt", crypto::to_hex(crypto::ByteVec{'s', 'a', 'l', 't'})},
              {"hash", "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
              {"iterations", 1}};
  EXPECT_TRUE(crypto::verify_password("password", rec));
  // 4096 rounds: a record keeps its own count whatever the current setting is.
  Json rec4096 = {{"salt", "73616c74"},
                  {"hash", "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
                  {"iterations", 4096}};
  EXPECT_TRUE(crypto::verify_password("password", rec4096));
  // Without iterations the current PBKDF2_ITERATIONS applies.
  Json fresh = crypto::hash_password("pw");
  fresh.erase("iterations");
  EXPECT_TRUE(crypto::verify_password("pw", fresh));
}

TEST_F(PasswordTest, EveryMalformedRecordGivesFalse) {
  const Json good = crypto::hash_password("pw");
  auto with = [&](const char* key, Json v) {
    Json r = good;
    r[key] = std::move(v);
    return r;
  };
  auto without = [&](const char* key) {
    Json r = good;
    r.erase(key);
    return r;
  };
  std::string upper = good["hash"];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<const char*, Json>> cases = {
      {"empty object", Json::object()},
      {"array", Json::array({good})},
      {"null", Json()},
      {"text", "pw"},
      {"no salt", without("salt")},
      {"no hash", without("hash")},
      {"salt not hex", with("salt", "zz" + good["salt"].get<std::string>().substr(2))},
      {"salt odd length", with("salt", good["salt"].get<std::string>().substr(1))},
      {"salt a number", with("salt", 12)},
      {"hash uppercase", with("hash", upper)},
      {"hash a number", with("hash", 5)},
      {"hash truncated", with("hash", good["hash"].get<std::string>().substr(0, 63))},
      {"hash empty", with("hash", "")},
      {"iterations text", with("iterations", "1000")},
      {"iterations float", with("iterations", 1000.5)},
      {"iterations zero", with("iterations", 0)},
      {"iterations negative", with("iterations", -5)},
      {"iterations huge", with("iterations", 1LL << 40)},
      {"iterations null", with("iterations", nullptr)},
      {"iterations other count", with("iterations", test::TEST_PBKDF2_ITERATIONS + 1)},
  };
  for (const auto& [what, rec] : cases) EXPECT_FALSE(crypto::verify_password("pw", rec)) << what;
  EXPECT_TRUE(crypto::verify_password("pw", good));
}

TEST_F(PasswordTest, SecretRoundTripAndOneLineLayout) {
  EXPECT_FALSE(crypto::load_secret().has_value());
  EXPECT_FALSE(crypto::is_password_set());
  Json rec = crypto::hash_password("pw");
  crypto::save_secret(rec);
  EXPECT_TRUE(crypto::is_password_set());
  EXPECT_EQ(*crypto::load_secret(), rec);
  std::string text = test::read_text(dir() / "auth.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind("{\"salt\": \"", 0), 0u) << text;
  EXPECT_TRUE(crypto::verify_password("pw", *crypto::load_secret()));
}

// A damaged auth.json must not read as "no password": any local program could then set the
// first password through the bootstrap. It counts as set, and nothing verifies against it.
TEST_F(PasswordTest, DamagedSecretFailsClosedAndIsLogged) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", "{\"salt\": \"ab"}, {"empty file", ""}, {"not json", "garbage"}, {"json null", "null"},
      {"bad utf-8", std::string("{\"salt\": \"\xff\xfe\"}")}};
  for (const auto& [what, content] : cases) {
    write_text(dir() / "auth.json", content);
    log_->clear();
    auto rec = crypto::load_secret();
    ASSERT_TRUE(rec.has_value()) << what;
    EXPECT_TRUE(crypto::is_password_set()) << what;
    EXPECT_FALSE(crypto::verify_password("", *rec)) << what;
    EXPECT_FALSE(crypto::verify_password("garbage", *rec)) << what;
    EXPECT_EQ(log_->count_prefix("Failed to read auth file: "), 2) << what;
  }
  // An auth.json that is a directory cannot be read either.
  fs::remove(dir() / "auth.json");
  fs::create_directory(dir() / "auth.json");
  EXPECT_TRUE(crypto::load_secret().has_value());
}

#ifndef _WIN32  // file modes and inotify are POSIX (Windows files carry ACLs instead)
// The record is private from the first byte: at no step of a write (temporary file created,
// written, renamed, protected) does any file in the directory carry group or other bits.
TEST_F(PasswordTest, SecretIsNeverReadableByOthersAtAnyStepOfAWrite) {
  // A world-readable file was there before: the rewrite must not inherit its bits.
  write_text(dir() / "auth.json", "{}");
  fs::permissions(dir() / "auth.json", fs::perms(0644));
  std::vector<test::ModeWatch::Seen> seen;
  {
    test::ModeWatch watch(dir());
    for (int i = 0; i < 150; ++i) crypto::save_secret(crypto::hash_password("pw" + std::to_string(i)));
    watch.stop();
    seen = watch.seen();
  }
  size_t temp_seen = 0, final_seen = 0;
  for (const auto& s : seen) {
    if (s.name == "auth.json") {
      ++final_seen;
    } else {
      ++temp_seen;
    }
    EXPECT_EQ(s.mode & 077, 0u) << s.name << " mode " << std::oct << s.mode;
  }
  EXPECT_GT(final_seen, 0u);
  EXPECT_GT(temp_seen, 0u) << "the watch never caught a temporary file";
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(crypto::verify_password("pw149", *crypto::load_secret()));
}
#endif

}  // namespace
}  // namespace hw::control
