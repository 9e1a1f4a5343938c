#include "foundation/config.h"
#include "foundation/config_update.h"
#include "foundation/file_stamp.h"
#include "foundation/state.h"
#include "test_env.h"

namespace hw::test {
namespace {

using hw::config::Json;
namespace fs = std::filesystem;

TEST(Constants, OverridesAreTrimmedAndBlankMeansDefault) {
  ScopedEnv port("HOURWARDEN_CONTROL_PORT", "   ");
  ScopedEnv dns("HOURWARDEN_DNS_PROXY_PORT", " +5353 ");
  ScopedEnv url("HOURWARDEN_CLOUD_BASE_URL", "  http://127.0.0.1:9/  ");
  auto c = config::load_constants();
  EXPECT_EQ(c.CONTROL_PORT, 47654);
  EXPECT_EQ(c.DNS_PROXY_PORT, 5353);
  EXPECT_EQ(c.CLOUD_BASE_URL, "http://127.0.0.1:9/");
  EXPECT_EQ(c.CONTROL_HOST, "127.0.0.1");
  EXPECT_EQ(c.DNS_CACHE_MAX, 512);
  EXPECT_EQ(c.DNS_CACHE_TTL_S, 60);
  EXPECT_EQ(c.PBKDF2_ITERATIONS, 200000);
  EXPECT_EQ(c.HTTP_TIMEOUT_SEC, 20);
  EXPECT_EQ(c.CLOUD_BASE_URL.rfind("http", 0), 0u);
}

TEST(Constants, NoCloudOriginIsBuiltIn) {
  // The cloud server is the owner's own: unless the environment names one, there is none.
  for (const char* value : {static_cast<const char*>(nullptr), "", "   "}) {
    ScopedEnv url("HOURWARDEN_CLOUD_BASE_URL", value);
    EXPECT_EQ(config::load_constants().CLOUD_BASE_URL, "") << (value ? value : "unset");
  }
}

TEST(Constants, MalformedIntegerNamesVariableAndValue) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"abc", "HOURWARDEN_DNS_CACHE_MAX must be an integer, got 'abc'"},
      {" 12x ", "HOURWARDEN_DNS_CACHE_MAX must be an integer, got ' 12x '"},
      {"1.5", "HOURWARDEN_DNS_CACHE_MAX must be an integer, got '1.5'"},
      {"-", "HOURWARDEN_DNS_CACHE_MAX must be an integer, got '-'"},
  };
  for (const auto& c : cases) {
    ScopedEnv e("HOURWARDEN_DNS_CACHE_MAX", c.value);
    try {
      config::load_constants();
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const config::ConfigError& err) {
      EXPECT_EQ(std::string(err.what()), c.message);
    }
  }
}

TEST(EnforcementStarted, OnlyLiteralFalseHolds) {
  EXPECT_TRUE(config::enforcement_started(Json::object()));
  EXPECT_TRUE(config::enforcement_started(Json{{"ENFORCEMENT_STARTED", true}}));
  EXPECT_TRUE(config::enforcement_started(Json{{"ENFORCEMENT_STARTED", 0}}));
  EXPECT_TRUE(config::enforcement_started(Json{{"ENFORCEMENT_STARTED", "false"}}));
  EXPECT_TRUE(config::enforcement_started(Json{{"ENFORCEMENT_STARTED", nullptr}}));
  EXPECT_FALSE(config::enforcement_started(Json{{"ENFORCEMENT_STARTED", false}}));
}

class ConfigFile : public FoundationTest {
 protected:
  fs::path path() const { return dir() / "config.json"; }
};

TEST_F(ConfigFile, DefaultsHaveTheDocumentedShape) {
  EXPECT_EQ(json::dump(config::defaults()),
            R"({"mode": "normal", "DNS_BLOCKLIST": [], "TRACK_WINDOW_TITLES": false, "DNS_STATS": false, )"
            R"("weekday": {"DAILY_LIMIT_HOURS": 9, "POMODORO_START": 55, "BLOCK_START": "20:00", "BLOCK_END": "07:00"}, )"
            R"("weekend": {"DAILY_LIMIT_HOURS": 4, "POMODORO_START": 55, "BLOCK_START": "20:00", "BLOCK_END": "07:00"}})");
  Json a = config::defaults();
  a["weekday"]["DAILY_LIMIT_HOURS"] = 1;
  a["DNS_BLOCKLIST"].push_back("x.com");
  EXPECT_EQ(config::defaults()["weekday"]["DAILY_LIMIT_HOURS"], 9);
  EXPECT_TRUE(config::defaults()["DNS_BLOCKLIST"].empty());
}

TEST_F(ConfigFile, BadFilesReadAsDefaultsWithTheirMessage) {
  struct Case {
    const char* content;  // null: no file
    bool quiet;
    const char* log;      // expected start of the one log line after "Config at/No config at {path}"; null: none
  } cases[] = {
      {nullptr, false, "No config at {}; using defaults."},
      {nullptr, true, nullptr},
      {"{\"mode\": ", true, "Config at {} is unusable ("},
      {"", false, "Config at {} is unusable ("},
      {"[1, 2]", true, "Config at {} is not an object; using defaults."},
      {"\"text\"", false, "Config at {} is not an object; using defaults."},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.content) write_text(path(), c.content);
    EXPECT_EQ(config::read_config(path(), c.quiet), config::defaults());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), c.log ? 1u : 0u) << (c.content ? c.content : "<none>");
    if (c.log) {
      std::string want = c.log;
      want.replace(want.find("{}"), 2, path().string());
      EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
      if (want.back() == '(') EXPECT_EQ(lines[0].substr(lines[0].size() - 18), "); using defaults.");
    }
    EXPECT_EQ(config::read_raw(path()), Json::object());
  }
}

TEST_F(ConfigFile, ProfilesMergeMemberwiseOtherKeysReplace) {
  write_text(path(), R"({"weekday": {"DAILY_LIMIT_HOURS": 2}, "weekend": "nope", "custom": {"a": 1}, "mode": 1})");
  Json cfg = config::read_config(path());
  EXPECT_EQ(cfg["weekday"], (Json{{"DAILY_LIMIT_HOURS", 2}, {"POMODORO_START", 55}, {"BLOCK_START", "20:00"},
                                  {"BLOCK_END", "07:00"}}));
  EXPECT_EQ(cfg["weekend"], "nope");
  EXPECT_EQ(cfg["custom"], (Json{{"a", 1}}));
  EXPECT_EQ(cfg["mode"], 1);
  // The raw view holds only what the file holds.
  Json raw = config::read_raw(path());
  EXPECT_EQ(raw.size(), 4u);
  EXPECT_FALSE(raw.contains("DNS_BLOCKLIST"));
}

TEST_F(ConfigFile, WriteLayoutIsTwoSpaceUnescapedWithoutFinalNewline) {
  Json cfg = Json::object();
  cfg["mode"] = "fullscreen";
  cfg["DNS_BLOCKLIST"] = Json::array({"ä.example", "re:^x"});
  cfg["empty"] = Json::array();
  cfg["weekday"] = Json{{"POMODORO_START", nullptr}};
  config::write_config(cfg, dir() / "sub" / "config.json");
  EXPECT_EQ(read_text(dir() / "sub" / "config.json"),
            "{\n  \"mode\": \"fullscreen\",\n  \"DNS_BLOCKLIST\": [\n    \"ä.example\",\n    \"re:^x\"\n  ],\n"
            "  \"empty\": [],\n  \"weekday\": {\n    \"POMODORO_START\": null\n  }\n}");
  config::write_config(cfg, path(), 4);
  EXPECT_EQ(read_text(path()).substr(0, 28), "{\n    \"mode\": \"fullscreen\",\n");
}

TEST_F(ConfigFile, RewriteReplacesTheFileAndLeavesNoTemporaryFile) {
  write_text(path(), "{\"mode\": \"normal\", \"hand_added\": [1]}");
  const FileStamp before = FileStamp::of(path());
  ASSERT_TRUE(before.exists);
  Json raw = config::read_raw(path());
  raw["mode"] = "fullscreen";
  config::write_config(raw, path());
  const FileStamp after = FileStamp::of(path());
  EXPECT_NE(after.inode, before.inode);  // replaced, not truncated in place
  EXPECT_EQ(config::read_raw(path())["hand_added"], Json::array({1}));
  EXPECT_EQ(config::read_raw(path())["mode"], "fullscreen");
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(dir())) n += e.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(n, 0);
}

TEST_F(ConfigFile, WriteFailureReachesTheCaller) {
  write_text(dir() / "plain-file", "x");
  EXPECT_ANY_THROW(config::write_config(Json{{"mode", "x"}}, dir() / "plain-file" / "config.json"));
}

TEST_F(ConfigFile, ModeAndPausedAccessors) {
  EXPECT_EQ(state::get_mode(), "normal");
  EXPECT_FALSE(state::get_paused());
  write_text(path(), "{\"hand\": true, \"mode\": 1}");
  EXPECT_EQ(state::get_mode(), "1");
  state::set_mode("fullscreen");
  state::set_paused(true);
  state::set_paused(false);
  Json raw = config::read_raw(path());
  EXPECT_EQ(raw, (Json{{"hand", true}, {"mode", "fullscreen"}, {"paused", false}}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Mode changed to: fullscreen", "Enforcement paused=True",
                                                   "Enforcement paused=False"}));
  EXPECT_EQ(state::get_mode(), "fullscreen");
}

TEST_F(ConfigFile, WritersRefuseAFileTheyCannotParseAndLeaveItByteForByte) {
  struct Case {
    std::string what;
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a trailing comma", "{\n  \"weekday\": {\"DAILY_LIMIT_HOURS\": 2},\n  \"DNS_BLOCKLIST\": [\"a.example\"],\n}",
       "config.json cannot be read, so it was left unchanged: [json.exception.parse_error.101] parse error at line 4"},
      {"cut short", "{\"mode\": \"norm", "config.json cannot be read, so it was left unchanged: [json.exception.parse_error"},
      {"empty", "", "config.json cannot be read, so it was left unchanged: [json.exception.parse_error"},
      {"nested too deep", "{\"a\": " + std::string(65, '[') + std::string(65, ']') + "}",
       "config.json cannot be read, so it was left unchanged: [json.exception.parse_error.101] parse error at byte 70: syntax error: nested deeper than 64 levels"},
      {"a list", "[1, 2]", "config.json does not hold a JSON object"},
      {"text", "\"paused\"", "config.json does not hold a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(path(), c.text);
    try {
      config::read_for_update(path());
      ADD_FAILURE() << "read";
    } catch (const config::ConfigUnreadable& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error_start)) << e.what();
    }
    EXPECT_THROW(state::set_paused(true), config::ConfigUnreadable);
    EXPECT_THROW(state::set_mode("fullscreen"), config::ConfigUnreadable);
    EXPECT_EQ(read_text(path()), c.text);
  }
  EXPECT_TRUE(log_lines().empty());
  // No file is no damage; a good file keeps every key it had.
  fs::remove(path());
  EXPECT_EQ(config::read_for_update(path()), Json::object());
  write_text(path(), "{\"hand\": [1], \"paused\": true}");
  EXPECT_EQ(config::read_for_update(path()), (Json{{"hand", {1}}, {"paused", true}}));
}

}  // namespace
}  // namespace hw::test
