#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hw {

// Replaces `path` with `content` through a temporary file in the same directory and a rename,
// so a crash leaves either the old or the new file, never a truncated one. The new file keeps
// the old one's owner and permission bits (on Windows the old file's ACL, through ReplaceFileW).
// With `durable`, the file's data reaches the disk before the rename, and the directory entry
// after it, so that a power loss right after the call finds the new content, not an empty file.
// With a `mode` (for example 0600 for a secret), the temporary file is created with exactly
// that mode and the old file's bits are not copied: the content is never readable by more
// accounts than `mode` allows, not even before the rename. (POSIX only: on Windows the caller
// applies the ACL.)
// Throws std::filesystem::filesystem_error on failure; the old file is then left as it was and
// the temporary file is removed. A directory at `path` is a failure too, and is left as it was.
// With a `temp` path (in the same directory), that fixed name is used instead of a random one;
// a leftover of an interrupted earlier write there is removed first.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, bool durable,
                       std::optional<unsigned> mode = std::nullopt,
                       const std::optional<std::filesystem::path>& temp = std::nullopt);

// Reads a whole file; throws on failure, also when the read fails part-way (a failing device
// must never read as a shorter or empty file).
std::string read_file(const std::filesystem::path& path);

// The steps of write_file_atomic, in the order they happen. FlushFile and FlushDir only when
// durable. FlushDir is best effort on every platform: a file system that cannot flush a
// directory leaves the rename to its own journal, and the new file stands all the same.
// Overwrite and FlushRecord are RecordFile's in-place write and its flush.
enum class FileStep { CreateTemp, Write, FlushFile, Close, Replace, FlushDir, Overwrite, FlushRecord };
const char* file_step_name(FileStep s);

// A test seam: called before each step with the file the step works on (the temporary file, or
// the directory for FlushDir). A non-zero result makes that step fail with that errno value, as a
// full disk or a failing device would. Per thread, so a test sees only its own writes; an empty
// hook removes it.
using FileStepHook = std::function<int(FileStep, const std::filesystem::path&)>;
void set_file_step_hook(FileStepHook hook);

namespace atomic_detail {
// The hook's verdict for one step (0: go on).
int step(FileStep s, const std::filesystem::path& p);
// ".<name>.<random hex>.tmp" beside the target.
std::filesystem::path temp_path(const std::filesystem::path& path);
// Throws (EISDIR) when the target is a directory: the writer replaces files only. Checked before
// anything is written, on every platform, because the platforms disagree: rename() refuses,
// while one implementation of ReplaceFileW replaced a directory with the file and said it
// succeeded.
void refuse_directory(const std::filesystem::path& path);
#ifdef _WIN32
// The Windows error of the same kind as the errno value a test hook injects (a full disk, a
// refused access, a read-only medium), so that callers that tell refusals apart see one.
unsigned long windows_error_of(int err);
#endif
}  // namespace atomic_detail

}  // namespace hw
