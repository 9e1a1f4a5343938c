#pragma once
// The per-platform half of the log: how one line is appended.
#include <filesystem>
#include <string>

namespace hw::log_native {

// Appends `data` to `p` (created when missing) in one write of a freshly opened file, so that
// lines of several threads and processes never interleave. False and `err` on failure.
bool append(const std::filesystem::path& p, const std::string& data, std::string& err);

}  // namespace hw::log_native
