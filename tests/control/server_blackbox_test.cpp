// The control server driven over real loopback sockets, as the tray drives it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <thread>

#include "cloud/outbox.h"
#include "crypto/password.h"
#include "dns/patterns.h"
#include "foundation/clock.h"
#include "history/dns_stats_db.h"
#include "server_harness.h"
#include "support/process_stats.h"

namespace hw::control {
namespace {

namespace fs = std::filesystem;
using test::raw_exchange;
using test::read_text;
using test::ServerTest;
using test::SteadyClock;
using test::write_text;

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

Json valid_config() {
  return Json::parse(R"({
    "mode": "normal",
    "weekday": {"DAILY_LIMIT_HOURS": 9, "POMODORO_START": 55, "BLOCK_START": "20:00", "BLOCK_END": "07:00"},
    "weekend": {"DAILY_LIMIT_HOURS": 4, "POMODORO_START": null, "BLOCK_START": "21:00", "BLOCK_END": "07:00"}
  })");
}

class ControlServerTest : public ServerTest {};

TEST_F(ControlServerTest, OpenActionsAnswerWithAndWithoutAPassword) {
  Json status = send("status");
  EXPECT_EQ(status, Json::parse(R"({"ok": true, "data": {"paused": false, "password_set": false,
      "enforcement_started": true, "linked": false, "linked_name": null, "linked_base_url": null,
      "accept_remote_unlock": null, "dns_armed": false, "starting": false}})"));
  EXPECT_TRUE(send("dns_stats")["ok"].get<bool>());
  EXPECT_EQ(error_of(send("report_app_usage")), "not linked");
  for (const char* gated : {"pause", "resume", "change_password", "save_config", "start_enforcement",
                            "dns_stats_clear", "link_account", "unlink_account", "no_such_action"})
    EXPECT_EQ(error_of(send(gated, "anything")), "no password set; run 'set-password' as admin first") << gated;

  set_password("owner pw");
  // A wrong password changes nothing for the open actions, and costs them no delay.
  auto t0 = SteadyClock::now();
  status = send("status", "wrong");
  EXPECT_TRUE(status["data"]["password_set"].get<bool>());
  EXPECT_TRUE(send("dns_stats", "wrong")["ok"].get<bool>());
  EXPECT_EQ(error_of(send("report_app_usage", "wrong")), "not linked");
  EXPECT_LT(seconds_since(t0), 0.9);
}

TEST_F(ControlServerTest, BootstrapOnlyWhileNoPasswordExists) {
  EXPECT_EQ(error_of(send("set_password", "", {{"new_password", ""}})), "empty password");
  EXPECT_EQ(error_of(send("set_password")), "empty password");
  EXPECT_FALSE(fs::exists(dir() / "auth.json"));
  set_password("first");
  EXPECT_EQ(log_count("Control password set (bootstrap)"), 1);
  EXPECT_TRUE(crypto::verify_password("first", *crypto::load_secret()));

  EXPECT_EQ(error_of(send("set_password", "", {{"new_password", "mine"}})), "invalid password");
  EXPECT_EQ(error_of(send("set_password", "first", {{"new_password", "mine"}})), "unknown action: set_password");
  EXPECT_TRUE(crypto::verify_password("first", *crypto::load_secret()));

  EXPECT_EQ(error_of(send("change_password", "first", {{"new_password", ""}})), "empty password");
  EXPECT_EQ(send("change_password", "first", {{"new_password", "second"}}), (Json{{"ok", true}}));
  EXPECT_EQ(error_of(send("pause", "first")), "invalid password");
  EXPECT_EQ(send("pause", "second"), (Json{{"ok", true}}));
  EXPECT_EQ(log_count("Control password set (bootstrap)"), 1);
#ifndef _WIN32  // permission bits are POSIX (Windows files carry ACLs instead)
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// A damaged auth.json is a password that nothing verifies, never an open bootstrap.
TEST_F(ControlServerTest, DamagedAuthFileKeepsTheBootstrapClosed) {
  write_text(dir() / "auth.json", "{\"salt\": ");
  EXPECT_EQ(error_of(send("set_password", "", {{"new_password", "intruder"}})), "invalid password");
  EXPECT_EQ(read_text(dir() / "auth.json"), "{\"salt\": ");
  EXPECT_TRUE(send("status")["data"]["password_set"].get<bool>());
  EXPECT_GE(log_->count_prefix("Failed to read auth file: "), 1);
}

TEST_F(ControlServerTest, WrongPasswordAnswersAfterASecondRightOneAtOnce) {
  set_password("pw");
  // What any request costs here (under Wine every socket call goes through wineserver, and a busy
  // machine adds its own delay): the right password must answer like that, not after the wait.
  auto t0 = SteadyClock::now();
  EXPECT_TRUE(send("status").contains("data"));
  const double plain = seconds_since(t0);
  t0 = SteadyClock::now();
  EXPECT_EQ(error_of(send("resume", "nope")), "invalid password");
  double wrong = seconds_since(t0);
  t0 = SteadyClock::now();
  EXPECT_EQ(send("resume", "pw"), (Json{{"ok", true}}));
  double right = seconds_since(t0);
  EXPECT_GE(wrong, 0.95);
  EXPECT_LT(wrong, 3.0 + plain);
  EXPECT_LT(right, 0.5 + plain);
  EXPECT_EQ(error_of(send("pause", "")), "invalid password");
  EXPECT_EQ(error_of(send("pause", "pw ")), "invalid password");
}

TEST_F(ControlServerTest, PauseAndResumeWriteTheFlag) {
  set_password("pw");
  write_text(dir() / "config.json", R"({"mode": "fullscreen", "HAND_EDITED": 1})");
  EXPECT_EQ(send("pause", "pw"), (Json{{"ok", true}}));
  EXPECT_TRUE(send("status")["data"]["paused"].get<bool>());
  Json cfg = Json::parse(read_text(dir() / "config.json"));
  EXPECT_EQ(cfg, Json::parse(R"({"mode": "fullscreen", "HAND_EDITED": 1, "paused": true})"));
  EXPECT_EQ(send("resume", "pw"), (Json{{"ok", true}}));
  EXPECT_FALSE(send("status")["data"]["paused"].get<bool>());
  EXPECT_EQ(log_count("Enforcement paused=True"), 1);
  EXPECT_EQ(log_count("Enforcement paused=False"), 1);
}

TEST_F(ControlServerTest, SaveConfigRefusalsInOrderAndNothingWritten) {
  set_password("pw");
  auto with = [](const std::function<void(Json&)>& change) {
    Json c = valid_config();
    change(c);
    return c;
  };
  const std::string bad_pattern_reason = dns::validate_pattern("a*b.com").second;
  ASSERT_FALSE(bad_pattern_reason.empty());
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(), "missing config"},
      {Json::array(), "missing config"},
      {"text", "missing config"},
      {with([](Json& c) { c.erase("weekday"); }), "missing profile: weekday"},
      {with([](Json& c) { c["weekday"] = "9h"; }), "missing profile: weekday"},
      {with([](Json& c) { c["weekend"] = nullptr; }), "missing profile: weekend"},
      {with([](Json& c) { c["weekday"].erase("DAILY_LIMIT_HOURS"); }), "missing weekday.DAILY_LIMIT_HOURS"},
      {with([](Json& c) { c["weekday"].erase("POMODORO_START"); }), "missing weekday.POMODORO_START"},
      {with([](Json& c) { c["weekend"].erase("BLOCK_START"); }), "missing weekend.BLOCK_START"},
      {with([](Json& c) { c["weekend"].erase("BLOCK_END"); }), "missing weekend.BLOCK_END"},
      {with([](Json& c) { c["weekday"].erase("BLOCK_END"); c["weekend"].erase("BLOCK_END"); }),
       "missing weekday.BLOCK_END"},
      {with([](Json& c) { c["DNS_BLOCKLIST"] = "example.com"; }), "DNS_BLOCKLIST must be a list"},
      {with([](Json& c) { c["DNS_BLOCKLIST"] = nullptr; }), "DNS_BLOCKLIST must be a list"},
      {with([](Json& c) { c["DNS_BLOCKLIST"] = {"ok.com", 5}; }), "invalid entry (not a string): 5"},
      {with([](Json& c) { c["DNS_BLOCKLIST"] = {nullptr}; }), "invalid entry (not a string): None"},
      {with([](Json& c) { c["DNS_BLOCKLIST"] = {true}; }), "invalid entry (not a string): True"},
      {with([](Json& c) { c["DNS_BLOCKLIST"] = {"a*b.com"}; }), "invalid pattern 'a*b.com': " + bad_pattern_reason},
      {with([](Json& c) { c["DNS_BLOCKLIST"] = {"a*b.com", 5}; }), "invalid pattern 'a*b.com': " + bad_pattern_reason},
      {with([](Json& c) { c["TRACK_WINDOW_TITLES"] = 1; }), "TRACK_WINDOW_TITLES must be a boolean"},
      {with([](Json& c) { c["DNS_STATS"] = "yes"; }), "DNS_STATS must be a boolean"},
      {with([](Json& c) { c["DNS_STATS"] = nullptr; c["DNS_BLOCKLIST"] = {7}; }), "invalid entry (not a string): 7"},
  };
  for (const auto& [cfg, error] : cases) {
    Json payload = Json::object();
    if (!cfg.is_null()) payload["config"] = cfg;
    EXPECT_EQ(error_of(send("save_config", "pw", payload)), error) << cfg.dump();
  }
  EXPECT_FALSE(fs::exists(dir() / "config.json"));
  EXPECT_EQ(reloads(), 0);
}

TEST_F(ControlServerTest, SaveConfigNormalisesMergesAndWritesWithFourSpaces) {
  set_password("pw");
  write_text(dir() / "config.json",
             R"({"TRACK_WINDOW_TITLES": true, "DNS_BLOCKLIST": ["old.com"], "HAND_EDITED": "kept",
                 "weekday": {"DAILY_LIMIT_HOURS": 1, "EXTRA": 1}})");
  Json cfg = valid_config();
  cfg["DNS_BLOCKLIST"] = {"Example.COM", "example.com", "zeta.org", "*.Ads.net", "example.com"};
  cfg["mode"] = "fullscreen";
  cfg["weekday"]["NOTE"] = "caf\xc3\xa9";
  EXPECT_EQ(send("save_config", "pw", {{"config", cfg}}), (Json{{"ok", true}}));
  EXPECT_EQ(reloads(), 1);
  const std::string text = read_text(dir() / "config.json");
  Json saved = Json::parse(text);
  std::vector<std::string> expected_list;
  for (const char* p : {"Example.COM", "zeta.org", "*.Ads.net"}) expected_list.push_back(dns::normalize_pattern(p));
  std::sort(expected_list.begin(), expected_list.end());
  EXPECT_EQ(saved["DNS_BLOCKLIST"], Json(expected_list));
  EXPECT_EQ(saved["DNS_BLOCKLIST"].size(), 3u);
  EXPECT_EQ(saved["TRACK_WINDOW_TITLES"], true);  // absent from the request: the file's value stays
  EXPECT_EQ(saved["HAND_EDITED"], "kept");
  EXPECT_EQ(saved["weekday"], cfg["weekday"]);     // a profile is replaced whole, not merged
  EXPECT_EQ(saved["paused"], false);               // neither side carried it
  EXPECT_EQ(saved["mode"], "fullscreen");
  EXPECT_EQ(text.rfind("{\n    \"TRACK_WINDOW_TITLES\": true,\n", 0), 0u) << text;
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos);  // non-ASCII written as it is
  EXPECT_NE(text.back(), '\n');
#ifndef _WIN32  // permission bits are POSIX (Windows files carry ACLs instead)
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  // Without DNS_BLOCKLIST the saved list is emptied; paused true pauses.
  Json second = valid_config();
  second["paused"] = true;
  EXPECT_EQ(send("save_config", "pw", {{"config", second}}), (Json{{"ok", true}}));
  saved = Json::parse(read_text(dir() / "config.json"));
  EXPECT_EQ(saved["DNS_BLOCKLIST"], Json::array());
  EXPECT_EQ(saved["TRACK_WINDOW_TITLES"], true);
  EXPECT_TRUE(send("status")["data"]["paused"].get<bool>());
  // A later save without paused keeps the file's value.
  EXPECT_EQ(send("save_config", "pw", {{"config", valid_config()}}), (Json{{"ok", true}}));
  EXPECT_TRUE(send("status")["data"]["paused"].get<bool>());
  EXPECT_EQ(reloads(), 3);
}

TEST_F(ControlServerTest, SaveConfigReportsFileFailuresAndLeavesTheFileAlone) {
  set_password("pw");
  write_text(dir() / "config.json", "[1, 2");
  Json r = send("save_config", "pw", {{"config", valid_config()}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_FALSE(error_of(r).empty());
  EXPECT_EQ(read_text(dir() / "config.json"), "[1, 2");
  write_text(dir() / "config.json", "[1, 2]");
  EXPECT_EQ(error_of(send("save_config", "pw", {{"config", valid_config()}})), "config.json does not hold a JSON object");
  EXPECT_EQ(reloads(), 0);
}

TEST_F(ControlServerTest, StartEnforcementMarksSetupFinished) {
  set_password("pw");
  write_text(dir() / "config.json", R"({"ENFORCEMENT_STARTED": false, "mode": "normal"})");
  EXPECT_FALSE(send("status")["data"]["enforcement_started"].get<bool>());
  EXPECT_EQ(error_of(send("start_enforcement", "bad")), "invalid password");
  EXPECT_EQ(send("start_enforcement", "pw"), (Json{{"ok", true}}));
  EXPECT_TRUE(send("status")["data"]["enforcement_started"].get<bool>());
  EXPECT_EQ(Json::parse(read_text(dir() / "config.json")), Json::parse(R"({"ENFORCEMENT_STARTED": true, "mode": "normal"})"));
  EXPECT_EQ(log_count("Enforcement started from setup"), 1);
  EXPECT_EQ(reloads(), 1);
}

TEST_F(ControlServerTest, DnsStatsLimitsAndClear) {
  set_password("pw");
  const std::string today = local_date(std::chrono::system_clock::now());
  history::DomainCounts counts;
  for (int i = 0; i < 300; ++i) counts[{"d" + std::to_string(1000 + i) + ".com", i % 2 == 0}] = 1000 - i;
  history::DnsStatsDB(dir() / "dns_stats.db").bump(today, counts);
  history::DnsStatsDB(dir() / "dns_stats.db").bump("2024-01-02", {{{"old.com", false}, 3}});

  auto rows = [&](Json payload) { return send("dns_stats", "", payload)["data"]["rows"]; };
  Json r = send("dns_stats");
  EXPECT_EQ(r["data"]["date"], today);
  EXPECT_EQ(r["data"]["rows"].size(), 20u);
  EXPECT_EQ(r["data"]["rows"][0], (Json{{"domain", "d1000.com"}, {"queries", 1000}, {"blocked", 1000}}));
  EXPECT_EQ(r["data"]["rows"][1], (Json{{"domain", "d1001.com"}, {"queries", 999}, {"blocked", 0}}));
  EXPECT_EQ(rows({{"limit", 500}}).size(), 200u);
  EXPECT_EQ(rows({{"limit", "abc"}}).size(), 20u);
  EXPECT_EQ(rows({{"limit", nullptr}}).size(), 20u);
  EXPECT_EQ(rows({{"limit", "7"}}).size(), 7u);
  EXPECT_EQ(rows({{"limit", 3.9}}).size(), 3u);
  EXPECT_EQ(rows({{"limit", -5}}).size(), 0u);
  EXPECT_EQ(rows({{"limit", 0}}).size(), 0u);
  Json old = send("dns_stats", "", {{"date", "2024-01-02"}});
  EXPECT_EQ(old["data"]["date"], "2024-01-02");
  EXPECT_EQ(old["data"]["rows"].size(), 1u);

  EXPECT_EQ(error_of(send("dns_stats_clear", "wrong")), "invalid password");
  EXPECT_EQ(rows({}).size(), 20u);
  EXPECT_EQ(send("dns_stats_clear", "pw"), (Json{{"ok", true}}));
  EXPECT_EQ(log_count("DNS domain counts cleared"), 1);
  EXPECT_EQ(rows({}).size(), 0u);
}

TEST_F(ControlServerTest, LinkAccountChecksAndRelinkReplacesTheReporterToken) {
  set_password("pw");
  EXPECT_EQ(error_of(send("link_account", "pw", {{"device_id", 5}})), "missing token or device_id");
  EXPECT_EQ(error_of(send("link_account", "pw", {{"token", "t"}})), "missing token or device_id");
  EXPECT_EQ(error_of(send("link_account", "pw", {{"token", "t"}, {"device_id", nullptr}})), "missing token or device_id");
  for (const char* origin : {"http://cloud.example", "http://localhost:8000", "http://127.0.0.1.evil.net", "ftp://x"})
    EXPECT_EQ(error_of(send("link_account", "pw", {{"token", "t"}, {"device_id", 5}, {"base_url", origin}})),
              "refusing a non-TLS endpoint")
        << origin;
  EXPECT_FALSE(fs::exists(dir() / "device.json"));
  EXPECT_EQ(error_of(send("link_account", "wrong", {{"token", "t"}, {"device_id", 5}})), "invalid password");
  EXPECT_TRUE(cloud_events().empty());

  Json first = send("link_account", "pw", {{"token", "tok-1"}, {"device_id", "12"}, {"base_url", "http://127.0.0.1:9"}});
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  const std::string token1 = first["data"]["reporter_token"];
  EXPECT_EQ(token1.size(), 64u);
  Json record = Json::parse(read_text(dir() / "device.json"));
  EXPECT_EQ(record.dump(), Json({{"token", "tok-1"}, {"base_url", "http://127.0.0.1:9"}, {"device_id", 12}, {"name", ""},
                                 {"accept_remote_unlock", true}, {"reporter_token", token1}})
                               .dump());
  EXPECT_EQ(log_count("Linked to Hourwarden Cloud as device 12"), 1);
  Json status = send("status")["data"];
  EXPECT_TRUE(status["linked"].get<bool>());
  EXPECT_EQ(status["linked_name"], "");
  EXPECT_EQ(status["linked_base_url"], "http://127.0.0.1:9");
  EXPECT_EQ(status["accept_remote_unlock"], true);

  // A link to a non-TLS origin leaves the existing record exactly as it was.
  const std::string before = read_text(dir() / "device.json");
  EXPECT_EQ(error_of(send("link_account", "pw", {{"token", "t"}, {"device_id", 1}, {"base_url", "http://evil"}})),
            "refusing a non-TLS endpoint");
  EXPECT_EQ(read_text(dir() / "device.json"), before);

  // Without an origin in the request and none configured there is nowhere to sync to: refused,
  // the record stays. With HOURWARDEN_CLOUD_BASE_URL set, that is the origin stored.
  const std::pair<const char*, std::optional<Json>> no_origin[] = {
      {"absent", std::nullopt}, {"empty", Json("")}, {"null", Json(nullptr)}};
  for (const auto& [what, origin] : no_origin) {
    Json payload = {{"token", "tok-2"}, {"device_id", 13}};
    if (origin) payload["base_url"] = *origin;
    EXPECT_EQ(error_of(send("link_account", "pw", payload)), "no Hourwarden Cloud server address") << what;
    EXPECT_EQ(read_text(dir() / "device.json"), before) << what;
  }
  Json second;
  {
    test::ScopedEnv configured("HOURWARDEN_CLOUD_BASE_URL", "https://cloud.example.org");
    config::init_constants();
    second = send("link_account", "pw",
                  {{"token", "tok-2"}, {"device_id", 13}, {"name", "Desk"}, {"accept_remote_unlock", nullptr}});
  }
  config::init_constants();
  ASSERT_TRUE(second["ok"].get<bool>());
  const std::string token2 = second["data"]["reporter_token"];
  EXPECT_NE(token1, token2);
  record = Json::parse(read_text(dir() / "device.json"));
  EXPECT_EQ(record["token"], "tok-2");
  EXPECT_EQ(record["base_url"], "https://cloud.example.org");
  EXPECT_EQ(record["accept_remote_unlock"], false);
  EXPECT_EQ(send("status")["data"]["accept_remote_unlock"], false) << "the status shows the stored refusal";
  const std::string today = local_date(std::chrono::system_clock::now());
  Json report = {{"date", today}, {"rows", Json::array()}};
  report["reporter_token"] = token1;
  EXPECT_EQ(error_of(send("report_app_usage", "", report)), "bad reporter token");
  report["reporter_token"] = token2;
  EXPECT_TRUE(send("report_app_usage", "", report)["ok"].get<bool>());

  // A device_id that is no number: the connection ends without a reply, nothing is written.
  const std::string linked = read_text(dir() / "device.json");
  EXPECT_EQ(error_of(send("link_account", "pw", {{"token", "t3"}, {"device_id", "twelve"}, {"base_url", "https://cloud.example.org"}})), "empty response");
  EXPECT_EQ(read_text(dir() / "device.json"), linked);
  EXPECT_EQ(cloud_events(), (std::vector<std::string>{"agent_linked", "agent_linked"}));

  EXPECT_EQ(send("unlink_account", "pw"), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir() / "device.json"));
  EXPECT_EQ(send("unlink_account", "pw"), (Json{{"ok", true}}));  // not linked: still fine, still queued
  EXPECT_EQ(log_count("Unlinked from Hourwarden Cloud"), 2);
  EXPECT_EQ(cloud_events(), (std::vector<std::string>{"agent_linked", "agent_linked", "agent_unlinked", "agent_unlinked"}));
  EXPECT_FALSE(send("status")["data"]["linked"].get<bool>());
  EXPECT_EQ(error_of(send("report_app_usage", "", report)), "not linked");
}

TEST_F(ControlServerTest, ReportAppUsageTokenWindowAndCut) {
  set_password("pw");
  Json link = send("link_account", "pw", {{"token", "tok"}, {"device_id", 1}, {"base_url", "https://cloud.example.org"}});
  const std::string token = link["data"]["reporter_token"];
  const auto now = std::chrono::system_clock::now();
  const std::string today = local_date(now);
  std::tm tm = local_tm(now);
  auto day_back = [&](int n) {
    std::tm t = tm;
    t.tm_mday -= n;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return local_date(std::chrono::system_clock::from_time_t(std::mktime(&t)));
  };
  auto report = [&](Json payload) { return send("report_app_usage", "", payload); };
  Json rows600 = Json::array();
  for (int i = 0; i < 600; ++i) rows600.push_back({{"app", "app" + std::to_string(i)}, {"exe_path", "/bin/a"}, {"seconds", i}});

  EXPECT_EQ(error_of(report({{"date", today}, {"rows", rows600}})), "bad reporter token");
  EXPECT_EQ(error_of(report({{"reporter_token", token.substr(1)}, {"date", today}, {"rows", rows600}})), "bad reporter token");
  // Two refusals in a row: one line, at the first. The count follows when the run ends.
  auto refused_lines = [&](const std::string& count) {
    long n = 0;
    for (const auto& l : log_lines())
      n += l.starts_with(count + " reports refused since ") && l.ends_with(": invalid reporter token");
    return n;
  };
  EXPECT_EQ(refused_lines("1"), 1);
  EXPECT_EQ(refused_lines("2"), 0);
  EXPECT_EQ(error_of(report({{"reporter_token", token}, {"rows", rows600}})), "missing date or rows");
  EXPECT_EQ(error_of(report({{"reporter_token", token}, {"date", "2024-1-1"}, {"rows", rows600}})), "missing date or rows");
  EXPECT_EQ(error_of(report({{"reporter_token", token}, {"date", today}, {"rows", "many"}})), "missing date or rows");
  EXPECT_EQ(error_of(report({{"reporter_token", token}, {"date", day_back(2)}, {"rows", rows600}})),
            "date outside the reporting window");
  EXPECT_EQ(error_of(report({{"reporter_token", token}, {"date", "2099-01-01"}, {"rows", rows600}})),
            "date outside the reporting window");

  Json ok = report({{"reporter_token", token}, {"date", day_back(1)}, {"rows", Json::parse(R"([{"app": "a", "seconds": 5}])")}});
  EXPECT_EQ(ok, Json::parse(R"({"ok": true, "data": {"stored": 1}})"));
  EXPECT_EQ(refused_lines("2"), 1);  // the accepted report ended the run of refusals
  ok = report({{"reporter_token", token}, {"date", today}, {"rows", rows600}});
  EXPECT_EQ(ok, Json::parse(R"({"ok": true, "data": {"stored": 500}})"));
  auto stored = cloud::Outbox(dir() / "cloud_outbox.db").take_app_days(10000);
  EXPECT_EQ(stored.size(), 501u);
  EXPECT_EQ(stored[0], (cloud::AppDayRow{today, "app499", "/bin/a", 499}));
  // A row the store refuses: nothing stored, and the reply says 0.
  ok = report({{"reporter_token", token}, {"date", today}, {"rows", Json::parse(R"([{"app": "a", "seconds": "x"}])")}});
  EXPECT_EQ(ok, Json::parse(R"({"ok": true, "data": {"stored": 0}})"));
  EXPECT_EQ(cloud::Outbox(dir() / "cloud_outbox.db").take_app_days(10000).size(), 501u);
}

TEST_F(ControlServerTest, MalformedLinesGetBadRequestAndNonObjectsNoReply) {
  const int port = server_->port();
  const std::string bad = "{\"ok\": false, \"error\": \"bad request\"}\n";
  EXPECT_EQ(raw_exchange(port, "not json\n").bytes, bad);
  EXPECT_EQ(raw_exchange(port, "{\"action\": \"status\"\n").bytes, bad);
  EXPECT_EQ(raw_exchange(port, std::string("{\"action\": \"st\xff\"}\n")).bytes, bad);  // not UTF-8
  EXPECT_EQ(raw_exchange(port, "\n").bytes, bad);
  EXPECT_EQ(raw_exchange(port, "", 15000, /*half_close=*/true).bytes, bad);  // nothing, then the end
  // The end of the stream ends the line too.
  EXPECT_NE(raw_exchange(port, "{\"action\": \"status\"}", 15000, true).bytes.find("\"password_set\": false"),
            std::string::npos);
  // Only the first line is read.
  EXPECT_NE(raw_exchange(port, "{\"action\": \"status\"}\n{\"action\": \"pause\"}\n").bytes.find("\"ok\": true"),
            std::string::npos);
  // JSON that is no object, or a payload that is no object: no reply at all.
  EXPECT_EQ(raw_exchange(port, "[1, 2]\n").bytes, "");
  EXPECT_EQ(raw_exchange(port, "{\"action\": \"dns_stats\", \"payload\": [1]}\n").bytes, "");
  EXPECT_EQ(error_of(control::send_command("dns_stats", std::nullopt, Json::array({1}), 5.0, port)), "empty response");
  // A line past the size bound is refused, not buffered without end.
  // (The client may see the reply or a reset: the server closes with the rest unread.)
  auto big = raw_exchange(port, "{\"action\": \"" + std::string(2 << 20, 'a') + "\"}\n").bytes;
  EXPECT_TRUE(big == bad || big.empty()) << big.substr(0, 100);
  // The server goes on serving.
  EXPECT_TRUE(send("status")["ok"].get<bool>());
}

TEST_F(ControlServerTest, SilentClientGetsBadRequestAfterFiveSeconds) {
  auto r = raw_exchange(server_->port(), "", 15000);
  EXPECT_EQ(r.bytes, "{\"ok\": false, \"error\": \"bad request\"}\n");
  EXPECT_GE(r.seconds, 4.9);
  EXPECT_LT(r.seconds, 8.0);
  // A slow client that never finishes its line gets the same within the same five seconds.
  r = raw_exchange(server_->port(), "{\"action\": ", 15000);
  EXPECT_EQ(r.bytes, "{\"ok\": false, \"error\": \"bad request\"}\n");
  EXPECT_LT(r.seconds, 8.0);
}

TEST_F(ControlServerTest, RepliesNeverCarryRawNonAsciiBytes) {
  set_password("pw");
  ASSERT_TRUE(send("link_account", "pw",
                   {{"token", "t"},
                    {"device_id", 3},
                    {"base_url", "https://cloud.example.org"},
                    {"name", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80"}})["ok"]
                  .get<bool>());
  auto ascii_only = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  auto r = raw_exchange(server_->port(), "{\"action\": \"status\"}\n");
  EXPECT_TRUE(ascii_only(r.bytes)) << r.bytes;
  EXPECT_NE(r.bytes.find("\"linked_name\": \"Caf\\u00e9 \\u2615 \\ud83d\\ude00\""), std::string::npos) << r.bytes;
  r = raw_exchange(server_->port(), "{\"action\": \"na\xc3\xafve\", \"password\": \"pw\"}\n");
  EXPECT_EQ(r.bytes, "{\"ok\": false, \"error\": \"unknown action: na\\u00efve\"}\n");
  r = raw_exchange(server_->port(), "{\"action\": \"dns_stats\", \"payload\": {\"date\": \"\xe2\x82\xac\"}}\n");
  EXPECT_TRUE(ascii_only(r.bytes)) << r.bytes;
  EXPECT_NE(r.bytes.find("\\u20ac"), std::string::npos);
  // The client hands the text back decoded.
  EXPECT_EQ(send("status")["data"]["linked_name"], "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80");
}

TEST_F(ControlServerTest, APortHeldByAnotherProgramIsNamedOnceAndTakenWhenFreed) {
#ifdef _WIN32
  if (test::under_wine()) GTEST_SKIP() << "Wine's TCP table names no owning process (pid 0), so the holder cannot be named";
#endif
  const int port = server_->port();
  control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.bind_retry = std::chrono::milliseconds(100);
  control::ControlServer second({}, {}, o);
  // Address reuse does not let two listeners share a port on Linux.
  second.start();
  EXPECT_FALSE(second.running());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several attempts
  // One line, naming the holder: this very process.
  const std::string held = fmt::format("Control port 127.0.0.1:{} is held by pid {} (", port, ::getpid());
  EXPECT_EQ(log_->count_prefix(held), 1) << log_->text();
  EXPECT_EQ(log_->count_prefix("Control server listening on 127.0.0.1:"), 1);
  EXPECT_TRUE(send("status")["ok"].get<bool>());
  server_.reset();  // the holder goes: the next attempt takes the port
  for (int i = 0; i < 50 && !second.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(log_->count_prefix("Control server listening on 127.0.0.1:"), 2);
  EXPECT_EQ(control::send_command("status", std::nullopt, std::nullopt, 5.0, port)["ok"], true);
}

}  // namespace
}  // namespace hw::control
