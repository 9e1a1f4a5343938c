#include "foundation/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "foundation/process_native.h"

namespace hw::proc {

namespace {
std::atomic<EnvHook> g_hook{nullptr};
}  // namespace

namespace detail {

Env effective_env(const std::optional<Env>& env) {
  Env base = env ? *env : current_environ();
  if (EnvHook h = g_hook.load()) return h(base);
  return base;
}

std::string timeout_error(const Argv& argv, std::chrono::milliseconds timeout) {
  return fmt::format("Command '{}' timed out after {} seconds", join_argv(argv),
                     static_cast<double>(timeout.count()) / 1000.0);
}

}  // namespace detail

void set_child_env_hook(EnvHook hook) { g_hook.store(hook); }
EnvHook child_env_hook() { return g_hook.load(); }

Runner& system_runner() { return native::runner(); }

RunOptions with_timeout(std::chrono::milliseconds timeout) {
  RunOptions o;
  o.timeout = timeout;
  return o;
}

Env current_environ() { return native::environ_map(); }

std::string join_argv(const Argv& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out;
}

std::string windows_command_line(const Argv& argv) {
  // The C runtime splits at blanks and tabs outside quotes; backslashes are literal except
  // when they precede a double quote, where 2n backslashes give n and an escaped quote follows.
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i) out += ' ';
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
        out += '"';
      } else {
        out.append(backslashes, '\\');
        out += c;
      }
      backslashes = 0;
    }
    // Before the closing quote the trailing backslashes must be doubled.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

std::string windows_environment_block(const Env& env) {
  // Windows compares names without regard to case and expects the block sorted that way; of
  // two names that differ only in case the first one wins, as a lookup would find it.
  auto upper = [](const std::string& s) {
    std::string u = s;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  };
  std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> entries;
  for (const auto& kv : env) {
    // A name may not be empty or hold '=' (the drive entries "=C:" are the system's own).
    if (kv.first.empty() || kv.first.find('=') != std::string::npos) continue;
    if (kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos) continue;
    entries.emplace_back(upper(kv.first), &kv);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  const std::string* last = nullptr;
  for (const auto& [key, kv] : entries) {
    if (last && *last == key) continue;
    last = &key;
    out += kv->first;
    out += '=';
    out += kv->second;
    out += '\0';
  }
  if (out.empty()) out += '\0';  // an empty block still needs its two terminating NULs
  out += '\0';
  return out;
}

}  // namespace hw::proc
