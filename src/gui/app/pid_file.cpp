#include "gui/app/pid_file.h"

#include <fmt/format.h>

#include <QCoreApplication>

#include <charconv>
#include <string>
#include <system_error>

#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "foundation/paths.h"

namespace hw::gui {

std::filesystem::path _pid_file_path() { return paths::get_user_data_dir() / PID_FILE_NAME; }

void _write_pid_file() {
  try {
    write_file_atomic(_pid_file_path(), std::to_string(QCoreApplication::applicationPid()), false);
  } catch (const std::exception& e) {
    notify(fmt::format("single-instance: cannot write the pid file ({})", e.what()));
  }
}

void _remove_pid_file() {
  try {
    std::error_code ec;
    std::filesystem::remove(_pid_file_path(), ec);
  } catch (...) {
  }
}

std::optional<long long> _read_pid_file() {
  try {
    std::string text = read_file(_pid_file_path());
    size_t b = text.find_first_not_of(" \t\r\n\f\v");
    size_t e = text.find_last_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::nullopt;
    long long pid = 0;
    auto [end, ec] = std::from_chars(text.data() + b, text.data() + e + 1, pid);
    if (ec != std::errc() || end != text.data() + e + 1 || pid <= 0) return std::nullopt;
    return pid;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace hw::gui
