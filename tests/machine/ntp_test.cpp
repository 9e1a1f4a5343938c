#include "enforcement/machine/ntp.h"
#include "machine_test_env.h"

namespace hw::test {
namespace {

using namespace std::chrono_literals;
using machine::NtpEnv;
using Lines = std::vector<std::string>;

class Ntp : public MachineTest {
 protected:
  NtpEnv env(Platform p) {
    NtpEnv e;
    e.platform = p;
    e.runner = &runner;
    e.clock = &clock;
    e.ntp_conf = (dir_.path() / "ntp.conf").string();
    return e;
  }
  FakeRunner runner;
  FakeClock clock;
};

TEST(W32tmStratum, ParsesAnyDisplayLanguage) {
  struct Case {
    const char* out;
    std::optional<int> stratum;
  } cases[] = {
      {"Leap Indicator: 0(no warning)\nStratum: 3 (secondary reference - syncd by (S)NTP)\n", 3},
      {"\r\n  Sprungindikator: 0(keine Warnung)\r\n  Stratum: 4 (Sekundärreferenz)\r\n", 4},
      {"Indicateur de saut : 0(aucun avertissement)\nStrate : 3 (référence secondaire)\n", 3},
      {"闰秒指示符: 0(无警告)\n层次: 2 (次引用)\n", 2},
      {"Stratum: 0 (unspecified)\nLeap Indicator: 3\n", 0},
      {"Leap Indicator 0\nStrate: 3\n", std::nullopt},  // first line is not a field
      {"Leap Indicator: 0\n", std::nullopt},
      {"Stratum: unspecified\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(machine::parse_w32tm_stratum(c.out), c.stratum) << c.out;
}

TEST(ConsoleDecoding, Utf8ThenOemCodePage) {
  EXPECT_EQ(machine::_decode_console("Stratum: 3 (Sekundärreferenz)"), "Stratum: 3 (Sekundärreferenz)");
  EXPECT_EQ(machine::_decode_console("Sekund\x84rreferenz: 3"), "Sekundärreferenz: 3");  // CP437 0x84 = ä
  EXPECT_EQ(machine::_decode_console(""), "");
}

TEST_F(Ntp, LinuxReadsTimedatectl) {
  struct Case {
    proc::RunResult r;
    const char* state;
  } cases[] = {
      {FakeRunner::ok("yes\n"), "synced"},
      {FakeRunner::ok("no\n"), "unsynced"},
      {FakeRunner::fail(1, "yes\n"), "unknown"},
      {FakeRunner::not_found(), "unknown"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.on({"timedatectl"}, c.r);
    NtpEnv e = env(Platform::Linux);
    e.runner = &r;
    EXPECT_EQ(machine::ntp_state(e), c.state);
    EXPECT_EQ(r.argvs(), (std::vector<proc::Argv>{{"timedatectl", "show", "--property=NTPSynchronized", "--value"}}));
  }
}

TEST_F(Ntp, ALinuxCheckThatCannotRunSaysWhyOncePerChange) {
  proc::RunResult hung;
  hung.started = true;
  hung.timed_out = true;
  hung.error = "Command 'timedatectl show --property=NTPSynchronized --value' timed out after 10 seconds";
  NtpEnv e = env(Platform::Linux);  // one service: one environment asked again and again
  auto answer = [&](const proc::RunResult& r, int times) {
    runner.on({"timedatectl"}, r);
    for (int i = 0; i < times; ++i) EXPECT_EQ(machine::ntp_state(e), r.ok() ? (r.out == "yes\n" ? "synced" : "unsynced") : "unknown");
  };
  answer(FakeRunner::not_found(), 3);
  answer(FakeRunner::fail(1), 2);
  answer(hung, 2);
  answer(FakeRunner::ok("no\n"), 1);  // it ran: the next failure is news again
  answer(FakeRunner::fail(1), 2);
  EXPECT_EQ(log_lines(),
            (Lines{"timedatectl failed: [Errno 2] No such file or directory",
                   "timedatectl failed: Command 'timedatectl show --property=NTPSynchronized --value' returned "
                   "non-zero exit status 1.",
                   "timedatectl failed: Command 'timedatectl show --property=NTPSynchronized --value' timed out "
                   "after 10 seconds",
                   "timedatectl failed: Command 'timedatectl show --property=NTPSynchronized --value' returned "
                   "non-zero exit status 1."}));
  // A hung timedatectl cannot hold the service's start: it runs with a time-out.
  for (const auto& c : runner.calls()) EXPECT_EQ(c.opts.timeout, proc::DEFAULT_COMMAND_TIMEOUT);
}

TEST_F(Ntp, WindowsToolsRunWithATimeOutAndAHungOneIsUnknown) {
  proc::RunResult hung;
  hung.started = true;
  hung.timed_out = true;
  hung.error = "Command 'sc query w32time' timed out after 10 seconds";
  runner.on({"sc", "query", "w32time"}, hung);
  EXPECT_EQ(machine::ntp_state(env(Platform::Windows)), "unknown");
  EXPECT_EQ(log_lines(), Lines{"Error starting w32time service: Command 'sc query w32time' timed out after 10 seconds"});
  runner.on({"sc", "query", "w32time"}, FakeRunner::ok("STATE : 4 RUNNING"));
  runner.on({"w32tm", "/query"}, FakeRunner::ok("Stratum: 0 (unspecified)\n"));
  EXPECT_EQ(machine::ntp_state(env(Platform::Windows)), "unsynced");
  for (const auto& c : runner.calls()) EXPECT_EQ(c.opts.timeout, proc::DEFAULT_COMMAND_TIMEOUT) << c.argv[0];
}

TEST_F(Ntp, WindowsStratumDecides) {
  runner.on({"sc", "query", "w32time"}, FakeRunner::ok("STATE : 4 RUNNING"));
  runner.on({"w32tm", "/query"}, FakeRunner::ok("Leap Indicator: 0(no warning)\nStratum: 1 (primary)\n"));
  EXPECT_EQ(machine::ntp_state(env(Platform::Windows)), "synced");

  runner.on({"w32tm", "/query"}, FakeRunner::ok("Sprungindikator: 0\nStratum: 16 (nicht angegeben)\n"));
  EXPECT_EQ(machine::ntp_state(env(Platform::Windows)), "unsynced");
  EXPECT_EQ(runner.argvs().back(), (proc::Argv{"w32tm", "/resync", "/force"}));

  runner.on({"w32tm", "/query"}, FakeRunner::ok("The service has not been started.\n"));
  EXPECT_EQ(machine::ntp_state(env(Platform::Windows)), "unknown");
  EXPECT_EQ(log_lines(), (Lines{"w32tm stratum is 16; forcing a resync.",
                                "w32tm reported no stratum; NTP state is unknown."}));
}

TEST_F(Ntp, WindowsStartsAStoppedTimeService) {
  runner.on({"sc"}, FakeRunner::ok("STATE : 1 STOPPED"));
  runner.on({"w32tm", "/query"}, FakeRunner::ok("a: 0\nb: 3\n"));
  EXPECT_EQ(machine::ntp_state(env(Platform::Windows)), "synced");
  EXPECT_EQ(runner.argvs(), (std::vector<proc::Argv>{{"sc", "query", "w32time"},
                                                      {"powershell", "-Command", "Start-Service w32time"},
                                                      {"w32tm", "/resync", "/force"},
                                                      {"w32tm", "/query", "/status"}}));
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{3s, 2s}));
  EXPECT_EQ(log_lines(), Lines{"Windows Time service is not running. Starting it..."});

  FakeRunner broken;
  broken.on({"sc"}, FakeRunner::not_found());
  NtpEnv e = env(Platform::Windows);
  e.runner = &broken;
  EXPECT_EQ(machine::ntp_state(e), "unknown");
  EXPECT_EQ(log_lines().back().rfind("Error starting w32time service: ", 0), 0u);
}

TEST_F(Ntp, MacosNeedsAutomaticTimeAndASmallOffset) {
  struct Case {
    const char* auto_time;  // systemsetup output; null: cannot run
    const char* sntp;       // sntp output; null: cannot run
    bool root;
    const char* state;
    size_t sntp_runs;
  } cases[] = {
      {"Network Time: Off", "+0.2 +/- 0.01 time.apple.com", false, "unsynced", 0},
      {"Network Time: On", "+0.200182 +/- 0.012 time.apple.com 17.253.4.125", false, "synced", 1},
      {"You need administrator access to run this tool", "-7.500 +/- 0.01", false, "unsynced", 1},
      {"Network Time: On", "sntp: no answer", false, "synced", 1},
      {"You need administrator access", "sntp: no answer", false, "unknown", 1},
      {nullptr, nullptr, false, "unknown", 1},
      {"Network Time: On", "-7.500 +/- 0.01", true, "unsynced", 3},  // stepped, then measured again
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.on({"systemsetup"}, c.auto_time ? FakeRunner::ok(c.auto_time) : FakeRunner::not_found());
    r.on({"sntp"}, c.sntp ? FakeRunner::ok(c.sntp) : FakeRunner::not_found());
    NtpEnv e = env(Platform::Darwin);
    e.runner = &r;
    e.is_root = c.root;
    EXPECT_EQ(machine::ntp_state(e), c.state) << c.auto_time << " / " << c.sntp;
    size_t sntp_runs = 0;
    for (auto& a : r.argvs()) sntp_runs += a[0] == "sntp";
    EXPECT_EQ(sntp_runs, c.sntp_runs);
  }
}

TEST_F(Ntp, MacosStepsAsRootAgainstTheConfiguredServer) {
  write_text(dir_.path() / "ntp.conf", "# comment\nserver ntp.example.lan iburst\nserver second\n");
  int measured = 0;
  runner.on({"systemsetup"}, FakeRunner::ok("Network Time: On"));
  runner.on({"sntp", "-t"}, [&](const proc::Argv&) {
    return FakeRunner::ok(++measured == 1 ? "+12.25 +/- 0.1 ntp.example.lan" : "+0.01 +/- 0.1 ntp.example.lan");
  });
  NtpEnv e = env(Platform::Darwin);
  e.is_root = true;
  EXPECT_EQ(machine::ntp_state(e), "synced");
  EXPECT_EQ(runner.argvs(), (std::vector<proc::Argv>{{"systemsetup", "-getusingnetworktime"},
                                                      {"sntp", "-t", "2", "ntp.example.lan"},
                                                      {"sntp", "-sS", "-t", "2", "ntp.example.lan"},
                                                      {"sntp", "-t", "2", "ntp.example.lan"}}));
  EXPECT_EQ(runner.calls()[0].opts.timeout, std::optional<std::chrono::milliseconds>(5s));
  EXPECT_EQ(runner.calls()[1].opts.timeout, std::optional<std::chrono::milliseconds>(15s));
  EXPECT_EQ(log_lines(), Lines{"Clock is off by 12.250s; stepping it with sntp -sS."});
}

TEST_F(Ntp, MacosReportsTheOffsetWhenUnsynced) {
  runner.on({"systemsetup"}, FakeRunner::ok("Network Time: On"));
  runner.on({"sntp"}, FakeRunner::ok("-7.5 +/- 0.01 time.apple.com"));
  EXPECT_EQ(machine::ntp_state(env(Platform::Darwin)), "unsynced");
  EXPECT_EQ(runner.argvs()[1], (proc::Argv{"sntp", "-t", "2", "time.apple.com"}));
  EXPECT_EQ(log_lines(), Lines{"Clock is off by -7.500s against time.apple.com."});
}

}  // namespace
}  // namespace hw::test
