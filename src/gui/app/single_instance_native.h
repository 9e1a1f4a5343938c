#pragma once
// What the single-instance guard needs from the operating system, kept free of Qt so that the
// Windows half compiles with a plain MinGW toolchain. Each platform's file provides all of it;
// the parts that only Windows uses answer neutrally elsewhere and are never called there.
#include <string>

namespace hw::gui::native {

// The login name of the account this process runs as, from the system's account database (not
// from the environment, which differs between a terminal, a desktop autostart and sudo).
std::string login_name();

enum class MutexOutcome {
  Owner,          // this process created the mutex and keeps it for its lifetime
  AlreadyExists,  // another process holds a mutex of that name
  NoHandle,       // the call returned no handle; `error_code` says why
  Unavailable,    // the mutex machinery itself failed; `error` says how
};

struct MutexClaim {
  MutexOutcome outcome = MutexOutcome::Owner;
  unsigned long error_code = 0;
  std::string error;
};

// Creates the named mutex, not owned, reading the thread's last error in the same step as the
// call (a later read may see the error of some other call). The owner's handle stays open in
// process-wide storage until the process ends.
MutexClaim take_instance_mutex(const std::string& name);

// Whether the other end of a connected local socket runs as this process's account. A tray of
// another account must not be able to pose as ours (and so keep ours from starting). Windows
// pipes of the logon namespace are the account's own already: true there.
bool peer_is_same_account(long long socket_descriptor);

// Lets process `pid` bring one of its windows to the front. False on any failure.
bool allow_set_foreground(long long pid);

}  // namespace hw::gui::native
