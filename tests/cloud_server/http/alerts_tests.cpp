// Alerts to the owner, through the built `hourwarden-cloud` with a test clock file: a machine's
// reports loosen its rules, leave its clock unverified, stop, or unlink, and the owner hears of
// it once, on a real SMTP sink and a real webhook receiver on loopback. Also the held restore of
// extra time: released when its time comes, cancelled when the machine's rules changed meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "../backends.h"
#include "alert_peers.h"
#include "http_client.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace hw::cloud_server::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t T0 = 1'900'000'000;  // the test clock's start (a Tuesday in 2030)

void set_clock(const std::filesystem::path& file, std::int64_t t) {
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp);
    out << t << "\n";
  }
  std::filesystem::rename(tmp, file);
}

// One `hourwarden-cloud serve` on a free loopback port, reading its time from `clock`.
class Cloud {
 public:
  // `database`: a PostgreSQL URL to serve from instead of the SQLite file in `data`.
  Cloud(const std::filesystem::path& data, const std::filesystem::path& clock, std::vector<std::string> extra,
        const std::string& database = "")
      : port_(static_cast<std::uint16_t>(hw::test::free_loopback_port())), log_(data / ("serve-" + std::to_string(port_) + ".log")) {
    std::filesystem::create_directories(data);
    std::vector<std::string> args = {"serve", database.empty() ? "--data" : "--database",
                                     database.empty() ? data.string() : database, "--listen", "127.0.0.1:" + std::to_string(port_),
                                     "--public-url", "http://127.0.0.1:" + std::to_string(port_),
                                     "--test-clock-file", clock.string(), "--log-file", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::freopen("/dev/null", "w", stdout);
      (void)f;
      std::vector<char*> argv;
      std::string bin = HW_CLOUD_SERVER_BINARY;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      try {
        if (send_request(port_, {"GET", "/healthz", "", {}}).status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("hourwarden-cloud did not start");
  }
  ~Cloud() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(25ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return hw::test::read_text(log_); }

  Response call(const std::string& method, const std::string& path, const Json& body = nullptr,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = method;
    r.path = path;
    if (!body.is_null()) {
      r.body = hw::json::dump(body);
      headers.emplace_back("Content-Type", "application/json");
    }
    r.headers = std::move(headers);
    return send_request(port_, r);
  }

 private:
  std::uint16_t port_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

struct Owner {
  std::string cookie, csrf;
};

Owner sign_up(Cloud& c, const std::string& email) {
  Response r = c.call("POST", "/api/v1/owner/signup", Json{{"email", email}, {"password", "correct horse battery"}});
  if (r.status != 201) throw std::runtime_error("sign-up: " + r.body);
  for (const auto& k : r.set_cookies)
    if (k.rfind("hw_session=", 0) == 0) return {k.substr(0, k.find(';')), r.json()["csrf_token"].get<std::string>()};
  throw std::runtime_error("no session cookie");
}

Response as_owner(Cloud& c, const Owner& o, const std::string& method, const std::string& path,
                  const Json& body = nullptr) {
  return c.call(method, path, body, {{"Cookie", o.cookie}, {"X-CSRF-Token", o.csrf}});
}

struct Machine {
  std::int64_t id = 0;
  std::string token;
};

Machine link(Cloud& c, const Owner& o, const std::string& name) {
  Json st = c.call("POST", "/api/v1/pairings", Json{{"name", name}, {"platform", "linux"}, {"agent_version", "1.0"}}).json();
  if (as_owner(c, o, "POST", "/api/v1/owner/pairings/" + st["user_code"].get<std::string>() + "/approve",
               Json::object())
          .status != 200)
    throw std::runtime_error("approve failed");
  Json tok = c.call("POST", "/api/v1/pairings/token", Json{{"device_code", st["device_code"]}}).json();
  return {tok["device"]["id"].get<std::int64_t>(), tok["token"].get<std::string>()};
}

Json sync(Cloud& c, const Machine& m, const Json& body) {
  Response r = c.call("POST", "/api/v1/sync", body, {{"Authorization", "Bearer " + m.token}});
  if (r.status != 200) throw std::runtime_error("sync: " + std::to_string(r.status) + " " + r.body);
  return r.json();
}

Json base_status() {
  return hw::json::parse(R"({
    "paused": false, "ntp_state": "synced", "agent_version": "1.0",
    "control_salt": "00112233445566778899aabbccddeeff", "control_iterations": 1000,
    "policy": {
      "weekday": {"DAILY_LIMIT_HOURS": 2, "BLOCK_START": "22:00", "BLOCK_END": "07:00", "POMODORO_START": 0},
      "weekend": {"DAILY_LIMIT_HOURS": 4, "BLOCK_START": "23:00", "BLOCK_END": "07:00", "POMODORO_START": 0},
      "mode": "normal",
      "DNS_BLOCKLIST": ["games.example", "video.example"]
    }})");
}

Json alerts_of(Cloud& c, const Owner& o, std::int64_t device) {
  Response r = as_owner(c, o, "GET", "/api/v1/owner/devices/" + std::to_string(device) + "/alerts");
  if (r.status != 200) throw std::runtime_error("alerts: " + r.body);
  return r.json()["alerts"];
}

// Extra time as the page sends it: a raise of today's limit to three hours, and the return to the
// machine's rules held until `midnight`. `signed_salt` empty: sent without one, as older pages did.
struct ExtraHour {
  Response raise;
  Response restore;
};
ExtraHour queue_extra_hour(Cloud& c, const Owner& o, std::int64_t device, const std::string& name,
                           std::int64_t raise_expires, std::int64_t midnight, const std::string& signed_salt = {}) {
  const Json base = base_status();
  const std::string commands = "/api/v1/owner/devices/" + std::to_string(device) + "/commands";
  Json raised = Json{{"weekday", base["policy"]["weekday"]}, {"weekend", base["policy"]["weekend"]}};
  raised["weekday"]["DAILY_LIMIT_HOURS"] = 3;
  Json raise = Json{{"action", "set_policy"}, {"nonce", "raise-" + name + "-0000000"}, {"expires_at", raise_expires},
                    {"payload", raised}, {"mac", std::string(64, 'b')}};
  if (!signed_salt.empty()) raise["signed_salt"] = signed_salt;
  ExtraHour out{as_owner(c, o, "POST", commands, raise), {}};
  if (out.raise.status != 201) return out;
  Json restore = Json{{"action", "set_policy"}, {"nonce", "restore-" + name + "-00000"},
                      {"expires_at", midnight + 86400}, {"not_before", midnight},
                      {"restore_of", out.raise.json()["command"]["id"]},
                      {"payload", Json{{"weekday", base["policy"]["weekday"]}, {"weekend", base["policy"]["weekend"]}}},
                      {"mac", std::string(64, 'c')}};
  if (!signed_salt.empty()) restore["signed_salt"] = signed_salt;
  out.restore = as_owner(c, o, "POST", commands, restore);
  return out;
}

std::vector<std::string> kinds(const Json& alerts) {
  std::vector<std::string> out;
  for (const Json& a : alerts) out.push_back(a["kind"].get<std::string>());
  return out;
}

// The webhook requests whose Title names this machine.
std::vector<Hook> hooks_for(WebhookReceiver& w, const std::string& name) {
  std::vector<Hook> out;
  for (const Hook& h : w.hooks())
    if (h.headers.count("title") && h.headers.at("title").find("\"" + name + "\"") != std::string::npos) out.push_back(h);
  return out;
}

class Alerts : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = dir_.path() / "clock";
    set_clock(clock_, T0);
  }
  std::unique_ptr<Cloud> start(const std::string& data = "data", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--smtp-url", smtp_.url(), "--smtp-from", "alerts@cloud.test", "--webhook-url",
                                     hooks_.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Cloud>(dir_.path() / data, clock_, args);
  }
  hw::test::TempDir dir_;
  std::filesystem::path clock_;
  SmtpSink smtp_;
  WebhookReceiver hooks_;
};

// --- loosening -----------------------------------------------------------------------------------

TEST_F(Alerts, EachLocalLooseningAlertsOnceAndTighteningNever) {
  auto cloud = start();
  Owner owner = sign_up(*cloud, "owner@example.test");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* what;  // the change the alert names; nullptr: no alert
  };
  const std::vector<Case> cases = {
      {"limit-up", [](Json& s) { s["policy"]["weekday"]["DAILY_LIMIT_HOURS"] = 5; }, "DAILY_LIMIT_HOURS"},
      {"weekend-limit-up", [](Json& s) { s["policy"]["weekend"]["DAILY_LIMIT_HOURS"] = 6; }, "DAILY_LIMIT_HOURS"},
      {"window-shorter", [](Json& s) { s["policy"]["weekday"]["BLOCK_START"] = "23:30"; }, "block_window"},
      {"window-gone", [](Json& s) { s["policy"]["weekend"].erase("BLOCK_START"); }, "block_window"},
      {"blocklist-removed", [](Json& s) { s["policy"]["DNS_BLOCKLIST"] = Json::array({"video.example"}); }, "DNS_BLOCKLIST"},
      {"paused", [](Json& s) { s["paused"] = true; }, "paused"},
      {"mode-laxer", [](Json& s) { s["policy"]["mode"] = "fullscreen"; }, "mode"},
      {"profile-removed", [](Json& s) { s["policy"].erase("weekend"); }, "profile_removed"},
      {"enforcement-stopped", [](Json& s) { s["enforcing"] = false; }, "enforcement_stopped"},
      {"limit-down", [](Json& s) { s["policy"]["weekday"]["DAILY_LIMIT_HOURS"] = 1; }, nullptr},
      {"window-longer", [](Json& s) { s["policy"]["weekday"]["BLOCK_START"] = "20:00"; }, nullptr},
      {"blocklist-added", [](Json& s) { s["policy"]["DNS_BLOCKLIST"].push_back("news.example"); }, nullptr},
      {"unchanged", [](Json&) {}, nullptr},
  };
  size_t expected_hooks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = link(*cloud, owner, c.name);
    Json before = base_status();
    before["enforcing"] = true;
    Json after = before;
    c.change(after);
    sync(*cloud, m, Json{{"status", before}});
    sync(*cloud, m, Json{{"status", after}});
    sync(*cloud, m, Json{{"status", after}});  // a resend of the same report is no new loosening
    const Json alerts = alerts_of(*cloud, owner, m.id);
    if (!c.what) {
      EXPECT_TRUE(alerts.empty()) << hw::json::dump(alerts);
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u) << hw::json::dump(alerts);
    EXPECT_EQ(alerts[0]["kind"], "policy_loosened");
    EXPECT_EQ(alerts[0]["device_id"], m.id);
    EXPECT_EQ(alerts[0]["created_at"], T0);
    EXPECT_EQ(alerts[0]["detail"]["changes"][0]["what"], c.what);
    ++expected_hooks;
  }
  // Every alert reached both channels, named by its machine and nothing more.
  hooks_.wait_for(expected_hooks);
  const auto mails = smtp_.wait_for(expected_hooks);
  EXPECT_EQ(hooks_.hooks().size(), expected_hooks);
  EXPECT_EQ(mails.size(), expected_hooks);
  ASSERT_EQ(hooks_for(hooks_, "limit-up").size(), 1u);
  const Hook h = hooks_for(hooks_, "limit-up")[0];
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/hourwarden");
  EXPECT_NE(h.body.find("daily limit (weekday) from 2 to 5 hours"), std::string::npos) << h.body;
  for (const Mail& m : mails) {
    ASSERT_EQ(m.to.size(), 1u);
    EXPECT_EQ(m.to[0], "<owner@example.test>");
    EXPECT_EQ(m.from, "<alerts@cloud.test>");
    EXPECT_NE(m.data.find("Subject: Hourwarden: rules loosened on the machine on \""), std::string::npos);
  }
  // The body of an alert never reaches the server's log.
  EXPECT_EQ(cloud->log().find("from 2 to 5 hours"), std::string::npos);
}

TEST_F(Alerts, TheOwnersOwnSignedPolicyAndUnlockAreNoLoosening) {
  auto cloud = start();
  Owner owner = sign_up(*cloud, "owner@example.test");
  Machine m = link(*cloud, owner, "desk");
  const Json before = base_status();
  sync(*cloud, m, Json{{"status", before}});
  // "One more hour today": the owner's page signs a raised weekday limit.
  Json raised = before["policy"];
  raised["weekday"]["DAILY_LIMIT_HOURS"] = 3;
  Json payload = Json{{"weekday", raised["weekday"]}, {"weekend", raised["weekend"]}};
  Response q = as_owner(*cloud, owner, "POST", "/api/v1/owner/devices/" + std::to_string(m.id) + "/commands",
                        Json{{"action", "set_policy"}, {"nonce", "nonce-extra-hour-0001"}, {"expires_at", T0 + 3600},
                             {"payload", payload}, {"mac", std::string(64, 'a')}});
  ASSERT_EQ(q.status, 201) << q.body;
  const std::int64_t cid = q.json()["command"]["id"].get<std::int64_t>();
  Response u = as_owner(*cloud, owner, "POST", "/api/v1/owner/devices/" + std::to_string(m.id) + "/commands",
                        Json{{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}});
  ASSERT_EQ(u.status, 201) << u.body;
  const std::int64_t uid = u.json()["command"]["id"].get<std::int64_t>();
  Json delivered = sync(*cloud, m, Json{{"status", before}});
  ASSERT_EQ(delivered["commands"].size(), 2u);
  // The machine applies both and reports the raised limit and the pause with its acks.
  Json after = before;
  after["policy"]["weekday"]["DAILY_LIMIT_HOURS"] = 3;
  after["paused"] = true;
  sync(*cloud, m, Json{{"status", after}, {"acks", Json::array({{{"id", cid}, {"result", "ok"}}, {{"id", uid}, {"result", "ok"}}})}});
  EXPECT_TRUE(alerts_of(*cloud, owner, m.id).empty());
  // A further local raise on top of the owner's is the machine's own doing again.
  Json more = after;
  more["policy"]["weekday"]["DAILY_LIMIT_HOURS"] = 8;
  set_clock(clock_, T0 + 60);
  sync(*cloud, m, Json{{"status", more}});
  const Json alerts = alerts_of(*cloud, owner, m.id);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["detail"]["changes"][0]["to"], 8);
  EXPECT_EQ(alerts[0]["detail"]["changes"].size(), 1u);  // the owner's pause is not named
}

// --- clock, silence, unlinking ---------------------------------------------------------------------

TEST_F(Alerts, AnUnverifiedClockAlertsAfterFiveMinutesOncePerSpell) {
  auto cloud = start();
  Owner owner = sign_up(*cloud, "owner@example.test");
  Machine m = link(*cloud, owner, "desk");
  Json unsynced = base_status();
  unsynced["ntp_state"] = "unsynchronized";
  struct Step {
    std::int64_t at;
    const char* ntp;
    size_t alerts;
  };
  const std::vector<Step> steps = {{0, "unsynchronized", 0},   {120, "unsynchronized", 0}, {299, "unsynchronized", 0},
                                   {300, "unsynchronized", 1}, {900, "unsynchronized", 1}, {960, "synced", 1},
                                   {1020, "unsynchronized", 1}, {1400, "unsynchronized", 2}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    set_clock(clock_, T0 + s.at);
    Json status = base_status();
    status["ntp_state"] = s.ntp;
    sync(*cloud, m, Json{{"status", status}});
    EXPECT_EQ(alerts_of(*cloud, owner, m.id).size(), s.alerts);
  }
  const Json alerts = alerts_of(*cloud, owner, m.id);
  EXPECT_EQ(kinds(alerts), (std::vector<std::string>{"clock_unverified", "clock_unverified"}));
  EXPECT_EQ(alerts[1]["detail"]["since"], T0);
  EXPECT_EQ(alerts[0]["detail"]["since"], T0 + 1020);
}

TEST_F(Alerts, ASilentMachineAlertsOnceAfterTheSetTime) {
  auto cloud = start("data", {"--silent-after", "600"});
  Owner owner = sign_up(*cloud, "owner@example.test");
  Machine quiet = link(*cloud, owner, "quiet");
  Machine chatty = link(*cloud, owner, "chatty");
  Machine never = link(*cloud, owner, "never-synced");
  sync(*cloud, quiet, Json{{"status", base_status()}});
  sync(*cloud, chatty, Json{{"status", base_status()}});
  set_clock(clock_, T0 + 590);
  sync(*cloud, chatty, Json{{"status", base_status()}});
  std::this_thread::sleep_for(2500ms);  // a few rounds of the worker: nobody is silent yet
  EXPECT_TRUE(alerts_of(*cloud, owner, quiet.id).empty());
  set_clock(clock_, T0 + 700);
  const auto hooks = hooks_.wait_for(1);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_NE(hooks[0].headers.at("title").find("silent on \"quiet\""), std::string::npos);
  set_clock(clock_, T0 + 2000);  // later checks find the same silence: no second alert
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(kinds(alerts_of(*cloud, owner, quiet.id)), std::vector<std::string>{"silent"});
  EXPECT_EQ(kinds(alerts_of(*cloud, owner, chatty.id)), std::vector<std::string>{"silent"});  // since T0 + 590
  EXPECT_TRUE(alerts_of(*cloud, owner, never.id).empty());
  // It reports again, then falls silent again: a new alert.
  sync(*cloud, quiet, Json{{"status", base_status()}});
  set_clock(clock_, T0 + 3000);
  for (int i = 0; i < 100 && alerts_of(*cloud, owner, quiet.id).size() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(alerts_of(*cloud, owner, quiet.id).size(), 2u);
}

TEST_F(Alerts, UnlinkingByTheMachineOrTheOwnerAlertsOnceEach) {
  auto cloud = start();
  Owner owner = sign_up(*cloud, "owner@example.test");
  Machine m = link(*cloud, owner, "desk");
  Machine gone = link(*cloud, owner, "removed");
  const Json event = {{"client_event_id", "ev-17"}, {"kind", "agent_unlinked"}, {"occurred_at", "2030-03-17T10:00:00Z"}};
  sync(*cloud, m, Json{{"status", base_status()}, {"events", Json::array({event})}});
  sync(*cloud, m, Json{{"events", Json::array({event})}});  // the outbox resends it
  Json alerts = alerts_of(*cloud, owner, m.id);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["kind"], "unlinked");
  EXPECT_EQ(alerts[0]["detail"]["by"], "machine");
  ASSERT_EQ(as_owner(*cloud, owner, "DELETE", "/api/v1/owner/devices/" + std::to_string(gone.id)).status, 204);
  alerts = alerts_of(*cloud, owner, gone.id);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["detail"]["by"], "owner");
  // The owner's list holds both, newest first; another owner sees neither.
  Response all = as_owner(*cloud, owner, "GET", "/api/v1/owner/alerts");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.json()["alerts"].size(), 2u);
  EXPECT_EQ(all.json()["alerts"][0]["device_id"], gone.id);
  Owner other = sign_up(*cloud, "other@example.test");
  EXPECT_TRUE(as_owner(*cloud, other, "GET", "/api/v1/owner/alerts").json()["alerts"].empty());
  EXPECT_EQ(as_owner(*cloud, other, "GET", "/api/v1/owner/devices/" + std::to_string(m.id) + "/alerts").status, 404);
  EXPECT_EQ(smtp_.wait_for(2).size(), 2u);
}

// --- delivery ----------------------------------------------------------------------------------------

TEST(AlertDelivery, RetriedWhileTheSinkIsDownThenDeliveredOnce) {
  hw::test::TempDir dir;
  const auto clock = dir.path() / "clock";
  set_clock(clock, T0);
  SmtpSink smtp(/*listening=*/false);
  WebhookReceiver hooks(/*listening=*/false);
  Cloud cloud(dir.path() / "data", clock,
              {"--smtp-url", smtp.url(), "--smtp-from", "alerts@cloud.test", "--webhook-url", hooks.url()});
  Owner owner = sign_up(cloud, "owner@example.test");
  Machine m = link(cloud, owner, "desk");
  Json loose = base_status();
  sync(cloud, m, Json{{"status", loose}});
  loose["paused"] = true;
  sync(cloud, m, Json{{"status", loose}});
  // Both peers refuse; the worker logs each failed try and waits before the next.
  for (int i = 0; i < 100 && cloud.log().find("webhook delivery failed (attempt 1 of") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(cloud.log().find("e-mail delivery failed (attempt 1 of 8)"), std::string::npos) << cloud.log();
  EXPECT_NE(cloud.log().find("webhook delivery failed (attempt 1 of 8)"), std::string::npos);
  smtp.open();
  hooks.open();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(smtp.mails().empty());  // not before its retry time (5 s on the server's clock)
  set_clock(clock, T0 + 5);
  EXPECT_EQ(smtp.wait_for(1).size(), 1u);
  EXPECT_EQ(hooks.wait_for(1).size(), 1u);
  set_clock(clock, T0 + 600);
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(smtp.mails().size(), 1u);
  EXPECT_EQ(hooks.hooks().size(), 1u);
  EXPECT_NE(smtp.mails()[0].data.find("- enforcement paused"), std::string::npos);
}

class TwoInstances : public ::testing::TestWithParam<Backend> {};

TEST_P(TwoInstances, DeliverEachAlertOnce) {
  TestDatabase db(GetParam());
  if (!db.available()) GTEST_SKIP() << db.skip_reason();
  const std::string database = GetParam() == Backend::postgres ? db.target() : "";
  hw::test::TempDir dir;
  const auto clock = dir.path() / "clock";
  set_clock(clock, T0);
  SmtpSink smtp(true, 400ms);  // slow: each instance's worker is still sending when the other looks
  WebhookReceiver hooks;
  const std::vector<std::string> args = {"--smtp-url", smtp.url(), "--smtp-from", "alerts@cloud.test",
                                         "--webhook-url", hooks.url(), "--silent-after", "600"};
  Cloud a(dir.path() / "data", clock, args, database);
  Cloud b(dir.path() / "data", clock, args, database);
  Owner owner = sign_up(a, "owner@example.test");
  const int machines = 6;
  for (int i = 0; i < machines; ++i) {
    Machine m = link(i % 2 ? a : b, owner, "m" + std::to_string(i));
    sync(i % 2 ? b : a, m, Json{{"status", base_status()}});
  }
  // All fall silent at once; both instances look, and both deliver.
  set_clock(clock, T0 + 3600);
  hooks.wait_for(machines);
  smtp.wait_for(machines);
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(hooks.hooks().size(), static_cast<size_t>(machines));
  EXPECT_EQ(smtp.mails().size(), static_cast<size_t>(machines));
  Response all = a.call("GET", "/api/v1/owner/alerts", nullptr, {{"Cookie", owner.cookie}});
  EXPECT_EQ(all.json()["alerts"].size(), static_cast<size_t>(machines));
}

INSTANTIATE_TEST_SUITE_P(AlertDelivery, TwoInstances, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const auto& info) { return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL"; });

// --- the held restore of extra time ------------------------------------------------------------------

TEST_F(Alerts, AHeldRestoreIsReleasedAtItsTimeOrCancelledWhenTheMachineChangedItsRules) {
  auto cloud = start();
  Owner owner = sign_up(*cloud, "owner@example.test");
  struct Case {
    const char* name;
    int reported_limit;  // what the machine reports after applying the raise
    const char* state_at_midnight;
  };
  const std::vector<Case> cases = {{"kept", 3, "delivered"}, {"changed-locally", 9, "cancelled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_clock(clock_, T0);
    Machine m = link(*cloud, owner, c.name);
    const Json base = base_status();
    sync(*cloud, m, Json{{"status", base}});
    const std::string commands = "/api/v1/owner/devices/" + std::to_string(m.id) + "/commands";
    const std::int64_t midnight = T0 + 7200;
    const ExtraHour extra = queue_extra_hour(*cloud, owner, m.id, c.name, T0 + 3600, midnight);
    ASSERT_EQ(extra.raise.status, 201) << extra.raise.body;
    ASSERT_EQ(extra.restore.status, 201) << extra.restore.body;
    const std::int64_t raise_id = extra.raise.json()["command"]["id"].get<std::int64_t>();
    const std::int64_t restore_id = extra.restore.json()["command"]["id"].get<std::int64_t>();
    EXPECT_EQ(extra.restore.json()["command"]["state"], "held");
    // The raise goes out alone; the restore waits.
    Json got = sync(*cloud, m, Json{{"status", base}});
    ASSERT_EQ(got["commands"].size(), 1u);
    EXPECT_EQ(got["commands"][0]["id"], raise_id);
    Json applied = base;
    applied["policy"]["weekday"]["DAILY_LIMIT_HOURS"] = c.reported_limit;
    set_clock(clock_, T0 + 60);
    got = sync(*cloud, m, Json{{"status", applied}, {"acks", Json::array({{{"id", raise_id}, {"result", "ok"}}})}});
    EXPECT_TRUE(got["commands"].empty());
    set_clock(clock_, midnight - 1);
    EXPECT_TRUE(sync(*cloud, m, Json{{"status", applied}})["commands"].empty());
    set_clock(clock_, midnight);
    got = sync(*cloud, m, Json{{"status", applied}});
    Json listed = as_owner(*cloud, owner, "GET", commands).json()["commands"];
    Json restore_row;
    for (const Json& x : listed)
      if (x["id"] == restore_id) restore_row = x;
    EXPECT_EQ(restore_row["state"], c.state_at_midnight);
    if (std::string(c.state_at_midnight) == "delivered") {
      ASSERT_EQ(got["commands"].size(), 1u);
      EXPECT_EQ(got["commands"][0]["id"], restore_id);
      EXPECT_EQ(got["commands"][0]["mac"], std::string(64, 'c'));
    } else {
      EXPECT_TRUE(got["commands"].empty());
      EXPECT_EQ(restore_row["note"], "policy changed on the machine");
    }
  }
}

// The machine's password changes (or an unlock clears it) while the restore of extra time waits:
// every client of the owner sees the restore marked stale from what the server stored, the owner
// hears once that the extra time will stay, and a restore signed again with the new salt is fine.
TEST_F(Alerts, AStaleRestoreIsMarkedForEveryClientAndAlertsOnce) {
  auto cloud = start();
  Owner owner = sign_up(*cloud, "owner@example.test");
  const std::string old_salt = "00112233445566778899aabbccddeeff";
  const std::string new_salt = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  struct Case {
    const char* name;
    Json reported_salt;  // null: the machine reports no password
    const char* password;
  };
  const std::vector<Case> cases = {{"changed", new_salt, "changed"}, {"cleared", nullptr, "cleared"}};
  size_t hooks_so_far = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_clock(clock_, T0);
    Machine m = link(*cloud, owner, c.name);
    const Json base = base_status();
    sync(*cloud, m, Json{{"status", base}});
    const std::string commands = "/api/v1/owner/devices/" + std::to_string(m.id) + "/commands";
    const std::int64_t midnight = T0 + 7200;
    const ExtraHour extra = queue_extra_hour(*cloud, owner, m.id, c.name, midnight, midnight, old_salt);
    Json raised = Json{{"weekday", base["policy"]["weekday"]}, {"weekend", base["policy"]["weekend"]}};
    raised["weekday"]["DAILY_LIMIT_HOURS"] = 3;
    const Json restore = Json{{"weekday", base["policy"]["weekday"]}, {"weekend", base["policy"]["weekend"]}};
    ASSERT_EQ(extra.raise.status, 201) << extra.raise.body;
    ASSERT_EQ(extra.restore.status, 201) << extra.restore.body;
    const std::int64_t raise_id = extra.raise.json()["command"]["id"].get<std::int64_t>();
    const Json queued = extra.restore.json()["command"];
    EXPECT_EQ(queued["signed_salt"], old_salt);
    EXPECT_EQ(queued["stale"], false);
    const std::int64_t restore_id = queued["id"].get<std::int64_t>();
    // A salt of the wrong shape is refused.
    Response bad = as_owner(*cloud, owner, "POST", commands,
                            Json{{"action", "set_policy"}, {"nonce", std::string("bad-salt-") + c.name + "-00000"},
                                 {"expires_at", midnight}, {"payload", raised}, {"mac", std::string(64, 'b')},
                                 {"signed_salt", "not hex"}});
    EXPECT_EQ(bad.status, 400) << bad.body;
    // The raise is applied; then the password is changed on the machine.
    Json got = sync(*cloud, m, Json{{"status", base}});
    ASSERT_EQ(got["commands"].size(), 1u);
    Json applied = base;
    applied["policy"]["weekday"]["DAILY_LIMIT_HOURS"] = 3;
    set_clock(clock_, T0 + 60);
    sync(*cloud, m, Json{{"status", applied}, {"acks", Json::array({{{"id", raise_id}, {"result", "ok"}}})}});
    EXPECT_TRUE(alerts_of(*cloud, owner, m.id).empty());
    Json repassworded = applied;
    if (c.reported_salt.is_null()) {
      repassworded.erase("control_salt");
      repassworded.erase("control_iterations");
    } else {
      repassworded["control_salt"] = c.reported_salt;
    }
    set_clock(clock_, T0 + 120);
    sync(*cloud, m, Json{{"status", repassworded}});
    sync(*cloud, m, Json{{"status", repassworded}});  // the next report finds the same: no second alert
    // Another session of the owner (another browser) reads the mark from the server.
    Owner other_browser = owner;
    Response login = cloud->call("POST", "/api/v1/owner/login",
                                 Json{{"email", "owner@example.test"}, {"password", "correct horse battery"}});
    ASSERT_EQ(login.status, 200) << login.body;
    for (const auto& k : login.set_cookies)
      if (k.rfind("hw_session=", 0) == 0) other_browser.cookie = k.substr(0, k.find(';'));
    ASSERT_NE(other_browser.cookie, owner.cookie);
    Json listed = as_owner(*cloud, other_browser, "GET", commands).json()["commands"];
    std::map<std::int64_t, Json> by_id;
    for (const Json& x : listed) by_id[x["id"].get<std::int64_t>()] = x;
    EXPECT_EQ(by_id[restore_id]["state"], "held");
    EXPECT_EQ(by_id[restore_id]["stale"], true);
    EXPECT_EQ(by_id[raise_id]["stale"], false);  // applied before the change: nothing waits
    const Json alerts = alerts_of(*cloud, owner, m.id);
    ASSERT_EQ(alerts.size(), 1u) << hw::json::dump(alerts);
    EXPECT_EQ(alerts[0]["kind"], "restore_stale");
    EXPECT_EQ(alerts[0]["detail"]["command_id"], restore_id);
    EXPECT_EQ(alerts[0]["detail"]["restore_of"], raise_id);
    EXPECT_EQ(alerts[0]["detail"]["not_before"], midnight);
    EXPECT_EQ(alerts[0]["detail"]["password"], c.password);
    hooks_.wait_for(++hooks_so_far);
    ASSERT_EQ(hooks_for(hooks_, c.name).size(), 1u);
    const Hook h = hooks_for(hooks_, c.name)[0];
    EXPECT_NE(h.headers.at("title").find("extra time will stay"), std::string::npos) << h.headers.at("title");
    EXPECT_NE(h.body.find(std::string("was ") + c.password + " after you gave extra time"), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("until you sign the return again"), std::string::npos) << h.body;
    // Signed again with the machine's salt now: the new restore is not stale, and nothing more is said.
    if (!c.reported_salt.is_null()) {
      Response again = as_owner(*cloud, owner, "POST", commands,
                                Json{{"action", "set_policy"}, {"nonce", std::string("again-") + c.name + "-0000000"},
                                     {"expires_at", midnight + 86400}, {"not_before", midnight}, {"restore_of", raise_id},
                                     {"payload", restore}, {"mac", std::string(64, 'd')}, {"signed_salt", new_salt}});
      ASSERT_EQ(again.status, 201) << again.body;
      EXPECT_EQ(again.json()["command"]["stale"], false);
      ASSERT_EQ(as_owner(*cloud, owner, "POST", commands + "/" + std::to_string(restore_id) + "/cancel").status, 200);
      sync(*cloud, m, Json{{"status", repassworded}});
      EXPECT_EQ(alerts_of(*cloud, owner, m.id).size(), 1u);
    }
  }
  std::this_thread::sleep_for(1500ms);  // a few worker rounds: no late second delivery
  EXPECT_EQ(hooks_.hooks().size(), hooks_so_far);
}

TEST(TestClock, RefusedUnlessTheServerListensOnLoopback) {
  hw::test::TempDir dir;
  const std::string cmd = std::string(HW_CLOUD_SERVER_BINARY) + " serve --data " + (dir.path() / "d").string() +
                          " --public-url http://example.test --listen 0.0.0.0:0 --test-clock-file " +
                          (dir.path() / "clock").string() + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace hw::cloud_server::test
