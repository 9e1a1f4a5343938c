#include "foundation/paths.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "foundation/home_dir.h"
#include "foundation/platform.h"

#ifndef HW_SOURCE_ROOT
#define HW_SOURCE_ROOT "."
#endif

namespace hw::paths {

namespace {
std::mutex g_mutex;
std::optional<fs::path> g_base_override;

const char* LEGACY_NAME = "tavisk";
const char* PRODUCT_NAME = "hourwarden";
const char* LEGACY_FILES[] = {"auth.json", "config.json", "usage_file.json"};
constexpr const char* MSG_ADOPT_FAILED = "Could not adopt {} as {}: {}";
}  // namespace

fs::path executable_dir() { return executable_path().parent_path(); }

bool is_installed_build() {
  std::error_code ec;
  fs::path dir = executable_dir();
  return !dir.empty() && fs::is_directory(dir / "data", ec);
}

fs::path get_base_dir() {
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (g_base_override) return *g_base_override;
  }
  if (is_installed_build()) {
    fs::path dir = executable_dir();
    // On Windows the executable sits one level below the install directory.
    return current_platform() == Platform::Windows ? dir.parent_path() : dir;
  }
  return fs::path(HW_SOURCE_ROOT);
}

fs::path resource_dir() {
  if (is_installed_build()) return executable_dir() / "data";
  return fs::path(HW_SOURCE_ROOT) / "data";
}

namespace {
// Fixed once per process (tests may pin them before first use). Each fixing is a snapshot that is
// never changed or freed, so the references handed out stay valid on every thread.
struct FixedDirs {
  fs::path script_dir, usage_file;
};
std::atomic<const FixedDirs*> g_fixed_dirs{nullptr};
std::vector<std::unique_ptr<const FixedDirs>> g_all_fixed;  // guarded by g_mutex

const FixedDirs& publish_dirs_locked(const fs::path& dir) {
  g_all_fixed.push_back(std::make_unique<const FixedDirs>(FixedDirs{dir, dir / "usage_file.json"}));
  g_fixed_dirs.store(g_all_fixed.back().get(), std::memory_order_release);
  return *g_all_fixed.back();
}

const FixedDirs& fixed_dirs() {
  if (const FixedDirs* d = g_fixed_dirs.load(std::memory_order_acquire)) return *d;
  const fs::path base = get_base_dir();  // takes g_mutex itself
  std::lock_guard<std::mutex> lk(g_mutex);
  if (const FixedDirs* d = g_fixed_dirs.load(std::memory_order_acquire)) return *d;
  return publish_dirs_locked(base);
}
}  // namespace

void set_base_dir_for_tests(const fs::path& dir) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_base_override = dir;
  publish_dirs_locked(dir);
}

const fs::path& SCRIPT_DIR() { return fixed_dirs().script_dir; }

const fs::path& USAGE_FILE() { return fixed_dirs().usage_file; }

void _adopt_legacy_data_dir(const fs::path& base, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec)) return;
  fs::path legacy = base / LEGACY_NAME;
  if (fs::is_directory(legacy, ec)) fs::rename(legacy, target, ec);  // failure: start empty
}

fs::path get_user_data_dir() {
  fs::path base;
  auto env = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v ? v : "";
  };
  switch (current_platform()) {
    case Platform::Windows: {
      std::string v = env("LOCALAPPDATA");
      base = v.empty() ? home_dir() / "AppData" / "Local" : fs::path(v);
      break;
    }
    case Platform::Darwin:
      base = home_dir() / "Library" / "Application Support";
      break;
    case Platform::Linux: {
      std::string v = env("XDG_DATA_HOME");
      base = v.empty() ? home_dir() / ".local" / "share" : fs::path(v);
      break;
    }
  }
  fs::path target = base / PRODUCT_NAME;
  _adopt_legacy_data_dir(base, target);
  fs::create_directories(target);  // throws on failure
  if (current_platform() != Platform::Windows) {
    std::error_code ec;  // a failure here is ignored: the directory is still usable
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return target;
}

fs::path _legacy_sibling(const fs::path& p) {
  fs::path norm = p.lexically_normal();
  std::vector<fs::path> parts(norm.begin(), norm.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // trailing separator
  for (size_t i = parts.size(); i-- > 0;) {
    if (parts[i] == PRODUCT_NAME) {
      fs::path out;
      for (size_t k = 0; k < parts.size(); ++k) out /= (k == i ? fs::path(LEGACY_NAME) : parts[k]);
      return out;
    }
  }
  return {};
}

void adopt_legacy_install_files() {
  // A development run uses its source tree as the install directory; whatever the tree's folder
  // is called, a sibling folder is nobody's old installation.
  if (!is_installed_build()) return;
  try {
    adopt_legacy_install_files(SCRIPT_DIR());
  } catch (...) {
  }
}

namespace {
// Whether a failed copy was refused for want of rights (an unprivileged start). The Windows
// writer reports the system's own error codes, which this compiler's system_category maps onto
// errno values number for number (5, ERROR_ACCESS_DENIED, would read as EIO), so those are named
// here.
bool refused(const std::error_code& ec) {
#ifdef _WIN32
  constexpr int ERROR_ACCESS_DENIED_ = 5, ERROR_WRITE_PROTECT_ = 19, ERROR_PRIVILEGE_NOT_HELD_ = 1314;
  if (ec.category() == std::system_category())
    return ec.value() == ERROR_ACCESS_DENIED_ || ec.value() == ERROR_WRITE_PROTECT_ ||
           ec.value() == ERROR_PRIVILEGE_NOT_HELD_;
#endif
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// Copies `src` over `dest` through a temporary file beside `dest` and a rename, so that a copy
// that fails part-way (a full disk, an unreadable source) leaves `dest` as it was: a truncated
// config.json would lose every rule, and an empty auth.json would drop the control password.
// Keeps the source's permission bits and modification time.
void copy_replacing(const fs::path& src, const fs::path& dest) {
  const std::string content = read_file(src);
  const auto bits = static_cast<unsigned>(fs::status(src).permissions() & fs::perms::mask);
  write_file_atomic(dest, content, /*durable=*/true, bits);
  std::error_code ec;  // a lost time stamp is no reason to call the copy failed
  auto when = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dest, when, ec);
}
}  // namespace

void adopt_legacy_install_files(const fs::path& script_dir) {
  try {
    std::error_code ec;
    if (fs::exists(script_dir / ADOPTION_MARKER, ec)) return;
    fs::path legacy = _legacy_sibling(script_dir);
    if (legacy.empty() || !fs::is_directory(legacy, ec)) return;
    for (const char* name : LEGACY_FILES) {
      fs::path rpmsave = legacy / (std::string(name) + ".rpmsave");
      fs::path plain = legacy / name;
      fs::path dest = script_dir / name;
      fs::path src;
      if (fs::is_regular_file(rpmsave, ec)) {
        src = rpmsave;  // the user's modified copy beats the installer's default
      } else if (!fs::exists(dest, ec) && fs::is_regular_file(plain, ec)) {
        src = plain;
      } else {
        continue;
      }
      // A copy that fails is logged and not tried again at the next start: the marker below
      // still records that this installation has been adopted, so a broken legacy file is never
      // copied over the live one again and again. An unprivileged start (`hourwarden status`)
      // cannot write here at all: it stays quiet, cannot write the marker either, and leaves the
      // adoption to the service's start.
      try {
        copy_replacing(src, dest);
      } catch (const fs::filesystem_error& e) {
        if (!refused(e.code()))
          notify(fmt::format(MSG_ADOPT_FAILED, src.string(), dest.string(), e.what()));
      } catch (const std::exception& e) {
        notify(fmt::format(MSG_ADOPT_FAILED, src.string(), dest.string(), e.what()));
      }
    }
    // Atomic as well: a half-written marker must not stand for a finished adoption.
    write_file_atomic(script_dir / ADOPTION_MARKER, legacy.string() + "\n", /*durable=*/true);
  } catch (...) {
    // The marker could not be written (an unprivileged start): the next start adopts again.
  }
}

}  // namespace hw::paths
