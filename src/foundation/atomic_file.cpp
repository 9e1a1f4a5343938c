#include "foundation/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace hw {

namespace fs = std::filesystem;

namespace {
thread_local FileStepHook t_hook;
}

const char* file_step_name(FileStep s) {
  switch (s) {
    case FileStep::CreateTemp: return "create";
    case FileStep::Write: return "write";
    case FileStep::FlushFile: return "flush-file";
    case FileStep::Close: return "close";
    case FileStep::Replace: return "replace";
    case FileStep::FlushDir: return "flush-dir";
    case FileStep::Overwrite: return "overwrite";
    case FileStep::FlushRecord: return "flush-record";
  }
  return "?";
}

void set_file_step_hook(FileStepHook hook) { t_hook = std::move(hook); }

namespace atomic_detail {

int step(FileStep s, const fs::path& p) { return t_hook ? t_hook(s, p) : 0; }

void refuse_directory(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec)))
    throw fs::filesystem_error("cannot replace a directory", path, std::make_error_code(std::errc::is_a_directory));
}

fs::path temp_path(const fs::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path name = ".";
  name += path.filename();
  name += std::string(".") + buf + ".tmp";
  return dir / name;
}

}  // namespace atomic_detail

}  // namespace hw
