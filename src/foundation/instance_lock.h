#pragma once
// One running service per machine. Two would fight over the resolver: the second one's start-up
// rollback undoes the first one's redirect while the first goes on believing it filters. The lock
// is a file in the install directory, held for the rest of the process's life and released by the
// operating system however the process ends (a crash or SIGKILL included), so no stale lock can
// keep the next start out.
#include <filesystem>
#include <string>

namespace hw {

inline constexpr const char* SERVICE_LOCK_FILE = "service.lock";

struct InstanceLock {
  bool acquired = false;
  long holder_pid = 0;  // the running holder's process id when another one holds it (0: unknown)
  std::string error;    // why the lock file could not be used at all (empty when it was)
};

// Takes the lock at `path` (creating the file) without waiting, and writes this process's id into
// it. The lock is never released by this process before it ends; the handle is not inherited by
// the programs it starts.
InstanceLock acquire_instance_lock(const std::filesystem::path& path);

}  // namespace hw
