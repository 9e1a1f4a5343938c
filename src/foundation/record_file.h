#pragma once
// A small file rewritten over and over (the usage count, every 5-second tick), at a fraction of
// write_file_atomic's cost per write and with the same promise after a crash: the file holds
// either an earlier complete content or the new one, never a part of one.
//
// A write whose content has the length the file already has (the count's usual step: "3605" to
// "3610") overwrites the bytes in place with one positioned write on a descriptor kept open. A
// content that short lies in the file's first disk sector, which a disk writes whole, and the
// file's size and blocks do not change, so a crash leaves the old bytes or the new ones. Every
// other write (the first, a new length, a file that was replaced or removed meanwhile) goes
// through write_file_atomic, durably, and the file is opened again.
//
// In-place writes are made durable every `flush_every` writes and whenever flush() is called
// (before the machine is powered off or suspended), not each time: a power loss in between
// loses at most those counts, never the file. (On POSIX a positioned write on a descriptor kept
// open and fdatasync; on Windows WriteFile at offset 0 of the file opened by name for each write,
// its identity checked, and FlushFileBuffers.)
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace hw {

class RecordFile {
 public:
  explicit RecordFile(unsigned flush_every);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Replaces the content of `path`; throws std::filesystem::filesystem_error.
  void write(const std::filesystem::path& path, std::string_view content);
  // Makes the writes so far durable; throws std::filesystem::filesystem_error.
  void flush();
  // In-place writes not yet flushed.
  unsigned unflushed() const;

 private:
  struct Open;
  void flush_locked();

  mutable std::mutex mutex_;
  unsigned flush_every_;
  unsigned unflushed_ = 0;
  std::unique_ptr<Open> open_;
};

}  // namespace hw
