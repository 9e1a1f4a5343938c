#pragma once
// What the shared half of the process runner and its per-platform halves tell each other.
// Nothing outside src/foundation/process*.cpp includes this.
#include <chrono>
#include <optional>
#include <string>

#include "foundation/process.h"

namespace hw::proc::native {

// The runner of this platform (process_native_posix.cpp / process_native_windows.cpp).
Runner& runner();
// The current process environment as a map.
Env environ_map();

}  // namespace hw::proc::native

namespace hw::proc::detail {

// The environment a child really gets: the caller's (or ours), through the installed hook.
Env effective_env(const std::optional<Env>& env);
// "Command '...' timed out after N seconds".
std::string timeout_error(const Argv& argv, std::chrono::milliseconds timeout);

}  // namespace hw::proc::detail
