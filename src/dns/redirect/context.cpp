#include "dns/redirect/context.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/tuning.h"

namespace hw::dns::redirect {

proc::Runner& RedirectContext::run() const { return runner ? *runner : proc::system_runner(); }

fs::path RedirectContext::resolv_conf_path() const {
  if (!resolv_conf.empty()) return resolv_conf;
  return config::constants().RESOLV_CONF;
}

fs::path RedirectContext::hosts_path() const {
  if (!hosts_file.empty()) return hosts_file;
  if (platform == Platform::Windows) {
    const char* windir = std::getenv("WINDIR");
    std::string root = windir && *windir ? windir : "C:\\Windows";
    return fs::path(root + "\\System32\\drivers\\etc\\hosts");
  }
  return config::service_tuning().HOSTS_FILE;
}

fs::path RedirectContext::state_path() const {
  fs::path dir = state_dir.empty() ? paths::get_base_dir() : state_dir;
  return dir / "dns_state.json";
}

proc::RunResult _exec(const RedirectContext& ctx, const proc::Argv& argv) {
  proc::RunResult r = ctx.run().run(argv);
  if (!r.started) throw std::runtime_error(r.error.empty() ? "cannot run " + proc::join_argv(argv) : r.error);
  return r;
}

bool _on_search_path(const RedirectContext& ctx, const std::string& program) {
  std::string path;
  if (ctx.search_path) {
    path = *ctx.search_path;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  const char sep = ctx.platform == Platform::Windows ? ';' : ':';
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / program;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

std::string _trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> _split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && is_ws(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !is_ws(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::string> _lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string line(s.substr(start, nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

bool _is_loopback(const std::string& addr) { return addr.rfind("127.", 0) == 0 || addr == "::1"; }

}  // namespace hw::dns::redirect
