#pragma once
#include <filesystem>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hw::proc {

using Argv = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// What a system command may take when its own owner names no time-out: long enough for a slow
// tool on a loaded machine, short enough that a hung one cannot stall the service for good.
inline constexpr std::chrono::milliseconds DEFAULT_COMMAND_TIMEOUT{10000};

struct RunOptions {
  // none: wait as long as it takes. At the time-out the child and everything it started in its
  // process group (job on Windows) are killed, and the caller gets back at once even when a
  // grandchild still holds the output open.
  std::optional<std::chrono::milliseconds> timeout;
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

// The real runner (posix_spawn on POSIX, CreateProcessW on Windows).
Runner& system_runner();

// A write to a closed pipe or socket (`hourwarden status | head -0`, a peer that hung up) fails
// with an error instead of killing the process; children still start with the default.
// No-op where the signal does not exist.
void ignore_broken_pipe_signal();

// Options with a time-out and the other fields at their defaults.
RunOptions with_timeout(std::chrono::milliseconds timeout);

// Installed by the child-environment setup: every child's environment passes through it.
using EnvHook = Env (*)(const Env&);
void set_child_env_hook(EnvHook hook);
EnvHook child_env_hook();

// The current process environment as a map.
Env current_environ();

// Sets one variable of this process's own environment (seen by getenv and by children that
// inherit it). Throws std::system_error when the platform refuses.
void set_environ_var(const std::string& name, const std::string& value);

// Whether `path` is a file this process may run: execute permission on POSIX; on Windows a
// regular file, as given or with ".exe" added.
bool is_executable_file(const std::filesystem::path& path);

// "prog arg1 arg2" for messages.
std::string join_argv(const Argv& argv);

// Windows takes one command line, which the child's C runtime splits again: joins an argument
// vector so that the child sees exactly these arguments.
std::string windows_command_line(const Argv& argv);

// The environment block CreateProcessW wants, as UTF-8: "NAME=value" entries, each ended by a
// NUL, sorted by name without regard to case, and a final NUL.
std::string windows_environment_block(const Env& env);

}  // namespace hw::proc
