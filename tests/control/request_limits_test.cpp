// What a local program can send the control handler without the password, or with it, must not
// crash the service, wrap a number or wipe config.json: input nested past any real document,
// numbers past what the counter computes with, a config.json that no longer parses, and a flood of
// refused reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/password.h"
#include "control/request_handler.h"
#include "control_env.h"
#include "foundation/atomic_file.h"
#include "foundation/clock.h"

namespace hw::control {
namespace {

namespace fs = std::filesystem;
using test::write_text;

std::string nested(int n, const std::string& open, const std::string& close) {
  std::string s;
  s.reserve(n * (open.size() + close.size()) + 2);
  for (int i = 0; i < n; ++i) s += open;
  s += "0";
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

Json profile(Json limit, Json minute = 55) {
  return {{"DAILY_LIMIT_HOURS", limit}, {"POMODORO_START", minute}, {"BLOCK_START", "20:00"}, {"BLOCK_END", "07:00"}};
}

class RequestLimitsTest : public test::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    crypto::save_secret(crypto::hash_password("pw"));
  }
  HandlerOptions quick() {
    HandlerOptions o;
    o.failure_delay = std::chrono::milliseconds(0);
    return o;
  }
};

TEST_F(RequestLimitsTest, DeepRequestsGetBadRequestAndTheHandlerGoesOn) {
  RequestHandler handler({}, {}, quick());
  const std::string bad = "{\"ok\": false, \"error\": \"bad request\"}\n";
  const std::string deep_list = nested(60000, "[", "]");
  const std::string deep_objects = nested(30000, "{\"a\": ", "}");
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"dns_stats, no password", R"({"action": "dns_stats", "password": "", "payload": {"date": )" + deep_list + "}}"},
      {"pause, a wrong password", R"({"action": "pause", "password": "x", "payload": {"a": )" + deep_objects + "}}"},
      {"pause, the right password", R"({"action": "pause", "password": "pw", "payload": {"a": )" + deep_list + "}}"},
      {"report_app_usage", R"({"action": "report_app_usage", "payload": {"rows": )" + deep_list + "}}"},
      {"deep password", R"({"action": "status", "password": )" + deep_list + "}"},
      {"the line itself", deep_list},
      {"unterminated", std::string(200000, '[')},
      {"one past the bound", R"({"action": "status", "payload": )" + nested(64, "[", "]") + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler.handle_line(c.line), bad) << c.name;
  // Nothing changed, and the next request is answered as ever.
  EXPECT_FALSE(fs::exists(dir() / "config.json"));
  EXPECT_EQ(handler.handle_line(R"({"action": "pause", "password": "pw"})"), "{\"ok\": true}\n");
  // Within the bound a request is read as ever.
  const std::string at_bound = R"({"action": "status", "payload": )" + nested(63, "[", "]") + "}";
  EXPECT_NE(handler.handle_line(at_bound), bad);
}

TEST_F(RequestLimitsTest, SaveConfigStoresOnlyNumbersTheCounterCanUse) {
  RequestHandler handler({}, {}, quick());
  struct Case {
    std::string limit;   // as JSON text, so that the parser picks the type as it does for a request
    std::string minute;
    std::string error;   // "" when stored
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", "55", "invalid weekday.DAILY_LIMIT_HOURS: 18446744073709551615"},
      {"9223372036854775807", "55", "invalid weekday.DAILY_LIMIT_HOURS: 9223372036854775807"},
      {"1e300", "55", "invalid weekday.DAILY_LIMIT_HOURS: 1e+300"},
      {"-1", "55", "invalid weekday.DAILY_LIMIT_HOURS: -1"},
      {"\"9\"", "55", "invalid weekday.DAILY_LIMIT_HOURS: '9'"},
      {"true", "55", "invalid weekday.DAILY_LIMIT_HOURS: True"},
      {"null", "55", "invalid weekday.DAILY_LIMIT_HOURS: None"},
      {"9", "18446744073709551615", "invalid weekday.POMODORO_START: 18446744073709551615"},
      {"9", "60", "invalid weekday.POMODORO_START: 60"},
      {"9", "\"55\"", "invalid weekday.POMODORO_START: '55'"},
      {"9", "null", ""},
      {"0", "0", ""},
      {"24", "59", ""},
      {"30", "55", ""},  // a day or more: never reached, and the owner may say so
      {"2.5", "55", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + " / " + c.minute);
    fs::remove(dir() / "config.json");
    const Json weekday = json::parse(R"({"DAILY_LIMIT_HOURS": )" + c.limit + R"(, "POMODORO_START": )" + c.minute +
                                     R"(, "BLOCK_START": "20:00", "BLOCK_END": "07:00"})");
    const Json request = {{"action", "save_config"},
                          {"password", "pw"},
                          {"payload", {{"config", {{"weekday", weekday}, {"weekend", profile(4)}}}}}};
    const Json reply = handler.handle_request(request);
    if (c.error.empty()) {
      EXPECT_EQ(reply, (Json{{"ok", true}}));
      EXPECT_EQ(json::parse(test::read_text(dir() / "config.json"))["weekday"], weekday);
    } else {
      EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}}));
      EXPECT_FALSE(fs::exists(dir() / "config.json"));
    }
  }
}

TEST_F(RequestLimitsTest, EveryWriterRefusesAConfigItCannotParseAndLeavesItByteForByte) {
  int reloads = 0;
  RequestHandler handler([&] { ++reloads; }, {}, quick());
  const std::vector<std::string> files = {
      "{\n  \"weekday\": {\"DAILY_LIMIT_HOURS\": 2},\n  \"DNS_BLOCKLIST\": [\"a.example\",],\n}",  // trailing commas
      "{\"weekday\": ",                                                                          // cut short
      "[1, 2]",                                                                                  // not an object
      "{\"a\": " + nested(100, "[", "]") + "}",                                                  // too deep
      "\xEF\xBB\xBF{\"paused\": 1, \"weekday\": 5",                                            // BOM, unterminated
  };
  const Json valid = {{"weekday", profile(3)}, {"weekend", profile(4)}};
  const std::vector<Json> requests = {
      {{"action", "pause"}, {"password", "pw"}},
      {{"action", "resume"}, {"password", "pw"}},
      {{"action", "start_enforcement"}, {"password", "pw"}},
      {{"action", "save_config"}, {"password", "pw"}, {"payload", {{"config", valid}}}},
  };
  for (const auto& text : files) {
    for (const auto& request : requests) {
      SCOPED_TRACE(request["action"].get<std::string>() + " on " + text.substr(0, 40));
      write_text(dir() / "config.json", text);
      const Json reply = handler.handle_request(request);
      EXPECT_EQ(reply["ok"], false) << reply.dump();
      const std::string error = reply.value("error", "");
      // The reply says why: the parser's own error, or that the file holds no object.
      EXPECT_TRUE(error.starts_with("config.json cannot be read, so it was left unchanged: [json.exception.parse_error") ||
                  error == "config.json does not hold a JSON object")
          << error;
      EXPECT_EQ(test::read_text(dir() / "config.json"), text);
    }
  }
  EXPECT_EQ(reloads, 0);
  // A missing file is no damage: the writers create it.
  fs::remove(dir() / "config.json");
  EXPECT_EQ(handler.handle_request(requests[0]), (Json{{"ok", true}}));
  EXPECT_EQ(json::parse(test::read_text(dir() / "config.json")), (Json{{"paused", true}}));
}

// A clock the test moves.
struct StepClock : Clock {
  SysTime t = std::chrono::system_clock::from_time_t(1700000000);
  SysTime now() override { return t; }
  void sleep(std::chrono::milliseconds d) override { t += d; }
};

TEST_F(RequestLimitsTest, RefusedReportsAreLoggedOncePerChangeWithTheirCount) {
  StepClock clock;
  HandlerOptions o = quick();
  o.clock = &clock;
  RequestHandler handler({}, {}, o);
  const std::string today = local_date(clock.now());
  auto report = [&](const std::string& token) {
    return handler.handle_request({{"action", "report_app_usage"},
                                   {"payload", {{"reporter_token", token}, {"date", today}, {"rows", Json::array()}}}});
  };
  const std::string first = local_timestamp(clock.now());

  // Not linked: refused, one line for the whole run.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(report("x")["error"], "not linked");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"1 reports refused since " + first + ": not linked"}));

  // Linked: a change of reason ends the first run with its total and begins the next.
  write_text(dir() / "device.json", R"({"token": "t", "device_id": 1, "reporter_token": "right"})");
  clock.t += std::chrono::seconds(30);
  const std::string second = local_timestamp(clock.now());
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(report("wrong")["error"], "bad reporter token");
  // An hour on, the running total once more.
  clock.t += std::chrono::hours(1);
  EXPECT_EQ(report("wrong")["error"], "bad reporter token");
  for (int i = 0; i < 10; ++i) report("wrong");
  // An accepted report ends the run.
  EXPECT_EQ(report("right"), (Json{{"ok", true}, {"data", {{"stored", 0}}}}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "1 reports refused since " + first + ": not linked",
                             "1000 reports refused since " + first + ": not linked",
                             "1 reports refused since " + second + ": invalid reporter token",
                             "5001 reports refused since " + second + ": invalid reporter token",
                             "5011 reports refused since " + second + ": invalid reporter token",
                         }));
}

}  // namespace
}  // namespace hw::control
