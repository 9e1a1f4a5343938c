#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hw::proc {

using Argv = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

struct RunOptions {
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it takes
  std::optional<Env> env;                            // none: this process's environment
  bool capture = true;                               // capture stdout and stderr
};

struct RunResult {
  bool started = false;     // false: the program could not be started (see error)
  bool timed_out = false;   // killed after the time-out
  int exit_code = -1;       // exit status, or -signal
  std::string out;          // captured standard output (raw bytes)
  std::string err;          // captured standard error
  std::string error;        // why it could not be started / timed out
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// A child started in the background.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Whether it is still running (reaps it when it has exited).
  virtual bool running() = 0;
  virtual void terminate() = 0;
};

// The one facility through which the program starts child processes: an argument vector, never
// a shell; every child gets system_environ() of the environment it would otherwise receive.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult run(const Argv& argv, const RunOptions& opts = {}) = 0;
  // Starts a child without waiting; null (and a filled `error`) when it could not start.
  virtual std::shared_ptr<Child> spawn(const Argv& argv, const std::optional<Env>& env, std::string& error) = 0;
};

// The real runner (posix_spawn on POSIX).
Runner& system_runner();

// Installed by the child-environment setup: every child's environment passes through it.
using EnvHook = Env (*)(const Env&);
void set_child_env_hook(EnvHook hook);
EnvHook child_env_hook();

// The current process environment as a map.
Env current_environ();

// "prog arg1 arg2" for messages.
std::string join_argv(const Argv& argv);

}  // namespace hw::proc
