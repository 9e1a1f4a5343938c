#pragma once
// For the rare file that cannot be replaced by a rename (a mount point of its own, such as a
// resolver file that a container runtime bind-mounts): its permission bits, and a rewrite in place.
#include <filesystem>
#include <optional>
#include <string_view>

namespace hw {

// The permission bits (07777) of the regular file at `path`, a link followed; none when it is not
// a regular file or cannot be read, and always none where files have no such bits (Windows).
std::optional<unsigned> regular_file_mode(const std::filesystem::path& path);

// Truncates the file at `path` and writes `content` into the same file, then gives it `mode`
// (where files have permission bits) and flushes it to the disk. Not atomic: a reader may see it
// half-written, which is why it is only the fallback for a file no rename can replace. Throws
// std::filesystem::filesystem_error.
void write_file_in_place(const std::filesystem::path& path, std::string_view content, std::optional<unsigned> mode);

}  // namespace hw
