#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace hw {

// Replaces `path` with `content` through a temporary file in the same directory and a rename,
// so a crash leaves either the old or the new file, never a truncated one. The new file keeps
// the old one's owner and permission bits (on Windows its ACL is re-applied by the caller).
// With `durable`, the data and the directory entry are flushed to disk before returning.
// With a `mode` (for example 0600 for a secret), the temporary file is created with exactly
// that mode and the old file's bits are not copied: the content is never readable by more
// accounts than `mode` allows, not even before the rename.
// Throws std::filesystem::filesystem_error / std::system_error on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, bool durable,
                       std::optional<unsigned> mode = std::nullopt);

// Reads a whole file; throws on failure.
std::string read_file(const std::filesystem::path& path);

}  // namespace hw
