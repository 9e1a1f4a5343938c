// POSIX only: fork, rlimits, /proc and sh; the runner's Windows twins are in process_windows_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/child_env.h"
#include "foundation/listen_socket.h"
#include "foundation/process.h"
#include <sstream>

#include "support/temp_dir.h"

namespace hw::test {
namespace {

using namespace std::chrono_literals;

TEST(SystemRunner, CapturesOutputStatusAndStartFailures) {
  auto& r = proc::system_runner();
  auto res = r.run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_TRUE(res.started);
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.out, "out");
  EXPECT_EQ(res.err, "err");

  auto missing = r.run({"hw-no-such-program-xyz"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("No such file or directory"), std::string::npos);

  // Arguments are passed as they are: no shell sees them.
  auto literal = r.run({"printf", "%s", "$(echo hi); rm -rf /"});
  EXPECT_EQ(literal.out, "$(echo hi); rm -rf /");
}

using Clock = std::chrono::steady_clock;

int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

// Children of this process that have ended but were never reaped.
std::vector<int> zombie_children() {
  std::vector<int> out;
  const std::string me = std::to_string(::getpid());
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

bool process_gone(int pid, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    if (line.find(") Z ") != std::string::npos) return true;  // killed, waiting for init to reap it
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SystemRunner, AHungChildAndItsGrandchildrenAreKilledAtTheTimeOut) {
  // The shell starts a grandchild that shares the output pipe, then hangs itself.
  auto t0 = Clock::now();
  auto res = proc::system_runner().run({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, proc::with_timeout(300ms));
  auto took = Clock::now() - t0;
  EXPECT_TRUE(res.started);
  EXPECT_TRUE(res.timed_out);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.exit_code, -9);
  EXPECT_EQ(res.error, "Command 'sh -c sleep 30 & echo $!; sleep 30' timed out after 0.3 seconds");
  EXPECT_LT(took, 10s);  // not the 30 s of either sleep
  ASSERT_FALSE(res.out.empty());
  int grandchild = std::stoi(res.out);
  EXPECT_TRUE(process_gone(grandchild, 5s)) << "grandchild " << grandchild << " survived the time-out";
  EXPECT_TRUE(zombie_children().empty());
}

TEST(SystemRunner, AGrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The command itself ends at once; the daemon it leaves behind keeps stdout open.
  auto t0 = Clock::now();
  auto res = proc::system_runner().run({"sh", "-c", "sleep 30 & echo $!; echo done >&2; exit 4"},
                                       proc::with_timeout(20s));
  auto took = Clock::now() - t0;
  EXPECT_TRUE(res.started);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 4);
  EXPECT_EQ(res.err, "done\n");
  EXPECT_LT(took, 10s);  // well before the time-out: the caller got back when the command ended
  ASSERT_FALSE(res.out.empty());
  int daemon = std::stoi(res.out);
  EXPECT_EQ(::kill(daemon, 0), 0) << "a command that finished in time must not lose what it started";
  ::kill(daemon, SIGKILL);

  // Without a time-out too.
  res = proc::system_runner().run({"sh", "-c", "sleep 30 & echo $!"});
  EXPECT_EQ(res.exit_code, 0);
  ASSERT_FALSE(res.out.empty());
  ::kill(std::stoi(res.out), SIGKILL);
}

TEST(SystemRunner, LargeOutputAndExitStatusesSurviveTheWait) {
  struct Case {
    proc::Argv argv;
    int code;
    size_t out_size;
  } cases[] = {
      {{"sh", "-c", "head -c 1000000 /dev/zero"}, 0, 1000000},  // many times a pipe's buffer
      {{"sh", "-c", "exit 0"}, 0, 0},
      {{"sh", "-c", "exit 255"}, 255, 0},
      {{"sh", "-c", "kill -TERM $$"}, -SIGTERM, 0},
      {{"sh", "-c", "cat /dev/stdin"}, 0, 0},  // stdin is empty, not ours
  };
  for (const auto& c : cases) {
    for (bool timed : {false, true}) {
      proc::RunOptions o;
      if (timed) o.timeout = 20s;
      auto res = proc::system_runner().run(c.argv, o);
      EXPECT_EQ(res.exit_code, c.code) << c.argv.back();
      EXPECT_EQ(res.out.size(), c.out_size) << c.argv.back();
      EXPECT_FALSE(res.timed_out);
    }
  }
  // A child we start does not inherit our ignored SIGPIPE: `yes | head` ends by the signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto piped = proc::system_runner().run({"sh", "-c", "yes | head -n 1; exit 0"}, proc::with_timeout(20s));
  EXPECT_FALSE(piped.timed_out);
  EXPECT_EQ(piped.out, "y\n");
  EXPECT_EQ(piped.err, "");  // no "yes: standard output: Broken pipe"
}

TEST(SystemRunner, NoDescriptorOrZombieIsLeftBehind) {
  auto& r = proc::system_runner();
  const int before = open_fd_count();
  for (int i = 0; i < 40; ++i) {
    r.run({"true"});
    r.run({"sh", "-c", "echo out; echo err >&2"}, proc::with_timeout(10s));
    r.run({"hw-no-such-program-xyz"});
    r.run({"hw-no-such-program-xyz"}, proc::with_timeout(10s));
    proc::RunOptions quiet;
    quiet.capture = false;
    r.run({"true"}, quiet);
  }
  r.run({"sleep", "30"}, proc::with_timeout(50ms));
  std::string error;
  auto child = r.spawn({"sh", "-c", "exit 0"}, std::nullopt, error);
  ASSERT_TRUE(child);
  while (child->running()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_TRUE(zombie_children().empty());
}

// Descriptors we hold without close-on-exec (asio's sockets are made so) stay ours: a command
// we run sees its standard streams only, and our listening sockets are closed on exec anyway.
TEST(SystemRunner, AChildInheritsOnlyItsStandardStreams) {
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 3);
  ASSERT_GE(listener, 3);
  ASSERT_FALSE(net::prepare_listen_socket(static_cast<std::uintptr_t>(listener), net::ListenKind::stream));
  EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
  const int plain_udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_FALSE(net::prepare_listen_socket(static_cast<std::uintptr_t>(plain_udp), net::ListenKind::datagram));
  EXPECT_TRUE(::fcntl(plain_udp, F_GETFD) & FD_CLOEXEC);

  auto res = proc::system_runner().run({"sh", "-c", "ls /proc/$$/fd"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  std::istringstream fds(res.out);
  for (std::string fd; fds >> fd;) EXPECT_LE(std::stoi(fd), 2) << "inherited descriptor " << fd;
  ::close(plain);
  ::close(listener);
  ::close(plain_udp);
}

TEST(SystemRunner, APipeThatCannotBeMadeLeaksNothing) {
  // In a child process of the test, so that the low descriptor limit touches nothing else:
  // the limit leaves room for exactly one of the two pipes.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<int> free_fds;
    for (int fd = 0; free_fds.size() < 3; ++fd)
      if (::fcntl(fd, F_GETFD) < 0) free_fds.push_back(fd);
    rlimit lim{static_cast<rlim_t>(free_fds[2]), static_cast<rlim_t>(free_fds[2])};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    auto res = proc::system_runner().run({"true"}, proc::with_timeout(10s));
    if (res.started || res.error.find("Too many open files") == std::string::npos) ::_exit(1);
    for (int i = 0; i < 2; ++i)
      if (::fcntl(free_fds[i], F_GETFD) >= 0) ::_exit(2);  // an end of the first pipe leaked
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: wrong result, 2: descriptor leaked, 3: no limit";
}

TEST(SystemRunner, ASpawnedChildIsReapedOnceItEnds) {
  std::string error;
  auto child = proc::system_runner().spawn({"sh", "-c", "exit 0"}, std::nullopt, error);
  ASSERT_TRUE(child) << error;
  auto until = Clock::now() + 10s;
  while (child->running() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(child->running());
  EXPECT_TRUE(zombie_children().empty());
  EXPECT_FALSE(proc::system_runner().spawn({"hw-no-such-program-xyz"}, std::nullopt, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos);
}

TEST(WindowsCommandLine, FollowsTheCRuntimeRules) {
  struct Case {
    proc::Argv argv;
    const char* line;
  } cases[] = {
      {{"C:\\Program Files\\hw\\hourwarden.exe", "warning"}, R"("C:\Program Files\hw\hourwarden.exe" warning)"},
      {{"a", ""}, R"(a "")"},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"C:\\dir\\"}, R"(C:\dir\)"},
      {{"C:\\my dir\\"}, R"("C:\my dir\\")"},
      {{"a\\\\\"b"}, R"(a\\\\\"b)"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(proc::windows_command_line(c.argv), c.line);
}

TEST(WindowsEnvironmentBlock, SortedWithoutCaseAndDoublyEnded) {
  using namespace std::string_literals;
  EXPECT_EQ(proc::windows_environment_block({{"b", "2"}, {"A", "1"}, {"Path", "C:\\x"}, {"PATH", "dup"}}),
            "A=1\0b=2\0PATH=dup\0"s + '\0');
  EXPECT_EQ(proc::windows_environment_block({{"", "x"}, {"=C:", "C:\\"}}), "\0\0"s);
  EXPECT_EQ(proc::windows_environment_block({}), "\0\0"s);
}

TEST(ChildEnv, SystemEnvironRestoresTheLoaderPath) {
  struct Case {
    proc::Env in;
    proc::Env out;
  } cases[] = {
      // Launcher set a private path, nothing before: the child gets no variable at all.
      {{{"LD_LIBRARY_PATH", "/opt/hw/lib"}, {"A", "1"}}, {{"A", "1"}}},
      // Saved copy present but empty: the child gets it set to empty.
      {{{"LD_LIBRARY_PATH", "/opt/hw/lib"}, {"LD_LIBRARY_PATH_ORIG", ""}}, {{"LD_LIBRARY_PATH", ""}}},
      {{{"LIBPATH", "/x"}, {"LIBPATH_ORIG", "/usr/lib"}}, {{"LIBPATH", "/usr/lib"}}},
      // GIO: saved value restored, empty saved value removes the variable.
      {{{"GIO_MODULE_DIR", "/opt/hw/gio-modules"}, {"HOURWARDEN_GIO_MODULE_DIR_ORIG", "/usr/lib/gio"}},
       {{"GIO_MODULE_DIR", "/usr/lib/gio"}}},
      {{{"GIO_MODULE_DIR", "/opt/hw/gio-modules"}, {"HOURWARDEN_GIO_MODULE_DIR_ORIG", ""}}, {}},
      {{{"GIO_MODULE_DIR", "/usr/lib/gio"}}, {{"GIO_MODULE_DIR", "/usr/lib/gio"}}},
  };
  for (const auto& c : cases) {
    proc::Env before = c.in;
    EXPECT_EQ(child_env::system_environ(c.in), c.out);
    EXPECT_EQ(c.in, before);  // base left unchanged
  }
}

// Runs last in this binary's process: it hooks the runner for good.
TEST(ChildEnv, InstallHooksEveryChildAndIsIdempotent) {
  ScopedEnv gio("GIO_MODULE_DIR", "/usr/lib/x86_64-linux-gnu/gio/modules");
  ScopedEnv orig(child_env::_GIO_ORIG, nullptr);
  ScopedEnv ld("LD_LIBRARY_PATH", "/opt/hw/private");
  ScopedEnv ldo("LD_LIBRARY_PATH_ORIG", nullptr);
  child_env::install_for(true, "/opt/hw/data/gio-modules");
  child_env::install_for(true, "/opt/hw/data/gio-modules");
  EXPECT_STREQ(std::getenv(child_env::_GIO_ORIG), "/usr/lib/x86_64-linux-gnu/gio/modules");
  EXPECT_STREQ(std::getenv("GIO_MODULE_DIR"), "/opt/hw/data/gio-modules");
  EXPECT_TRUE(child_env::installed());

  // A caller that builds its own environment from ours still hands the child restored values.
  proc::Env own = proc::current_environ();
  own["EXTRA"] = "1";
  proc::RunOptions o;
  o.env = own;
  auto res = proc::system_runner().run({"env"}, o);
  EXPECT_EQ(res.out.find("LD_LIBRARY_PATH="), std::string::npos);
  EXPECT_EQ(res.out.find("HOURWARDEN_GIO_MODULE_DIR_ORIG"), std::string::npos);
  EXPECT_NE(res.out.find("GIO_MODULE_DIR=/usr/lib/x86_64-linux-gnu/gio/modules"), std::string::npos);
  EXPECT_NE(res.out.find("EXTRA=1"), std::string::npos);
  proc::set_child_env_hook(nullptr);
}

}  // namespace
}  // namespace hw::test
