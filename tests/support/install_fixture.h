#pragma once
// Runs the real `hourwarden` from a temporary installed build, with HOME and XDG_DATA_HOME in
// temporary folders and a fake-bin folder first on PATH that records every system command.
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
  const std::filesystem::path& dir() const { return install_; }     // the install directory
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_home() const { return data_home_; }
  const std::filesystem::path& fake_bin() const { return fake_bin_; }
  std::filesystem::path exe() const { return install_ / "hourwarden"; }

  // Replaces the fake of `name`: a shell script body run after the argv is recorded.
  // The default fake of every listed command prints nothing and exits 0.
  void fake(const std::string& name, const std::string& script_body);
  // Every recorded call, in order: "name arg1 arg2".
  std::vector<std::string> calls() const;

  // Runs the binary with args; `stdin_text` is fed on standard input. Extra env on top.
  CmdResult run(const std::vector<std::string>& args, const std::string& stdin_text = "",
                const std::map<std::string, std::string>& env = {}, int timeout_s = 60) const;

  std::map<std::string, std::string> base_env() const;

  // The system commands that get a recording fake.
  static const std::vector<std::string>& faked_commands();

 private:
  TempDir root_;
  std::filesystem::path install_, home_, data_home_, fake_bin_, calls_log_;
};

}  // namespace hw::test
