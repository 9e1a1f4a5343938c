// The process runner on Linux and macOS: posix_spawnp, pipes for the output, and a wait that
// sleeps in poll() until output arrives, the child ends or the time-out comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <cstring>
#include <thread>

#include "foundation/process_native.h"
#include "foundation/unique_fd.h"

extern char** environ;

namespace hw::proc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Once the child has ended, the pipes are read until they stay quiet for this long. A
// grandchild that inherited the pipe (a daemon the command started) may keep it open for
// ever; its output is not the command's, and waiting for it would hang the caller. What the
// child wrote is already in the pipe and is read however late this thread gets to run; only
// a grandchild that never stops writing meets the hard stop.
constexpr auto kDrainAfterExit = 100ms;
constexpr auto kDrainHardStop = 2s;
// How long a killed child may take to go before a thread of its own is left to reap it.
constexpr auto kReapAfterKill = 2s;
// Without a pidfd (macOS, old kernels) the wait checks the child this often at most.
constexpr int kMaxCheckMs = 50;

std::string errno_text(int e, const std::string& what) {
  return "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + what + "'";
}

std::vector<std::string> env_strings(const Env& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
}

// A pipe whose both ends close on exec, so that no other child inherits them.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2] = {-1, -1};
#if defined(__linux__)
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(p) != 0) return false;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  return true;
}

// A descriptor that becomes readable when the process ends (Linux 5.3 and later); empty where
// the system has none, and the wait then falls back to checking with waitpid.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by default
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return UniqueFd();
}

// Reaps `pid` if it has ended; true once it is reaped (or is not ours to reap).
bool try_reap(pid_t pid, int& status) {
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

// Waits for a child that has just been sent SIGKILL. One that is stuck in the kernel (a dead
// network file system, say) does not hold the caller up: a thread of its own reaps it later.
void reap_after_kill(pid_t pid, const UniqueFd& pidfd, int& status) {
  const auto give_up = Clock::now() + kReapAfterKill;
  int step = 1;
  while (!try_reap(pid, status)) {
    if (Clock::now() >= give_up) {
      std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, ms_until(give_up));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step, ms_until(give_up))));
      step = std::min(step * 2, kMaxCheckMs);
    }
  }
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with SIGPIPE at its default (we ignore it; tools expect it) and no
  // blocked signals; with `own_group` it leads a process group of its own, so that a time-out
  // can end everything it started.
  void signals(bool own_group) {
    sigset_t defaults, mask;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&mask);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setsigmask(&attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr, 0);
    }
    ::posix_spawnattr_setflags(&attr, flags);
  }

  // 0 and the child's pid, or the error number.
  int start(const Argv& argv, const std::optional<Env>& env, pid_t& pid) {
    std::vector<std::string> args(argv.begin(), argv.end());
    auto cargs = cstrs(args);
    auto envs = env_strings(detail::effective_env(env));
    auto cenv = cstrs(envs);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The child gets its standard streams and nothing else of ours: asio opens its sockets
    // without close-on-exec, and a tool that outlived us must not keep the DNS or control port.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    return ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, cargs.data(), cenv.data());
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

class PosixChild : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override { running(); }
  int pid() const override { return pid_; }
  bool running() override {
    if (done_) return false;
    int st = 0;
    done_ = try_reap(pid_, st);
    return !done_;
  }
  void terminate() override {
    // Only while it is unreaped is the pid surely still this child's.
    if (running()) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_;
  bool done_ = false;
};

class PosixRunner : public Runner {
 public:
  RunResult run(const Argv& argv, const RunOptions& opts) override {
    RunResult r;
    if (argv.empty()) {
      r.error = "empty command";
      return r;
    }
    SpawnSetup setup;
    UniqueFd out_read, out_write, err_read, err_write;
    if (opts.capture) {
      if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
        r.error = errno_text(errno, argv[0]);
        return r;
      }
      ::posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
      ::posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
    }
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    const bool own_group = opts.timeout.has_value();
    setup.signals(own_group);

    pid_t pid = 0;
    int rc = setup.start(argv, opts.env, pid);
    // Our copies of the write ends go now, so that the pipes report end of file once the
    // child (and whatever inherited them) has closed its own.
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
      r.error = errno_text(rc, argv[0]);
      return r;
    }
    r.started = true;

    UniqueFd pidfd = open_pidfd(pid);
    int status = 0;
    bool exited = wait(pid, pidfd, out_read, err_read, opts, r, status);
    if (!exited) {
      // The time-out: the child and its process group go, and the child is reaped.
      if (own_group) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap_after_kill(pid, pidfd, status);
    }
    if (r.timed_out) {
      r.error = detail::timeout_error(argv, *opts.timeout);
      r.exit_code = -SIGKILL;
    } else {
      r.exit_code = decode_status(status);
    }
    return r;
  }

  std::shared_ptr<Child> spawn(const Argv& argv, const std::optional<Env>& env, std::string& error) override {
    if (argv.empty()) {
      error = "empty command";
      return nullptr;
    }
    SpawnSetup setup;
    setup.signals(false);
    pid_t pid = 0;
    int rc = setup.start(argv, env, pid);
    if (rc != 0) {
      error = errno_text(rc, argv[0]);
      return nullptr;
    }
    return std::make_shared<PosixChild>(pid);
  }

 private:
  // Reads the output until the child has ended and the pipes are drained, or until the
  // time-out (which sets r.timed_out). True when the child has ended and been reaped.
  static bool wait(pid_t pid, const UniqueFd& pidfd, UniqueFd& out_read, UniqueFd& err_read,
                   const RunOptions& opts, RunResult& r, int& status) {
    const bool has_deadline = opts.timeout.has_value();
    const auto deadline = has_deadline ? Clock::now() + *opts.timeout : Clock::time_point::max();
    UniqueFd* pipes[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&r.out, &r.err};
    bool use_pidfd = static_cast<bool>(pidfd);
    bool exited = false;
    Clock::time_point drain_until{}, hard_stop{};
    int step = 1;
    char buf[16384];

    for (;;) {
      if (!exited && !use_pidfd) exited = try_reap(pid, status);
      const auto now = Clock::now();
      if (exited) {
        if (!out_read && !err_read) return true;
        if (drain_until == Clock::time_point{}) {
          drain_until = now + kDrainAfterExit;
          hard_stop = now + kDrainHardStop;
        }
        if (now >= hard_stop) return true;
      } else if (has_deadline && now >= deadline) {
        r.timed_out = true;
        return false;
      }

      int wait_ms = -1;
      if (exited) wait_ms = ms_until(drain_until);
      else if (has_deadline) wait_ms = ms_until(deadline);
      if (!exited && !use_pidfd) {
        wait_ms = wait_ms < 0 ? step : std::min(wait_ms, step);
        step = std::min(step * 2, kMaxCheckMs);
      }

      pollfd fds[3];
      int slot_of[3] = {-1, -1, -1};
      nfds_t n = 0;
      for (int i = 0; i < 2; ++i) {
        if (!*pipes[i]) continue;
        fds[n] = {pipes[i]->get(), POLLIN, 0};
        slot_of[n++] = i;
      }
      const nfds_t pid_slot = n;
      if (!exited && use_pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};

      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(wait_ms, 0)));
        continue;
      }
      int ready = ::poll(fds, n, wait_ms);
      if (ready == 0 && exited && Clock::now() >= drain_until) {
        return true;  // quiet since the child ended: what holds the pipe now is not the command
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        // poll itself failed (out of memory): give up the output and the pidfd and go on
        // checking the child alone, which cannot fail this way.
        out_read.reset();
        err_read.reset();
        use_pidfd = false;
        continue;
      }
      for (nfds_t k = 0; k < n; ++k) {
        if (!fds[k].revents) continue;
        if (k == pid_slot && !exited && use_pidfd) {
          exited = try_reap(pid, status);
          continue;
        }
        const int i = slot_of[k];
        ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          pipes[i]->reset();
        }
      }
    }
  }
};

}  // namespace

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

void set_environ_var(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    throw std::system_error(errno, std::generic_category(), "setenv " + name);
}

namespace native {

Runner& runner() {
  static PosixRunner r;
  return r;
}

Env environ_map() {
  Env e;
  for (char** p = environ; p && *p; ++p) {
    std::string s(*p);
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    e.emplace(s.substr(0, eq), s.substr(eq + 1));
  }
  return e;
}

}  // namespace native

}  // namespace hw::proc
