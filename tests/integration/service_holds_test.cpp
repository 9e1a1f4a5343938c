// The installed service holds against what another local program can send it and against files
// a person edits by hand: a request nested tens of thousands of levels deep, a signed policy with
// a limit that would wrap, a pause over a config.json that no longer parses, a flood of refused
// reports, a profile that is not an object, and an end by a crash. The attacker runs as another
// account (`setpriv --reuid=nobody`) where that matters. Same sandbox as the end-to-end test.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_sandbox.h"
#include "foundation/json_text.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using namespace std::chrono_literals;
using namespace sandbox;

const std::string kBadRequest = "{\"ok\": false, \"error\": \"bad request\"}";

std::string nested(int n, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += "0";
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Files another account can read: a temporary folder of its own, open to all.
struct SharedDir {
  TempDir dir;
  SharedDir() { fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec); }
  fs::path put(const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    write_text(p, text);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return p;
  }
};

// Runs a bash script as nobody (bash's /dev/tcp as the client: no helper of ours runs as the
// attacker). $1 is the control port, $2 the request file, $3 a repeat count.
proc::RunResult as_nobody(const std::string& script, int port, const fs::path& request, long repeat = 1,
                          std::chrono::seconds limit = 60s) {
  proc::RunOptions o;
  o.timeout = limit;
  return proc::system_runner().run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/bash",
                                    "-c", script, "attacker", std::to_string(port), request.string(), std::to_string(repeat)},
                                   o);
}

// One request line from the file, and the reply line.
const char* kSendOnce = R"(exec 3<>/dev/tcp/127.0.0.1/$1 || exit 2
cat "$2" >&3
IFS= read -r -t 30 reply <&3
printf '%s\n' "$reply")";

// The same request $3 times, one connection each, as fast as bash goes (no process per request).
const char* kFlood = R"(line=$(cat "$2")
for ((i = 0; i < $3; i++)); do
  exec 3<>/dev/tcp/127.0.0.1/$1 || continue
  printf '%s\n' "$line" >&3
  IFS= read -r -t 10 reply <&3
  exec 3<&-
done
printf '%s\n' "$reply")";

bool alive(ServiceProcess& svc) { return svc.wait(0ms) == -1; }

// A sandbox whose clock is verified from the start, so that the control port opens at once.
struct Holds : E2E {
  Holds() { write_text(clock_ok, ""); }
  std::unique_ptr<ServiceProcess> start_ready(const std::string& name) {
    auto svc = start(name);
    if (!until([&] { return serving(control_port); }, 40s)) ADD_FAILURE() << "the service did not finish starting\n" << svc->output();
    return svc;
  }
  void set_password() {
    EXPECT_EQ(control(control_port, Json{{"action", "set_password"}, {"payload", {{"new_password", "s3cret"}}}})["ok"],
              true);
  }
};

TEST(ServiceHolds, ADeepRequestFromAnotherAccountGetsBadRequestAndTheServiceGoesOnFiltering) {
  Holds t;
  auto svc = t.start_ready("deep");
  t.set_password();
  ASSERT_TRUE(nxdomain(dig(t.dns_port, "blocked.example"))) << svc->output();
  const std::string config_before = slurp(t.inst.dir() / "config.json");

  SharedDir shared;
  const std::string list = nested(60000, "[", "]");
  const std::string objects = nested(30000, "{\"a\": ", "}");
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"dns_stats", R"({"action": "dns_stats", "password": "", "payload": {"date": )" + list + "}}"},
      {"pause", R"({"action": "pause", "password": "guess", "payload": {"a": )" + objects + "}}"},
      {"report_app_usage", R"({"action": "report_app_usage", "payload": {"rows": )" + list + "}}"},
      {"the whole line", list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = as_nobody(kSendOnce, t.control_port, shared.put(c.name, c.line + "\n"));
    EXPECT_EQ(r.out, kBadRequest + "\n") << r.err;
    ASSERT_TRUE(alive(*svc)) << svc->output();
  }
  // Still serving, still filtering, nothing changed.
  EXPECT_EQ(control(t.control_port, Json{{"action", "status"}})["ok"], true);
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "blocked.example")));
  EXPECT_TRUE(answered(dig(t.dns_port, "allowed.example"), "10.1.2.3"));
  EXPECT_EQ(t.machine.link_dns("enp6s0"), "127.0.0.1\n");
  EXPECT_EQ(slurp(t.inst.dir() / "config.json"), config_before);
  t.inst.check_tripwires();
}

TEST(ServiceHolds, AServiceKilledBySegvIsUndoneByTheNextStartBeforeItArmsAgain) {
  Holds t;
  const auto before = t.machine.snapshot();
  auto svc = t.start_ready("crashed");
  ASSERT_TRUE(svc->logged("DNS enforcement armed", 20s)) << svc->output();
  ASSERT_EQ(t.machine.link_dns("enp6s0"), "127.0.0.1\n");

  // A crash: no exit hook runs, the redirect and its record stay behind.
  svc->signal(SIGSEGV);
  const int st = svc->wait(20s);
  ASSERT_NE(st, -1);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_EQ(t.machine.link_dns("enp6s0"), "127.0.0.1\n");
  EXPECT_TRUE(fs::exists(t.inst.dir() / "dns_state.json"));

  // What the unit's restart does: the next start puts the machine's resolvers back first.
  auto next = t.start("restarted");
  ASSERT_TRUE(next->logged("DNS enforcement armed", 30s)) << next->output();
  const std::string out = next->output();
  ASSERT_NE(out.find("System DNS restored"), std::string::npos) << out;
  EXPECT_LT(out.find("System DNS restored"), out.find("DNS enforcement armed"));
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "blocked.example")));
  next->signal(SIGTERM);
  ASSERT_NE(next->wait(20s), -1);
  EXPECT_EQ(t.machine.snapshot(), before);

  // The unit restarts after any end, 5 s later; a shorter delay needs the start limit lifted, or
  // a crash loop makes systemd give up on the service for good.
  const std::string unit = slurp(fs::path(HW_TEST_SOURCE_ROOT) / "packaging" / "linux" / "hourwarden.service");
  EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
  const auto at = unit.find("\nRestartSec=");
  ASSERT_NE(at, std::string::npos);
  const int restart_sec = std::stoi(unit.substr(at + 12));
  EXPECT_TRUE(restart_sec >= 5 || unit.find("\nStartLimitIntervalSec=0\n") != std::string::npos) << restart_sec;
  t.inst.check_tripwires();
}

TEST(ServiceHolds, ASignedPolicyWithALimitThatWouldWrapIsRejectedAndConfigStaysAsItWas) {
  Holds t;
  auto svc = t.start_ready("policy");
  t.set_password();
  t.cloud.accept_token("device-token");
  const Json linked = control(t.control_port, Json{{"action", "link_account"},
                                                   {"password", "s3cret"},
                                                   {"payload", {{"token", "device-token"}, {"device_id", 42},
                                                                {"base_url", t.cloud.base_url()}, {"name", "holds"}}}});
  ASSERT_EQ(linked["ok"], true) << linked.dump();
  ASSERT_TRUE(t.cloud.wait_for_syncs(1, 30s)) << svc->output();
  const Json status = t.cloud.syncs().front().json["status"];
  const std::string config_before = slurp(t.inst.dir() / "config.json");
  const long long expires = static_cast<long long>(std::time(nullptr)) + 600;

  struct Case {
    int id;
    Json limit;
    std::string ack;
  };
  const std::vector<Case> cases = {
      {1, Json(18446744073709551615ULL), "rejected: exceeds caps"},  // 2^64 - 1, which wraps to -1 hour
      {2, Json(9223372036854775807LL), "rejected: exceeds caps"},   // fits, but not once counted in seconds
      {3, Json(0), "rejected: exceeds caps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json weekday = profile();
    weekday["DAILY_LIMIT_HOURS"] = c.limit;
    const Json cmd = sign_set_policy("s3cret", status["control_salt"].get<std::string>(),
                                     status["control_iterations"].get<int>(), 42, "nonce-" + std::to_string(c.id),
                                     expires, Json{{"weekday", weekday}, {"weekend", profile()}}, c.id);
    t.cloud.queue_sync_reply(Json{{"commands", {cmd}}});
    ASSERT_TRUE(until([&] { return !ack_of(t.cloud, c.id).is_null(); }, 30s)) << svc->output();
    EXPECT_EQ(ack_of(t.cloud, c.id), c.ack);
    EXPECT_EQ(slurp(t.inst.dir() / "config.json"), config_before);
  }
  // A limit past a day is still a tightening the caps allow (at least an hour, no upper bound).
  Json weekday = profile();
  weekday["DAILY_LIMIT_HOURS"] = 30;
  t.cloud.queue_sync_reply(Json{{"commands", {sign_set_policy("s3cret", status["control_salt"].get<std::string>(),
                                                              status["control_iterations"].get<int>(), 42, "nonce-30",
                                                              expires, Json{{"weekday", weekday}, {"weekend", profile()}},
                                                              4)}}});
  ASSERT_TRUE(until([&] { return !ack_of(t.cloud, 4).is_null(); }, 30s)) << svc->output();
  EXPECT_EQ(ack_of(t.cloud, 4), "ok");
  EXPECT_EQ(hw::json::parse(slurp(t.inst.dir() / "config.json"))["weekday"]["DAILY_LIMIT_HOURS"], 30);
  EXPECT_TRUE(alive(*svc));
  t.inst.check_tripwires();
}

TEST(ServiceHolds, APauseOrModeChangeOverABrokenConfigIsRefusedAndTheFileStaysByteForByte) {
  Holds t;
  auto svc = t.start_ready("broken");
  t.set_password();
  // One trailing comma in a hand-edited file.
  const std::string broken = slurp(t.inst.dir() / "config.json");
  ASSERT_EQ(broken.back(), '}');
  const std::string text = broken.substr(0, broken.size() - 1) + ",}";
  write_text(t.inst.dir() / "config.json", text);

  for (const char* action : {"pause", "resume", "start_enforcement"}) {
    SCOPED_TRACE(action);
    const Json reply = control(t.control_port, Json{{"action", action}, {"password", "s3cret"}});
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_TRUE(reply.value("error", "").starts_with("config.json cannot be read, so it was left unchanged: "
                                                     "[json.exception.parse_error"))
        << reply.dump();
    EXPECT_EQ(slurp(t.inst.dir() / "config.json"), text);
  }
  const CmdResult mode = t.inst.run({"mode", "fullscreen"});
  EXPECT_EQ(mode.status, 1);
  EXPECT_NE(mode.err.find("config.json cannot be read, so it was left unchanged: [json.exception.parse_error"),
            std::string::npos)
      << mode.err;
  EXPECT_EQ(slurp(t.inst.dir() / "config.json"), text);
  EXPECT_TRUE(alive(*svc));
}

TEST(ServiceHolds, AFloodOfRefusedReportsFromAnotherAccountLeavesTheOwnersLinesInTheLog) {
  Holds t;
  auto svc = t.start_ready("flood");
  t.set_password();
  t.cloud.accept_token("device-token");
  ASSERT_EQ(control(t.control_port, Json{{"action", "link_account"},
                                         {"password", "s3cret"},
                                         {"payload", {{"token", "device-token"}, {"device_id", 7},
                                                      {"base_url", t.cloud.base_url()}, {"name", "flood"}}}})["ok"],
            true);
  // The owner's own line, before the flood.
  ASSERT_EQ(control(t.control_port, Json{{"action", "pause"}, {"password", "s3cret"}})["ok"], true);
  const fs::path log = t.inst.home() / "notify.log";
  ASSERT_TRUE(until([&] { return slurp(log).find("Enforcement paused=True") != std::string::npos; }, 5s));

  // Enough refusals, a line each, to fill the log and its three backups several times over.
  SharedDir shared;
  const fs::path request = shared.put(
      "report", R"({"action": "report_app_usage", "payload": {"reporter_token": "guess", "date": "2024-01-01", "rows": []}})");
  constexpr int kWorkers = 3;
  constexpr long kEach = 50000;
  std::vector<std::thread> workers;
  std::vector<proc::RunResult> results(kWorkers);
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] { results[w] = as_nobody(kFlood, t.control_port, request, kEach, 600s); });
  for (auto& w : workers) w.join();
  for (const auto& r : results) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "{\"ok\": false, \"error\": \"bad reporter token\"}\n") << r.err;
  }
  ASSERT_TRUE(alive(*svc)) << svc->output();

  // The owner's line is still in the log, which holds a handful of lines about the flood.
  const std::string text = slurp(log);
  EXPECT_NE(text.find("Enforcement paused=True"), std::string::npos);
  long refused_lines = 0;
  for (size_t at = text.find(" reports refused since "); at != std::string::npos;
       at = text.find(" reports refused since ", at + 1))
    ++refused_lines;
  EXPECT_GE(refused_lines, 1);
  EXPECT_LE(refused_lines, 3);
  EXPECT_NE(text.find("1 reports refused since "), std::string::npos);
  EXPECT_FALSE(fs::exists(t.inst.home() / "notify.log.1"));
  // The flood ends when a good report comes in: its total is logged then.
  t.inst.check_tripwires();
}

TEST(ServiceHolds, AProfileThatIsNotAnObjectStartsEnforcingWithTheDefaults) {
  Holds t;
  const Json cfg{{"weekday", 5}, {"weekend", Json::array()}, {"DNS_BLOCKLIST", {"blocked.example"}},
                 {"ENFORCEMENT_STARTED", true}, {"paused", false}, {"mode", "normal"}};
  write_text(t.inst.dir() / "config.json", hw::json::dump(cfg));
  auto svc = t.start_ready("profile");
  ASSERT_TRUE(alive(*svc)) << svc->output();
  EXPECT_TRUE(svc->logged("config weekday is not an object: 5; using the default profile.", 5s)) << svc->output();
  EXPECT_TRUE(svc->logged("config weekend is not an object: []; using the default profile.", 5s)) << svc->output();
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "blocked.example")));
  // The default profile is enforced: the loop counts, or, in the default block window (20:00 to
  // 07:00) or break (from minute 55), acts on it.
  EXPECT_TRUE(until(
      [&] {
        const std::string out = svc->output();
        return usage_seconds(t.inst) >= 5 || out.find("shutdown time") != std::string::npos ||
               out.find("suspend time") != std::string::npos;
      },
      30s))
      << svc->output();
  EXPECT_EQ(control(t.control_port, Json{{"action", "status"}})["data"]["enforcement_started"], true);
  EXPECT_TRUE(alive(*svc));
  // The file the owner wrote is left as it is.
  EXPECT_EQ(hw::json::parse(slurp(t.inst.dir() / "config.json")), cfg);
  t.inst.check_tripwires();
}

}  // namespace
}  // namespace hw::test
