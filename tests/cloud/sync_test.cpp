// The sync thread's exchange and loop, against a scripted transport (the loop's waits and the
// cloud's answers under the test's control) and, for the wire, the fake cloud service over HTTP.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "cloud/device.h"
#include "cloud/http.h"
#include "cloud/signing.h"
#include "cloud/sync.h"
#include "control/control_env.h"
#include "control/password.h"
#include "history/dns_stats_db.h"
#include "history/usage_db.h"
#include "support/fake_clock.h"
#include "support/fake_cloud.h"

namespace hw::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SyncTest : public test::InstallTest {
 protected:
  // What the transport is asked to do for one request.
  using Step = std::function<Json()>;

  test::FakeClock clock{test::local_time(2024, 3, 10, 12, 0, 0)};
  std::vector<Json> bodies;
  std::vector<std::string> urls;
  std::vector<std::optional<std::string>> tokens;
  std::deque<Step> steps;  // empty: the cloud accepts with no commands
  std::vector<int> waits;
  Json status = {{"paused", false},
                 {"ntp_state", "synced"},
                 {"agent_version", "1.4.1"},
                 {"policy", {{"mode", "normal"}, {"DNS_BLOCKLIST", Json::array()}}}};
  Json device = {{"token", "tok-1"}, {"base_url", "https://cloud.example"}, {"device_id", 7}, {"name", "pc"}};
  int reloads = 0;

  CloudSyncOptions options(Waiter waiter = nullptr) {
    CloudSyncOptions o;
    o.clock = &clock;
    o.time_zone = [] { return std::string("Europe/Berlin"); };
    o.transport = [this](const std::string& base, const std::string& path, const Json& payload,
                         const std::optional<std::string>& token) {
      bodies.push_back(payload);
      urls.push_back(base + path);
      tokens.push_back(token);
      if (steps.empty()) return Json::object();
      Step step = std::move(steps.front());
      steps.pop_front();
      return step();
    };
    o.waiter = std::move(waiter);
    return o;
  }

  std::unique_ptr<CloudSync> make(UsageSource usage = nullptr, AppSource apps = nullptr, DomainSource domains = nullptr,
                                  Waiter waiter = nullptr) {
    return std::make_unique<CloudSync>([this] { return status; }, [this] { ++reloads; }, std::move(usage),
                                       std::move(apps), std::move(domains), options(std::move(waiter)));
  }

  // A waiter that records each wait and stops the loop after `n` of them.
  Waiter stop_after(int n, std::unique_ptr<CloudSync>& sync) {
    return [this, n, &sync](std::chrono::seconds d) {
      waits.push_back(static_cast<int>(d.count()));
      if (static_cast<int>(waits.size()) >= n) sync->stop();
    };
  }

  long long now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }

  void set_password(const std::string& pw) { control::save_secret(control::hash_password(pw)); }

  Json signed_policy(const std::string& nonce, const Json& payload, long long expires_at, const Json& id = 1,
                     const std::string& password = "owner-pw") {
    Json params = signing_parameters();
    return test::sign_set_policy(password, params["control_salt"].get<std::string>(),
                                 params["control_iterations"].get<int>(), 7, nonce, expires_at, payload, id);
  }

  static Json profile(int hours, const char* start = "21:00", const char* end = "07:00") {
    return {{"DAILY_LIMIT_HOURS", hours}, {"POMODORO_START", 0}, {"BLOCK_START", start}, {"BLOCK_END", end}};
  }

  static Json reply_with(std::vector<Json> commands) { return {{"commands", Json(std::move(commands))}}; }

  fs::path config_file() const { return dir() / "config.json"; }
  std::string file_text(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> event_kinds(CloudSync& sync) {
    std::vector<std::string> out;
    for (const auto& e : sync.outbox().take_events(100000)) out.push_back(e.kind);
    return out;
  }
};

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(SyncTest, RequestBodyCarriesEveryMemberInOrder) {
  set_password("owner-pw");
  history::UsageDB usage(dir() / "usage_history.db", &clock);
  for (int day = 1; day <= 9; ++day) {
    usage.record(fmt::format("2024-03-{:02d}", day), day * 100, day == 9 ? std::optional<long long>() : 7200,
                 day == 9 ? std::optional<std::string>() : "weekday");
  }
  history::DnsStatsDB dns(dir() / "dns_stats.db", &clock);
  dns.bump("2024-03-10", {{{"example.com", false}, 5}, {{"ads.net", true}, 9}, {{"example.com", true}, 1}});
  dns.bump("2024-03-09", {{{"yesterday.org", false}, 50}});
  auto sync = make(&usage, nullptr, &dns);
  sync->outbox().replace_app_day("2024-03-10", Json::array({{{"app", "firefox"}, {"exe_path", "/usr/bin/firefox"},
                                                             {"seconds", 120}, {"title", "never sent"}}}));
  sync->enqueue("limit_reached");
  clock.sleep(1s);
  sync->enqueue("paused", {{"by", "tray"}});

  sync->sync_once(device);
  ASSERT_EQ(bodies.size(), 1u);
  const Json& body = bodies[0];
  EXPECT_EQ(urls[0], "https://cloud.example/api/v1/sync");
  EXPECT_EQ(tokens[0], std::optional<std::string>("tok-1"));
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"status", "usage_days", "app_days", "domain_days", "events", "acks"}));

  EXPECT_EQ(keys_of(body["status"]), (std::vector<std::string>{"paused", "ntp_state", "agent_version", "policy",
                                                               "control_salt", "control_iterations"}));
  EXPECT_EQ(body["status"]["control_salt"], control::load_secret()->at("salt"));
  EXPECT_EQ(body["status"]["control_iterations"], test::TEST_PBKDF2_ITERATIONS);

  // The seven newest days, newest first.
  ASSERT_EQ(body["usage_days"].size(), 7u);
  EXPECT_EQ(body["usage_days"][0], (Json{{"date", "2024-03-09"}, {"time_zone", "Europe/Berlin"}, {"used_seconds", 900},
                                         {"limit_seconds", nullptr}, {"profile", nullptr}, {"clock_verified", true}}));
  EXPECT_EQ(body["usage_days"][6]["date"], "2024-03-03");
  EXPECT_EQ(body["usage_days"][6]["limit_seconds"], 7200);
  EXPECT_EQ(body["usage_days"][6]["profile"], "weekday");

  EXPECT_EQ(body["app_days"], Json::array({{{"date", "2024-03-10"}, {"app", "firefox"},
                                            {"exe_path", "/usr/bin/firefox"}, {"seconds", 120}}}));
  EXPECT_EQ(body["domain_days"],
            Json::array({{{"date", "2024-03-10"}, {"domain", "ads.net"}, {"queries", 9}, {"blocked", 9}},
                         {{"date", "2024-03-10"}, {"domain", "example.com"}, {"queries", 6}, {"blocked", 1}}}));

  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(keys_of(body["events"][0]), (std::vector<std::string>{"client_event_id", "kind", "occurred_at", "detail"}));
  EXPECT_EQ(body["events"][0]["kind"], "limit_reached");
  EXPECT_EQ(body["events"][0]["detail"], Json::object());
  EXPECT_EQ(body["events"][1]["detail"], (Json{{"by", "tray"}}));
  EXPECT_EQ(body["acks"], Json::array());

  // Accepted: the sent events are gone.
  EXPECT_TRUE(sync->outbox().take_events().empty());
}

TEST_F(SyncTest, WithoutStoresTheHistoryListsAreEmptyAndAnUnsyncedClockIsReported) {
  status["ntp_state"] = "unknown";
  auto sync = make();
  sync->sync_once(device);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["usage_days"], Json::array());
  EXPECT_EQ(bodies[0]["app_days"], Json::array());
  EXPECT_EQ(bodies[0]["domain_days"], Json::array());
  // No password: no signing parameters.
  EXPECT_EQ(keys_of(bodies[0]["status"]), (std::vector<std::string>{"paused", "ntp_state", "agent_version", "policy"}));

  history::UsageDB usage(dir() / "usage_history.db", &clock);
  usage.record("2024-03-10", 60, 3600, "weekend");
  auto with_usage = make(&usage);
  with_usage->sync_once(device);
  EXPECT_EQ(bodies[1]["usage_days"][0]["clock_verified"], false);
}

TEST_F(SyncTest, AFailingDomainStoreIsLoggedAndSendsNoDomains) {
  DomainSource failing = std::function<std::vector<history::DomainRow>(const std::string&, long long)>(
      [](const std::string&, long long) -> std::vector<history::DomainRow> {
        throw std::runtime_error("database disk image is malformed");
      });
  auto sync = make(nullptr, nullptr, failing);
  sync->enqueue("limit_reached");
  sync->sync_once(device);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["domain_days"], Json::array());
  EXPECT_EQ(bodies[0]["events"].size(), 1u);  // the exchange itself went on
  EXPECT_EQ(log_count("Failed to read domain counts for sync: database disk image is malformed"), 1);
}

TEST_F(SyncTest, CommandsAreAcknowledgedInOrderInTheNextRequest) {
  device["accept_remote_unlock"] = false;
  auto sync = make();
  steps.push_back([] {
    return reply_with({{{"id", "c-1"}, {"action", "reboot"}},
                       {{"id", 2}, {"action", "unlock"}, {"nonce", "n-1"}, {"expires_at", 9999999999LL},
                        {"payload", {{"pause", true}, {"clear_password", true}}}}});
  });
  set_password("owner-pw");
  sync->sync_once(device);
  const Json expected = Json::array({{{"id", "c-1"}, {"result", "rejected: unknown action"}},
                                     {{"id", 2}, {"result", "rejected: remote unlock disabled on this device"}}});
  EXPECT_EQ(Json(sync->pending_acks()), expected);
  EXPECT_EQ(log_count("Refusing unknown command action: reboot"), 1);

  // The refused unlock changed nothing.
  EXPECT_TRUE(fs::exists(control::secret_file()));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(sync->outbox().take_events().empty());

  // A failed exchange keeps them pending; the next accepted one carries them and empties the list.
  steps.push_back([]() -> Json { throw CloudError("HTTP 502: bad_gateway", 502, "bad_gateway"); });
  EXPECT_THROW(sync->sync_once(device), CloudError);
  EXPECT_EQ(bodies[1]["acks"], expected);
  sync->sync_once(device);
  EXPECT_EQ(bodies[2]["acks"], expected);
  EXPECT_TRUE(sync->pending_acks().empty());
  sync->sync_once(device);
  EXPECT_EQ(bodies[3]["acks"], Json::array());
}

TEST_F(SyncTest, NotLinkedSendsNothingAndEventsWaitForTheLink) {
  std::unique_ptr<CloudSync> sync;
  sync = make(nullptr, nullptr, nullptr, stop_after(3, sync));
  for (int i = 0; i < 250; ++i) {
    sync->enqueue("limit_reached");
    clock.sleep(1s);
  }
  sync->_run();
  EXPECT_TRUE(bodies.empty());
  EXPECT_EQ(waits, (std::vector<int>{60, 60, 60}));

  save_device(device);
  std::unique_ptr<CloudSync> linked;
  linked = make(nullptr, nullptr, nullptr, stop_after(2, linked));
  linked->_run();
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_EQ(bodies[0]["events"].size(), 200u);
  ASSERT_EQ(bodies[1]["events"].size(), 50u);
  // Oldest first across both exchanges.
  std::vector<std::string> times;
  for (const auto& b : bodies)
    for (const auto& e : b["events"]) times.push_back(e["occurred_at"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(std::set<std::string>(times.begin(), times.end()).size(), 250u);
}

TEST_F(SyncTest, FailuresBackOffUpToHalfAnHourAndASuccessResets) {
  save_device(device);
  auto cloud_down = []() -> Json { throw CloudError("HTTP 503: unavailable", 503, "unavailable"); };
  for (int i = 0; i < 7; ++i) steps.push_back(cloud_down);
  steps.push_back([] { return Json::object(); });
  steps.push_back([]() -> Json { throw std::runtime_error("the cloud service's reply is not JSON: <html>"); });
  steps.push_back([]() -> Json { throw CloudError("network error: Connection refused"); });
  std::unique_ptr<CloudSync> sync;
  sync = make(nullptr, nullptr, nullptr, stop_after(10, sync));
  sync->enqueue("night_block");
  sync->_run();
  EXPECT_EQ(waits, (std::vector<int>{60, 120, 240, 480, 960, 1800, 1800, 60, 60, 120}));
  EXPECT_EQ(log_count("Cloud sync failed (HTTP 503: unavailable); retrying in 60s"), 1);
  EXPECT_EQ(log_count("Cloud sync failed (HTTP 503: unavailable); retrying in 1800s"), 2);
  EXPECT_EQ(log_count("Cloud sync error (the cloud service's reply is not JSON: <html>); retrying in 60s"), 1);
  EXPECT_EQ(log_count("Cloud sync failed (network error: Connection refused); retrying in 120s"), 1);
  // The failed exchanges all carried the one event; the success dropped it.
  EXPECT_EQ(bodies[0]["events"].size(), 1u);
  EXPECT_EQ(bodies[7]["events"].size(), 1u);
  EXPECT_EQ(bodies[8]["events"].size(), 0u);
  EXPECT_TRUE(fs::exists(device_file_path()));
}

TEST_F(SyncTest, RevokedLinkDeletesTheDeviceAtOnceWithoutBackOff) {
  save_device(device);
  steps.push_back([]() -> Json { throw CloudError("HTTP 401: invalid_token", 401, "invalid_token"); });
  std::unique_ptr<CloudSync> sync;
  sync = make(nullptr, nullptr, nullptr, stop_after(2, sync));
  sync->enqueue("paused");
  sync->_run();
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(fs::exists(device_file_path()));
  EXPECT_EQ(waits, (std::vector<int>{60, 60}));  // idle, not backing off
  EXPECT_EQ(log_count("Cloud link revoked by the server; clearing the device token"), 1);
  EXPECT_EQ(log_->count_prefix("Cloud sync failed"), 0);
  EXPECT_EQ(event_kinds(*sync), (std::vector<std::string>{"paused"}));
}

TEST_F(SyncTest, StopEndsAHalfHourBackOffPromptly) {
  save_device(device);
  std::promise<void> long_wait;
  std::atomic<bool> signalled{false};
  std::unique_ptr<CloudSync> sync;
  CloudSyncOptions o = options();
  o.transport = [](const std::string&, const std::string&, const Json&, const std::optional<std::string>&) -> Json {
    throw CloudError("HTTP 500: oops", 500);
  };
  o.waiter = [&](std::chrono::seconds d) {
    if (d < std::chrono::seconds(BACKOFF_MAX_SEC)) return;  // the short steps pass at once
    if (!signalled.exchange(true)) long_wait.set_value();
    sync->_wait(d);
  };
  sync = std::make_unique<CloudSync>([this] { return status; }, nullptr, nullptr, nullptr, nullptr, o);
  sync->start();
  EXPECT_EQ(log_count("Cloud sync thread started"), 1);
  ASSERT_EQ(long_wait.get_future().wait_for(30s), std::future_status::ready);

  // The thread carries its name.
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (file_text(task.path() / "comm") == "cloud-sync\n") named = true;
  }
  EXPECT_TRUE(named);

  auto stopped = std::async(std::launch::async, [&] { sync->stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "stop() waited for the back-off";
  stopped.wait();
  sync.reset();
}

// --- unlock -----------------------------------------------------------------------------------

Json unlock(const std::string& nonce, bool pause, bool clear, Json id = 1) {
  return {{"id", id}, {"action", "unlock"}, {"nonce", nonce}, {"expires_at", 9999999999LL},
          {"payload", {{"pause", pause}, {"clear_password", clear}}}};
}

TEST_F(SyncTest, UnlockPausesClearsThePasswordAndRefusesAReplay) {
  set_password("owner-pw");
  test::write_text(config_file(), "{\"mode\": \"fullscreen\", \"paused\": false}");
  auto sync = make();
  EXPECT_EQ(sync->_apply(device, unlock("u-1", true, true)), "ok");
  EXPECT_TRUE(config::read_raw(config_file())["paused"].get<bool>());
  EXPECT_EQ(config::read_raw(config_file())["mode"], "fullscreen");
  EXPECT_FALSE(fs::exists(control::secret_file()));
  auto events = sync->outbox().take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "paused");
  EXPECT_EQ(events[0].detail, (Json{{"by", "remote unlock"}}));
  EXPECT_EQ(log_count("Remote unlock applied: paused, password cleared"), 1);

  struct Case {
    Json command;
    const char* result;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {unlock("u-1", true, true), "rejected: replayed nonce", nullptr},
      {unlock("u-2", false, true), "ok", "Remote unlock applied: password already unset"},
      {unlock("u-3", false, false), "ok", "Remote unlock applied: nothing"},
  };
  for (const auto& c : cases) {
    log_->clear();
    EXPECT_EQ(sync->_apply(device, c.command), c.result) << c.command.dump();
    if (c.log_line) {
      EXPECT_EQ(log_count(c.log_line), 1) << c.command.dump();
    } else {
      EXPECT_EQ(log_->count_prefix("Remote unlock applied"), 0);
    }
  }
  EXPECT_TRUE(sync->outbox().take_events().empty());
}

TEST_F(SyncTest, UnlockDisabledOnTheDeviceChangesNothing) {
  set_password("owner-pw");
  test::write_text(config_file(), "{\"paused\": false}");
  const std::string before = file_text(config_file());
  device["accept_remote_unlock"] = false;
  auto sync = make();
  EXPECT_EQ(sync->_apply(device, unlock("u-9", true, true)), "rejected: remote unlock disabled on this device");
  EXPECT_EQ(file_text(config_file()), before);
  EXPECT_TRUE(fs::exists(control::secret_file()));
  EXPECT_TRUE(sync->outbox().take_events().empty());
  // The nonce was not spent on the refusal: the same unlock is accepted once allowed.
  device["accept_remote_unlock"] = true;
  EXPECT_EQ(sync->_apply(device, unlock("u-9", false, false)), "ok");
}

// --- set_policy -------------------------------------------------------------------------------

TEST_F(SyncTest, SignedPolicyReplacesProfilesAppendsPatternsAndKeepsTheRest) {
  set_password("owner-pw");
  const std::string original =
      "{\n  \"mode\": \"fullscreen\",\n  \"note\": \"caf\xc3\xa9 \xe2\x98\x95\",\n"
      "  \"weekday\": {\"DAILY_LIMIT_HOURS\": 9, \"BLOCK_START\": \"23:00\", \"BLOCK_END\": \"06:00\", \"X\": 1},\n"
      "  \"DNS_BLOCKLIST\": [\"old.example\", \"*.Ads.Example\"],\n  \"ENFORCEMENT_STARTED\": true,\n"
      "  \"nested\": {\"list\": [1, 2.5, null]}\n}\n";
  test::write_text(config_file(), original);
  const Json before = json::parse(original);

  const Json payload = {{"weekday", profile(2)},
                        {"weekend", profile(4, "22:30", "08:00")},
                        {"DNS_BLOCKLIST_ADD", {" New.Example.COM", "ads.example", "*.Tracker.NET", "third.example.org"}},
                        {"ignored", "member"}};
  auto sync = make();
  EXPECT_EQ(sync->_apply(device, signed_policy("p-1", payload, now_unix() + 300)), "ok");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(log_count("Remote policy applied (signature verified)"), 1);

  const std::string text = file_text(config_file());
  const Json after = json::parse(text);
  EXPECT_EQ(keys_of(after), (std::vector<std::string>{"mode", "note", "weekday", "DNS_BLOCKLIST",
                                                      "ENFORCEMENT_STARTED", "nested", "weekend", "paused"}));
  EXPECT_EQ(after["weekday"], profile(2));  // replaced whole: the old "X" is gone
  EXPECT_EQ(after["weekend"], profile(4, "22:30", "08:00"));
  EXPECT_EQ(after["DNS_BLOCKLIST"],
            Json({"old.example", "*.Ads.Example", "new.example.com", "ads.example", "*.tracker.net", "third.example.org"}));
  EXPECT_EQ(after["paused"], false);
  for (const char* key : {"mode", "note", "ENFORCEMENT_STARTED", "nested"}) EXPECT_EQ(after[key], before[key]) << key;
  // Four-space layout, non-ASCII text as it is.
  EXPECT_NE(text.find("\n    \"note\": \"caf\xc3\xa9 \xe2\x98\x95\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"weekend\": {\n        \"DAILY_LIMIT_HOURS\": 4,"), std::string::npos) << text;
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::others_read, fs::perms::others_read);

  // The same signed command again: refused, and nothing is written.
  const std::string applied = file_text(config_file());
  EXPECT_EQ(sync->_apply(device, signed_policy("p-1", payload, now_unix() + 300)), "rejected: replayed nonce");
  EXPECT_EQ(file_text(config_file()), applied);
  EXPECT_EQ(reloads, 1);
}

TEST_F(SyncTest, PolicyWithoutAdditionsLeavesTheBlocklistAndCreatesAMissingFile) {
  set_password("owner-pw");
  auto sync = make();
  const Json payload = {{"weekday", profile(3)}, {"weekend", profile(5)}, {"DNS_BLOCKLIST_ADD", nullptr}};
  EXPECT_EQ(sync->_apply(device, signed_policy("p-2", payload, now_unix())), "ok");  // expiring this second
  EXPECT_EQ(json::parse(file_text(config_file())),
            (Json{{"weekday", profile(3)}, {"weekend", profile(5)}, {"paused", false}}));
}

TEST_F(SyncTest, PolicyChecksRefuseInOrder) {
  set_password("owner-pw");
  const std::string original = "{\"DNS_BLOCKLIST\": [\"a.example\"], \"paused\": true}";
  test::write_text(config_file(), original);
  const Json good = {{"weekday", profile(2)}, {"weekend", profile(2)}};
  Json over_caps = good;
  over_caps["weekend"]["DAILY_LIMIT_HOURS"] = 0;
  Json protected_add = good;
  protected_add["DNS_BLOCKLIST_ADD"] = {"ok.example", "ntp.org"};
  Json origin_add = good;
  origin_add["DNS_BLOCKLIST_ADD"] = {"cloud.example"};
  Json regex_add = good;
  regex_add["DNS_BLOCKLIST_ADD"] = {"re:.*"};
  const long long later = now_unix() + 600;

  struct Case {
    const char* what;
    Json command;
    std::string result;
    const char* log_line;  // exact line logged, or null for none
  };
  Json bad_mac = signed_policy("c-3", good, later);
  bad_mac["mac"] = std::string(64, '0');
  Json tampered = signed_policy("c-4", good, later);
  tampered["payload"]["weekday"]["DAILY_LIMIT_HOURS"] = 20;
  Json wrong_password = signed_policy("c-5", good, later, 1, "guess");
  Json malformed_expiry = signed_policy("c-6", good, later);
  malformed_expiry["expires_at"] = "soon";

  const std::vector<Case> cases = {
      {"expired a second ago", signed_policy("c-1", good, now_unix() - 1), "rejected: expired", nullptr},
      {"expired even with a wrong mac", [&] { Json c = bad_mac; c["expires_at"] = 5; return c; }(), "rejected: expired",
       nullptr},
      {"wrong mac", bad_mac, "rejected: bad signature", "Refusing a policy command with an invalid signature"},
      {"payload changed after signing", tampered, "rejected: bad signature",
       "Refusing a policy command with an invalid signature"},
      {"signed with another password", wrong_password, "rejected: bad signature",
       "Refusing a policy command with an invalid signature"},
      {"profile outside the caps", signed_policy("c-7", over_caps, later), "rejected: exceeds caps",
       "Refusing a signed policy that exceeds the built-in caps"},
      {"addition covering a time server", signed_policy("c-8", protected_add, later), "rejected: exceeds caps",
       "Refusing signed blocklist additions that exceed the built-in caps"},
      {"addition covering the cloud origin", signed_policy("c-9", origin_add, later), "rejected: exceeds caps",
       "Refusing signed blocklist additions that exceed the built-in caps"},
      {"expression from the network", signed_policy("c-10", regex_add, later), "rejected: exceeds caps",
       "Refusing signed blocklist additions that exceed the built-in caps"},
      {"malformed expiry", malformed_expiry, "error: ", "Command 1 failed: "},
  };
  auto sync = make();
  for (const auto& c : cases) {
    log_->clear();
    const std::string result = sync->_apply(device, c.command);
    EXPECT_TRUE(result.starts_with(c.result)) << c.what << ": " << result;
    if (c.log_line) {
      EXPECT_EQ(log_->count_prefix(c.log_line), 1) << c.what;
    } else {
      EXPECT_EQ(log_->count_prefix("Refusing"), 0) << c.what;
    }
    EXPECT_EQ(file_text(config_file()), original) << c.what;
  }
  EXPECT_EQ(reloads, 0);

  // A nonce spent on a command refused by the caps stays spent.
  Json fixed = good;
  EXPECT_EQ(sync->_apply(device, signed_policy("c-7", fixed, later)), "rejected: replayed nonce");
  // Without a password no policy verifies.
  fs::remove(control::secret_file());
  EXPECT_EQ(sync->_apply(device, bad_mac), "rejected: bad signature");
}

TEST_F(SyncTest, AFailedPolicyWriteIsAnErrorResult) {
  set_password("owner-pw");
  test::write_text(config_file(), "[1, 2]");
  auto sync = make();
  const std::string result =
      sync->_apply(device, signed_policy("w-1", {{"weekday", profile(2)}, {"weekend", profile(2)}}, now_unix() + 60, "w"));
  EXPECT_EQ(result, "error: config.json does not hold a JSON object");
  EXPECT_EQ(log_count("Command w failed: config.json does not hold a JSON object"), 1);
  EXPECT_EQ(file_text(config_file()), "[1, 2]");
  EXPECT_EQ(reloads, 0);
}

}  // namespace
}  // namespace hw::cloud
