#pragma once
// Records the steps of the atomic writer on this thread, and can make one of them fail.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"

namespace hw::test {

class FileSteps {
 public:
  FileSteps() {
    set_file_step_hook([this](FileStep s, const std::filesystem::path& p) {
      steps.push_back(file_step_name(s));
      paths.push_back(p);
      return fail_at && *fail_at == s && (fail_name.empty() || p.filename().string().find(fail_name) != std::string::npos)
                 ? fail_errno
                 : 0;
    });
  }
  ~FileSteps() { set_file_step_hook({}); }
  FileSteps(const FileSteps&) = delete;
  FileSteps& operator=(const FileSteps&) = delete;

  std::vector<std::string> steps;
  std::vector<std::filesystem::path> paths;
  std::optional<FileStep> fail_at;
  std::string fail_name;  // only files whose name contains this (empty: any)
  int fail_errno = ENOSPC;  // the disk is full
};

// Entries of a directory whose names end in ".tmp": leftovers of a failed replace.
inline std::vector<std::string> temp_leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

}  // namespace hw::test
