// The record writer on Windows: every write is the durable atomic replace (ReplaceFileW keeps the
// file's ACL), so there is never anything left to flush.
#include "foundation/atomic_file.h"
#include "foundation/record_file.h"

namespace hw {

struct RecordFile::Open {};

RecordFile::RecordFile(unsigned flush_every) : flush_every_(flush_every) {}
RecordFile::~RecordFile() = default;

unsigned RecordFile::unflushed() const { return 0; }

void RecordFile::write(const std::filesystem::path& path, std::string_view content) {
  std::lock_guard lock(mutex_);
  write_file_atomic(path, content, true);
}

void RecordFile::flush() {}
void RecordFile::flush_locked() {}

}  // namespace hw
