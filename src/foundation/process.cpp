#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace hw::proc {

namespace {
std::atomic<EnvHook> g_hook{nullptr};

std::string errno_text(int e, const std::string& what) {
  return "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + what + "'";
}

// The environment a child really gets: the caller's (or ours), through the installed hook.
Env effective_env(const std::optional<Env>& env) {
  Env base = env ? *env : current_environ();
  if (EnvHook h = g_hook.load()) return h(base);
  return base;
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

class PosixChild : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override { running(); }
  int pid() const override { return pid_; }
  bool running() override {
    if (done_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    done_ = true;
    return false;
  }
  void terminate() override {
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
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.capture) {
      if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.error = errno_text(errno, argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        return r;
      }
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> args(argv.begin(), argv.end());
    auto cargs = cstrs(args);
    auto envs = env_strings(effective_env(opts.env));
    auto cenv = cstrs(envs);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (opts.capture) {
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
    }
    if (rc != 0) {
      if (opts.capture) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
      }
      r.error = errno_text(rc, argv[0]);
      return r;
    }
    r.started = true;

    using clk = std::chrono::steady_clock;
    auto deadline = opts.timeout ? clk::now() + *opts.timeout : clk::time_point::max();
    if (opts.capture) {
      pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
      int open_fds = 2;
      char buf[8192];
      while (open_fds > 0) {
        int wait_ms = -1;
        if (opts.timeout) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now()).count();
          if (left <= 0) {
            r.timed_out = true;
            break;
          }
          wait_ms = static_cast<int>(std::min<long long>(left, 1000000));
        }
        int n = ::poll(fds, 2, wait_ms);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        for (int i = 0; i < 2; ++i) {
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
          if (got > 0) {
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
          } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open_fds;
          }
        }
      }
      for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    }
    int st = 0;
    while (true) {
      if (r.timed_out) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      pid_t w = ::waitpid(pid, &st, opts.timeout ? WNOHANG : 0);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (w == 0) {
        if (clk::now() >= deadline) {
          r.timed_out = true;
          continue;
        }
        ::usleep(2000);
      }
    }
    if (r.timed_out) {
      r.error = "Command '" + join_argv(argv) + "' timed out after " +
                std::to_string(opts.timeout->count() / 1000.0).substr(0, 5) + " seconds";
      r.exit_code = -9;
    } else {
      r.exit_code = decode_status(st);
    }
    return r;
  }

  std::shared_ptr<Child> spawn(const Argv& argv, const std::optional<Env>& env, std::string& error) override {
    if (argv.empty()) {
      error = "empty command";
      return nullptr;
    }
    std::vector<std::string> args(argv.begin(), argv.end());
    auto cargs = cstrs(args);
    auto envs = env_strings(effective_env(env));
    auto cenv = cstrs(envs);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, cargs.data(), cenv.data());
    if (rc != 0) {
      error = errno_text(rc, argv[0]);
      return nullptr;
    }
    return std::make_shared<PosixChild>(pid);
  }
};
}  // namespace

void set_child_env_hook(EnvHook hook) { g_hook.store(hook); }
EnvHook child_env_hook() { return g_hook.load(); }

Runner& system_runner() {
  static PosixRunner r;
  return r;
}

Env current_environ() {
  Env e;
  for (char** p = environ; p && *p; ++p) {
    std::string s(*p);
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    e.emplace(s.substr(0, eq), s.substr(eq + 1));
  }
  return e;
}

std::string join_argv(const Argv& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out;
}

}  // namespace hw::proc
