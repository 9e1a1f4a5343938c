#pragma once
// Runs the real `hourwarden` from a temporary installation (made with `cmake --install`, as on a
// user's machine), with HOME and XDG_DATA_HOME in temporary folders and a fake-bin folder as the
// WHOLE search path. fake-bin holds three kinds of entries:
//  - links to an allow-list of harmless real tools (sh, cat, env, id, ...) that the fakes and the
//    binary need;
//  - recording fakes of the system commands the product runs (systemctl, shutdown, resolvectl...):
//    each records its argv, then runs its script (default: exit 0);
//  - tripwires for dangerous names that are not faked (reboot, poweroff, iptables, nft, ...): a call
//    writes a marker, prints a loud message and exits 99, and the test fails when the installation
//    is destroyed (or at check_tripwires()).
// Anything else is simply not found. No test can reach a real power, resolver, firewall or
// service-manager command through the binary under test.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace hw::test {

struct CmdResult {
  int status = -1;
  std::string out;
  std::string err;
};

class Installation {
 public:
  Installation();
  // Fails the running test when a tripwire was hit.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::filesystem::path& dir() const { return install_; }     // the install directory
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_home() const { return data_home_; }
  const std::filesystem::path& fake_bin() const { return fake_bin_; }
  std::filesystem::path exe() const { return install_ / "hourwarden"; }

  // Replaces the fake of `name`: a shell script body run after the argv is recorded.
  // The default fake of every listed command prints nothing and exits 0.
  void fake(const std::string& name, const std::string& script_body);
  // Replaces the fake of `name` with a whole program (with its own "#!" line), given as text or as
  // a file; the call is still recorded first. For stateful fakes (a resolvectl that keeps per-link
  // servers in a file, a netsh with its interfaces...).
  void fake_script(const std::string& name, const std::string& script_text);
  void fake_file(const std::string& name, const std::filesystem::path& script_file);
  // Links one more harmless real tool into fake-bin (found on the test's own PATH). Throws when
  // it is not found or is a name the harness keeps a tripwire or a fake for.
  void allow(const std::string& tool);

  // Every recorded call, in order: "name arg1 arg2".
  std::vector<std::string> calls() const;
  // Every tripwire hit so far, in order: "name arg1 arg2".
  std::vector<std::string> tripwire_hits() const;
  // Adds a test failure per tripwire hit and forgets them (the destructor calls it too).
  void check_tripwires();

  // Runs the binary with args; `stdin_text` is fed on standard input. Extra env on top.
  CmdResult run(const std::vector<std::string>& args, const std::string& stdin_text = "",
                const std::map<std::string, std::string>& env = {}, int timeout_s = 60) const;

  // The environment of the binary under test: the test's own, minus the session's buses and
  // display, with PATH = fake-bin only, HOME and XDG_DATA_HOME in the temporary folders.
  std::map<std::string, std::string> base_env() const;

  // The system commands that get a recording fake.
  static const std::vector<std::string>& faked_commands();
  // The dangerous names that get a tripwire (unless faked).
  static const std::vector<std::string>& tripwire_commands();
  // The harmless real tools linked into fake-bin.
  static const std::vector<std::string>& allowed_tools();

 private:
  void write_recording(const std::string& name, const std::string& tail);

  TempDir root_;
  std::filesystem::path install_, home_, data_home_, fake_bin_, impl_dir_, calls_log_, tripwire_log_;
};

}  // namespace hw::test
