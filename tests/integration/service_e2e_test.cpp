// `hourwarden service` end to end: the real binary from a temporary installation, fake-bin as its
// whole search path, a fake machine whose resolvers the stateful fakes keep, a real dnsmasq as
// the upstream and dig as the client, all on loopback. Only public surfaces are used: the control
// protocol, DNS, the files of the install directory and the fake machine's state.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e_sandbox.h"
#include "foundation/json_text.h"
#include "foundation/version.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using namespace std::chrono_literals;
using namespace sandbox;

TEST(ServiceE2E, FiltersFromTheStartThenRunsEverythingAndLeavesTheMachineAsItFoundIt) {
  E2E t;
  const auto before = t.machine.snapshot();

  // --- The clock is not verified yet: DNS filtering works; the control port is the service's
  // already, and says it is starting.
  auto svc = t.start("first");
  ASSERT_TRUE(svc->logged("Waiting NTP..", 30s)) << svc->output();
  ASSERT_TRUE(until([&] { return nxdomain(dig(t.dns_port, "www.blocked.example")); }, 10s)) << svc->output();
  EXPECT_TRUE(answered(dig(t.dns_port, "allowed.example"), "10.1.2.3"));
  EXPECT_EQ(t.machine.link_dns("enp6s0"), "127.0.0.1\n");
  EXPECT_EQ(control(t.control_port, Json{{"action", "status"}})["data"]["starting"], true);
  // A pending shutdown was cancelled first thing.
  EXPECT_THAT(t.inst.calls(), ::testing::Contains("shutdown -c"));
  std::this_thread::sleep_for(1500ms);  // a few more clock checks: still starting
  EXPECT_EQ(control(t.control_port, Json{{"action", "set_password"}, {"payload", {{"new_password", "x"}}}})["error"],
            "service is starting");
  EXPECT_FALSE(fs::exists(t.inst.dir() / "auth.json"));
  EXPECT_FALSE(fs::exists(t.inst.dir() / "usage_history.db"));

  // --- The clock is verified: every action is answered.
  write_text(t.clock_ok, "");
  ASSERT_TRUE(until([&] { return control(t.control_port, Json{{"action", "status"}})["data"]["starting"] == false; }, 20s))
      << svc->output();
  Json status = control(t.control_port, Json{{"action", "status"}});
  ASSERT_EQ(status["ok"], true) << status.dump();

  // --- The first password, then a saved blocklist.
  ASSERT_EQ(control(t.control_port, Json{{"action", "set_password"}, {"payload", {{"new_password", "s3cret"}}}})["ok"],
            true);
  EXPECT_TRUE(fs::exists(t.inst.dir() / "auth.json"));
  Json cfg{{"weekday", profile()}, {"weekend", profile()}, {"DNS_BLOCKLIST", {"blocked.example", "ADS.example"}}};
  Json saved = control(t.control_port, Json{{"action", "save_config"}, {"password", "s3cret"}, {"payload", {{"config", cfg}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_TRUE(svc->logged("Config reloaded via control server", 5s));
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "ads.example")));
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "blocked.example")));
  EXPECT_TRUE(answered(dig(t.dns_port, "allowed.example"), "10.1.2.3"));
  EXPECT_EQ(hw::json::parse(slurp(t.inst.dir() / "config.json"))["DNS_BLOCKLIST"],
            Json({"ads.example", "blocked.example"}));

  // --- The loop counts: the usage file holds 5 seconds a tick (it keeps ticking below, too).
  ASSERT_TRUE(until([&] { return usage_seconds(t.inst) >= 5; }, 15s)) << svc->output();

  // --- Linked to the fake cloud: a sync carries the status, the policy as written, the signing
  // parameters and the queued events.
  t.cloud.accept_token("device-token");
  Json linked = control(t.control_port, Json{{"action", "link_account"},
                                             {"password", "s3cret"},
                                             {"payload", {{"token", "device-token"}, {"device_id", 42},
                                                          {"base_url", t.cloud.base_url()}, {"name", "e2e"}}}});
  ASSERT_EQ(linked["ok"], true) << linked.dump();
  ASSERT_TRUE(t.cloud.wait_for_syncs(1, 20s)) << svc->output();
  const RecordedRequest first_sync = t.cloud.syncs().front();
  EXPECT_TRUE(first_sync.authorized);
  const Json& status_sent = first_sync.json["status"];
  EXPECT_EQ(status_sent["paused"], false);
  EXPECT_EQ(status_sent["ntp_state"], "synced");
  EXPECT_EQ(status_sent["agent_version"], APP_VERSION);
  const Json written = hw::json::parse(slurp(t.inst.dir() / "config.json"));
  EXPECT_EQ(status_sent["policy"], (Json{{"weekday", written["weekday"]}, {"weekend", written["weekend"]}, {"mode", "normal"},
                                {"DNS_BLOCKLIST", {"ads.example", "blocked.example"}}}));
  ASSERT_TRUE(status_sent["control_salt"].is_string()) << status_sent.dump();
  EXPECT_EQ(status_sent["control_iterations"], 1000);
  bool linked_event = false;
  for (const auto& e : first_sync.json["events"]) linked_event |= e["kind"] == "agent_linked";
  EXPECT_TRUE(linked_event) << first_sync.json["events"].dump();

  // --- A signed policy is applied and acknowledged "ok" with the next sync; its replay is refused.
  Json tighter = profile();
  tighter["DAILY_LIMIT_HOURS"] = 10;
  const long long expires = static_cast<long long>(std::time(nullptr)) + 600;
  const Json policy_cmd =
      sign_set_policy("s3cret", status_sent["control_salt"].get<std::string>(), status_sent["control_iterations"].get<int>(), 42,
                      "nonce-policy", expires,
                      Json{{"weekday", tighter}, {"weekend", tighter}, {"DNS_BLOCKLIST_ADD", {"tracker.example"}}}, 1);
  t.cloud.queue_sync_reply(Json{{"commands", {policy_cmd}}});
  ASSERT_TRUE(until([&] { return ack_of(t.cloud, 1) == "ok"; }, 20s)) << svc->output();
  const Json applied = hw::json::parse(slurp(t.inst.dir() / "config.json"));
  EXPECT_EQ(applied["weekday"]["DAILY_LIMIT_HOURS"], 10);
  EXPECT_EQ(applied["DNS_BLOCKLIST"], Json({"ads.example", "blocked.example", "tracker.example"}));
  EXPECT_TRUE(svc->logged("Remote policy applied (signature verified)", 1s));
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "tracker.example")));  // the reload reached the proxy
  Json replay = policy_cmd;
  replay["id"] = 2;
  t.cloud.queue_sync_reply(Json{{"commands", {replay}}});
  ASSERT_TRUE(until([&] { return !ack_of(t.cloud, 2).is_null(); }, 20s)) << svc->output();
  EXPECT_EQ(ack_of(t.cloud, 2), "rejected: replayed nonce");

  // --- A cloud that hangs past the HTTP time-out never holds up the enforcement loop.
  // (A sync body keeps the transfer's average speed up for a few seconds after it is sent, so the
  // client gives up some seconds after the time-out itself: the hold is well past both.)
  t.cloud.hold_replies(12s);
  const size_t before_hold = t.cloud.syncs().size();
  ASSERT_TRUE(until([&] { return t.cloud.syncs().size() > before_hold; }, 20s));  // a request is held
  const long long held_at = usage_seconds(t.inst);
  EXPECT_TRUE(until([&] { return usage_seconds(t.inst) >= held_at + 10; }, 15s))
      << "the loop stopped ticking while the cloud hung\n" << svc->output();
  EXPECT_TRUE(svc->logged("; retrying in ", 12s))
      << "syncs " << before_hold << " -> " << t.cloud.syncs().size() << "\n" << svc->output();  // the time-out, logged with its back-off
  t.cloud.hold_replies(0ms);

  // --- A remote unlock pauses the machine and clears the password.
  const Json unlock{{"id", 3},
                    {"action", "unlock"},
                    {"nonce", "nonce-unlock"},
                    {"expires_at", expires},
                    {"payload", {{"pause", true}, {"clear_password", true}}}};
  t.cloud.queue_sync_reply(Json{{"commands", {unlock}}});
  ASSERT_TRUE(until([&] { return ack_of(t.cloud, 3) == "ok"; }, 30s)) << svc->output();
  EXPECT_TRUE(svc->logged("Remote unlock applied: paused, password cleared", 1s));
  EXPECT_FALSE(fs::exists(t.inst.dir() / "auth.json"));
  EXPECT_EQ(hw::json::parse(slurp(t.inst.dir() / "config.json"))["paused"], true);
  // The next sync reports the pause, and a new first password is accepted again.
  ASSERT_TRUE(until([&] {
    for (const auto& r : t.cloud.syncs())
      for (const auto& e : r.json.value("events", Json::array()))
        if (e["kind"] == "paused" && e["detail"] == Json{{"by", "remote unlock"}}) return true;
    return false;
  }, 20s));
  EXPECT_EQ(control(t.control_port, Json{{"action", "set_password"}, {"payload", {{"new_password", "next"}}}})["ok"],
            true);

  // --- SIGKILL: no hook runs, the redirect stays behind with its record.
  svc->signal(SIGKILL);
  ASSERT_NE(svc->wait(10s), -1);
  EXPECT_EQ(t.machine.link_dns("enp6s0"), "127.0.0.1\n");
  EXPECT_TRUE(fs::exists(t.inst.dir() / "dns_state.json"));

  // --- A restart undoes the leftover redirect before arming again.
  auto again = t.start("second");
  ASSERT_TRUE(again->logged("System DNS restored", 20s)) << again->output();
  ASSERT_TRUE(again->logged("DNS enforcement armed (3 patterns)", 20s)) << again->output();
  EXPECT_LT(again->output().find("System DNS restored"), again->output().find("DNS enforcement armed"));
  ASSERT_TRUE(until([&] { return serving(t.control_port); }, 20s)) << again->output();
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "ads.example")));

  // --- SIGTERM: the proxy stops, the machine gets its resolvers back, the exit status is 0.
  again->signal(SIGTERM);
  int st = again->wait(20s);
  ASSERT_NE(st, -1) << again->output();
  ASSERT_TRUE(WIFEXITED(st)) << again->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(t.machine.snapshot(), before);
  EXPECT_FALSE(fs::exists(t.inst.dir() / "dns_state.json"));
  EXPECT_TRUE(udp_free(t.dns_port));
  EXPECT_FALSE(tcp_open(t.control_port));

  // Neither run met a data race (a ThreadSanitizer build reports on the service's output).
  for (auto* p : {svc.get(), again.get()}) EXPECT_EQ(p->output().find("ThreadSanitizer"), std::string::npos) << p->output();
  t.inst.check_tripwires();
}

}  // namespace
}  // namespace hw::test
