// A machine really links to the server, end to end and on loopback: the installed `hourwarden
// service` in the service's end-to-end sandbox and the real `hourwarden-cloud serve` started as the
// README says, on SQLite (`--data`) and on PostgreSQL (`--database`). The machine's side is driven
// as the tray drives it (the pairing calls of src/cloud/, then `link_account` on the control
// port); the owner's side through the owner API with its cookie and CSRF token. The owner's
// commands are signed here, as the browser signs them, from what the machine published.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>

#include "backends.h"
#include "cloud/pairing.h"
#include "crypto/canonical.h"
#include "crypto/crypto.h"
#include "e2e/cloud_peer.h"
#include "integration/e2e_sandbox.h"
#include "support/free_port.h"

namespace hw::cloud_server::test {
namespace {

namespace sb = hw::test::sandbox;

const std::string OWNER_EMAIL = "parent@example.org";
const std::string OWNER_PASSWORD = "owner password long enough";
const std::string CONTROL_PASSWORD = "control pässwörd";

long long now_s() { return static_cast<long long>(std::time(nullptr)); }

// The owner's view of the machine: the device object.
Json device_of(const OwnerSession& owner, long long id) { return owner.json("devices/" + std::to_string(id))["device"]; }

Json command_state(const OwnerSession& owner, long long device, long long command) {
  // Held in a variable: a range-for over a member of a temporary would read freed memory.
  const Json commands = owner.json("devices/" + std::to_string(device) + "/commands?limit=200")["commands"];
  for (const auto& c : commands)
    if (c.value("id", 0LL) == command) return c;
  return nullptr;
}

// Waits until the command leaves the states in which the machine has not answered yet.
Json settled(const OwnerSession& owner, long long device, long long command) {
  Json last;
  wait_until(
      [&] {
        last = command_state(owner, device, command);
        std::string s = last.is_object() ? last.value("state", std::string()) : "";
        return s != "queued" && s != "delivered" && s != "held" && !s.empty();
      },
      60s);
  return last;
}

Json events_of(const OwnerSession& owner, long long device) {
  return owner.json("devices/" + std::to_string(device) + "/events?limit=200")["events"];
}

// client_event_id -> how often the owner sees it.
std::map<std::string, int> event_counts(const Json& events) {
  std::map<std::string, int> out;
  for (const auto& e : events) ++out[hw::json::to_text(e["client_event_id"])];
  return out;
}

int count_kind(const Json& events, const std::string& kind) {
  int n = 0;
  for (const auto& e : events) n += e.value("kind", std::string()) == kind;
  return n;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The owner's signed set_policy, as the page builds it: the key from the control password and the
// machine's published salt and iterations, the MAC over the pinned canonical form.
Json signed_policy(const Json& status, long long device, const std::string& password, const Json& payload) {
  auto salt = hw::crypto::from_hex(hw::json::to_text(status["control_salt"]));
  if (!salt) throw std::runtime_error("the machine published no usable salt: " + hw::json::dump(status));
  const int iterations = static_cast<int>(status.value("control_iterations", 0LL));
  const std::string nonce = hw::crypto::to_hex(hw::crypto::random_bytes(16));
  const long long expires_at = now_s() + 3600;
  auto key = hw::crypto::pbkdf2_sha256(password, *salt, iterations);
  return Json{{"action", "set_policy"},
              {"nonce", nonce},
              {"expires_at", expires_at},
              {"payload", payload},
              {"mac", hw::crypto::command_mac(key, device, "set_policy", nonce, expires_at, payload)}};
}

class MachineLink : public testing::TestWithParam<Backend> {};

TEST_P(MachineLink, PairsLinksReportsObeysSignedCommandsAndSurvivesOutagesAndRestarts) {
  TestDatabase db(GetParam());
  HW_REQUIRE_BACKEND(db);
  const bool sqlite = GetParam() == Backend::sqlite;
  const std::vector<std::string> storage = {sqlite ? "--data" : "--database", db.target()};
  hw::test::TempDir logs;

  // The owner's account: made with add-owner on SQLite (the README's first command), signed up
  // through the API on PostgreSQL.
  if (sqlite) ASSERT_EQ(run_cloud({"add-owner", "--data", db.target(), "--email", OWNER_EMAIL}, OWNER_PASSWORD + "\n"), 0);
  const auto port = static_cast<std::uint16_t>(hw::test::free_loopback_port());
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto server = serve(storage, port, origin, logs.path() / "server.out");
  OwnerSession owner(port, OWNER_EMAIL, OWNER_PASSWORD, /*signup=*/!sqlite);

  // The machine: the installed service, pointed at this server, its clock verified.
  sb::E2E machine;
  machine.env["HOURWARDEN_CLOUD_BASE_URL"] = origin;
  hw::test::write_text(machine.clock_ok, "");
  auto service = machine.start("service");
  ASSERT_TRUE(sb::until([&] { return sb::serving(machine.control_port); }, 60s)) << service->output();
  Json set = sb::control(machine.control_port,
                         Json{{"action", "set_password"}, {"payload", {{"new_password", CONTROL_PASSWORD}}}});
  ASSERT_TRUE(set.value("ok", false)) << hw::json::dump(set);

  // Pairing, as the tray's Cloud tab does it; the owner approves by the user code.
  Json pairing = hw::cloud::start_pairing("Study PC", "Linux", "1.0.0", origin);
  const std::string device_code = hw::json::to_text(pairing["device_code"]);
  const std::string user_code = hw::json::to_text(pairing["user_code"]);
  EXPECT_EQ(hw::json::to_text(pairing["verification_uri_complete"]), origin + "/pair?code=" + user_code);
  EXPECT_FALSE(hw::cloud::poll_pairing(device_code, origin).has_value()) << "collected before approval";
  Response looked = owner.get("pairings/" + user_code);
  ASSERT_EQ(looked.status, 200) << looked.body;
  EXPECT_EQ(hw::json::to_text(looked.json()["pairing"]["state"]), "pending");
  EXPECT_EQ(hw::json::to_text(looked.json()["pairing"]["name"]), "Study PC");
  Response approved = owner.post("pairings/" + user_code + "/approve", Json::object());
  ASSERT_EQ(approved.status, 200) << approved.body;
  std::optional<Json> token = hw::cloud::poll_pairing(device_code, origin);
  ASSERT_TRUE(token.has_value());
  const long long device = (*token)["device"].value("id", 0LL);
  ASSERT_EQ(device, approved.json()["device"].value("id", -1LL));
  // The device code is spent once collected.
  EXPECT_THROW(hw::cloud::poll_pairing(device_code, origin), std::exception);

  Json linked = sb::control(machine.control_port,
                            Json{{"action", "link_account"},
                                 {"password", CONTROL_PASSWORD},
                                 {"payload",
                                  {{"token", (*token)["token"]},
                                   {"base_url", origin},
                                   {"device_id", device},
                                   {"name", (*token)["device"]["name"]}}}});
  ASSERT_TRUE(linked.value("ok", false)) << hw::json::dump(linked);
  const Json reporter = linked["data"]["reporter_token"];

  // Status and usage arrive for the owner.
  ASSERT_TRUE(wait_until([&] { return !device_of(owner, device)["today"].is_null(); }, 60s)) << service->output();
  Json dev = device_of(owner, device);
  EXPECT_EQ(hw::json::to_text(dev["name"]), "Study PC");
  EXPECT_EQ(dev["status"].value("paused", true), false);
  EXPECT_TRUE(dev["status"].contains("control_salt")) << hw::json::dump(dev["status"]);
  const std::string today = hw::json::to_text(dev["today"]["date"]);
  Json devices = owner.json("devices")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].value("id", 0LL), device);
  Json days = owner.json("devices/" + std::to_string(device) + "/usage")["days"];
  ASSERT_FALSE(days.empty());
  EXPECT_EQ(hw::json::to_text(days.back()["date"]), today);
  EXPECT_TRUE(days.back().value("clock_verified", false));
  ASSERT_TRUE(wait_until([&] { return count_kind(events_of(owner, device), "agent_linked") == 1; }, 30s));

  // Signed policies: the one signed with the machine's control password is applied and
  // acknowledged "ok"; the one signed with another password is refused and changes nothing.
  auto policy = [](int weekday_hours, const std::string& add) {
    Json weekday = sb::profile();
    weekday["DAILY_LIMIT_HOURS"] = weekday_hours;
    return Json{{"weekday", weekday}, {"weekend", sb::profile()}, {"DNS_BLOCKLIST_ADD", {add}}};
  };
  struct PolicyCase {
    std::string password;
    int hours;
    std::string add;
    std::string state, result;
    int hours_after;
  };
  const std::vector<PolicyCase> cases = {
      {CONTROL_PASSWORD, 7, "games.example.com", "applied", "ok", 7},
      {"not the control password", 3, "forged.example.com", "rejected", "rejected: bad signature", 7},
  };
  for (const auto& c : cases) {
    Json cmd = signed_policy(dev["status"], device, c.password, policy(c.hours, c.add));
    Response queued = owner.post("devices/" + std::to_string(device) + "/commands", cmd);
    ASSERT_EQ(queued.status, 201) << queued.body;
    Json done = settled(owner, device, queued.json()["command"].value("id", 0LL));
    EXPECT_EQ(hw::json::to_text(done["state"]), c.state) << c.password << " " << hw::json::dump(done);
    EXPECT_EQ(hw::json::to_text(done["result"]), c.result) << c.password;
    Json cfg = hw::json::parse(sb::slurp(machine.inst.dir() / "config.json"));
    EXPECT_EQ(cfg["weekday"].value("DAILY_LIMIT_HOURS", -1), c.hours_after) << c.password;
    std::string blocklist = hw::json::dump(cfg["DNS_BLOCKLIST"]);
    EXPECT_NE(blocklist.find("games.example.com"), std::string::npos);
    EXPECT_EQ(blocklist.find("forged.example.com"), std::string::npos);
  }

  // An unlock pauses the machine, and the owner sees the pause.
  Response unlock = owner.post("devices/" + std::to_string(device) + "/commands",
                               Json{{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}});
  ASSERT_EQ(unlock.status, 201) << unlock.body;
  Json unlocked = settled(owner, device, unlock.json()["command"].value("id", 0LL));
  EXPECT_EQ(hw::json::to_text(unlocked["state"]), "applied") << hw::json::dump(unlocked);
  EXPECT_EQ(hw::json::to_text(unlocked["result"]), "ok");
  EXPECT_TRUE(hw::json::parse(sb::slurp(machine.inst.dir() / "config.json")).value("paused", false));
  EXPECT_TRUE(wait_until([&] { return device_of(owner, device)["status"].value("paused", false); }, 30s));
  EXPECT_TRUE(wait_until([&] { return count_kind(events_of(owner, device), "paused") >= 1; }, 30s));
  // The enforcement loop (one tick in five seconds) has seen the pause too, so that the resume
  // below is an event of its own.
  ASSERT_TRUE(service->logged("Enforcement paused: skipping", 30s)) << service->output();

  // The server stops mid-sync: the machine backs off (doubling its wait), keeps what it has to
  // send, and delivers it once the server is back, each event once.
  const size_t failures_before = occurrences(service->output(), "Cloud sync failed (");
  ASSERT_EQ(server->stop(SIGTERM), 0) << server->output();
  ASSERT_TRUE(wait_until([&] { return occurrences(service->output(), "Cloud sync failed (") > failures_before; }, 30s))
      << service->output();
  Json resumed = sb::control(machine.control_port, Json{{"action", "resume"}, {"password", CONTROL_PASSWORD}});
  ASSERT_TRUE(resumed.value("ok", false)) << hw::json::dump(resumed);
  Json reported = sb::control(
      machine.control_port,
      Json{{"action", "report_app_usage"},
           {"payload",
            {{"reporter_token", reporter},
             {"date", today},
             {"rows", Json::array({Json{{"app", "Offline Game"}, {"exe_path", "/opt/og/og"}, {"seconds", 900}}})}}}});
  ASSERT_TRUE(reported.value("ok", false)) << hw::json::dump(reported);
  // Down long enough for the loop's next tick to queue the resume while nothing can be sent.
  ASSERT_TRUE(wait_until([&] { return service->output().find("retrying in 8s") != std::string::npos; }, 60s))
      << service->output();
  const std::string during = service->output();
  for (const char* wait : {"retrying in 2s", "retrying in 4s"}) EXPECT_NE(during.find(wait), std::string::npos) << during;
  server = serve(storage, port, origin, logs.path() / "server.out");
  // The session lives in the storage: the owner is still signed in after the restart.
  ASSERT_TRUE(wait_until(
      [&] {
        Json apps = owner.json("devices/" + std::to_string(device) + "/apps?date=" + today)["apps"];
        return hw::json::dump(apps).find("Offline Game") != std::string::npos &&
               count_kind(events_of(owner, device), "resumed") >= 1;
      },
      60s))
      << hw::json::dump(owner.json("devices/" + std::to_string(device) + "/apps?date=" + today)) << "\n"
      << hw::json::dump(events_of(owner, device)) << "\n"
      << service->output() << server->output();
  EXPECT_FALSE(device_of(owner, device)["status"].value("paused", true));

  // The service restarts: nothing it sends again makes a second row.
  Json events_before = events_of(owner, device);
  for (const auto& [id, n] : event_counts(events_before)) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(count_kind(events_before, "resumed"), 1);
  EXPECT_EQ(count_kind(events_before, "agent_linked"), 1);
  service->signal(SIGTERM);
  ASSERT_NE(service->wait(30s), -1);
  const long long restarted_at = now_s();
  service = machine.start("service-again");
  ASSERT_TRUE(sb::until([&] { return sb::serving(machine.control_port); }, 60s)) << service->output();
  // Two syncs after the restart, at least.
  ASSERT_TRUE(wait_until([&] { return device_of(owner, device).value("last_seen_at", 0LL) >= restarted_at + 2; }, 60s));
  Json events_after = events_of(owner, device);
  for (const auto& [id, n] : event_counts(events_after)) EXPECT_EQ(n, 1) << id;
  for (const auto& [id, n] : event_counts(events_before)) EXPECT_EQ(event_counts(events_after)[id], 1) << id;
  EXPECT_EQ(count_kind(events_after, "agent_linked"), 1);
  std::set<std::string> dates;
  const Json days_after = owner.json("devices/" + std::to_string(device) + "/usage")["days"];
  for (const auto& d : days_after)
    EXPECT_TRUE(dates.insert(hw::json::to_text(d["date"])).second) << hw::json::dump(d);
  std::set<std::pair<std::string, std::string>> apps;
  const Json apps_after = owner.json("devices/" + std::to_string(device) + "/apps?date=" + today)["apps"];
  for (const auto& a : apps_after)
    EXPECT_TRUE(apps.insert({hw::json::to_text(a["app"]), hw::json::to_text(a["exe_path"])}).second)
        << hw::json::dump(a);
  EXPECT_TRUE(apps.count({"Offline Game", "/opt/og/og"}));
  EXPECT_EQ(owner.json("devices")["devices"].size(), 1u);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, MachineLink, testing::Values(Backend::sqlite, Backend::postgres), backend_name);

}  // namespace
}  // namespace hw::cloud_server::test
