#pragma once
// What the resolver redirect acts on: the machine's commands (through a runner), the platform
// whose branch runs, where the record lives and the files it may rewrite. The default value is
// the real machine; tests hand in a fake runner, another platform and private paths.
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/platform.h"
#include "foundation/process.h"

namespace hw::dns::redirect {

namespace fs = std::filesystem;

struct RedirectContext {
  proc::Runner* runner = nullptr;            // null: the system runner
  Platform platform = current_platform();
  fs::path state_dir;                        // empty: the install directory
  fs::path resolv_conf;                      // empty: the RESOLV_CONF constant
  fs::path hosts_file;                       // empty: the platform's hosts file
  std::optional<std::string> search_path;    // none: $PATH

  proc::Runner& run() const;
  fs::path resolv_conf_path() const;
  fs::path hosts_path() const;
  fs::path state_path() const;               // <state_dir>/dns_state.json
};

// Runs one command with its output captured. A command that cannot be started at all throws
// (std::runtime_error with the reason); its exit status is the caller's business.
proc::RunResult _exec(const RedirectContext& ctx, const proc::Argv& argv);

// Whether a program of that name is found on the search path.
bool _on_search_path(const RedirectContext& ctx, const std::string& program);

std::string _trim(std::string_view s);
std::vector<std::string> _split_ws(std::string_view s);
std::vector<std::string> _lines(std::string_view s);
bool _is_loopback(const std::string& addr);

}  // namespace hw::dns::redirect
