#include "foundation/log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <string>

#include "foundation/clock.h"
#include "foundation/home_dir.h"
#include "foundation/log_native.h"

namespace hw {

namespace fs = std::filesystem;

namespace {
std::mutex g_cfg_mutex;  // guards the test overrides only; writing a line takes no lock
fs::path g_log_override;
std::atomic<std::FILE*> g_console{nullptr};
std::atomic<bool> g_console_set{false};

std::FILE* console() { return g_console_set.load() ? g_console.load() : stdout; }

bool print_console(std::FILE* f, const std::string& line) {
  if (!f) return true;
  std::string out = line + "\n";
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) return false;
  return std::fflush(f) == 0;
}

std::string ascii_only(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    out += '?';
    // Skip the continuation bytes of this character.
    while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace

fs::path log_file() {
  {
    std::lock_guard<std::mutex> lk(g_cfg_mutex);
    if (!g_log_override.empty()) return g_log_override;
  }
  return home_dir() / "notify.log";
}

void set_log_file_for_tests(const fs::path& p) {
  std::lock_guard<std::mutex> lk(g_cfg_mutex);
  g_log_override = p;
}

void set_log_stdout(bool enabled) { set_log_console(enabled ? stdout : nullptr); }

void set_log_console(std::FILE* stream) {
  g_console.store(stream);
  g_console_set.store(true);
}

void _rotate_log(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec || size < LOG_MAX_BYTES) return;
  auto backup = [&](int n) { return fs::path(p.string() + "." + std::to_string(n)); };
  if (fs::exists(backup(LOG_BACKUP_COUNT), ec)) {
    if (!fs::remove(backup(LOG_BACKUP_COUNT), ec) || ec) return;
  }
  for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
    if (fs::exists(backup(n), ec)) {
      fs::rename(backup(n), backup(n + 1), ec);
      if (ec) return;
    }
  }
  fs::rename(p, backup(1), ec);
}

void notify(std::string_view content) {
  try {
    std::string line = "[" + local_timestamp(std::chrono::system_clock::now()) + "] " + std::string(content);
    std::FILE* out = console();
    if (!print_console(out, line)) {
      std::clearerr(out);
      if (!print_console(out, ascii_only(line))) std::clearerr(out);
    }
    fs::path p = log_file();
    _rotate_log(p);
    std::string err;
    if (!log_native::append(p, line + "\n", err)) {
      if (out && !print_console(out, "Failed to write log: " + err)) std::clearerr(out);
    }
  } catch (...) {
    // Logging must never stop its caller.
  }
}

}  // namespace hw
