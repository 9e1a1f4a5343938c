#pragma once
// Sends the log to a private file of the test process and reads back what was logged since a
// capture began. Captures nest: each one remembers where the file stood when it started (an
// offset, so an inner capture sees only its own lines and an outer one still sees everything),
// and when the last one ends the log goes back to its normal place and to the console.
#include <string>
#include <vector>

namespace hw::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since this capture began (or was last cleared), as written.
  std::string text() const;
  // The same line by line, "[YYYY-MM-DD HH:MM:SS] " removed.
  std::vector<std::string> lines() const;
  // Lines equal to `line`; lines starting with `prefix`; occurrences of `needle` anywhere.
  long count(const std::string& line) const;
  long count_prefix(const std::string& prefix) const;
  long count_text(const std::string& needle) const;
  // Forgets what was logged so far (for this capture only).
  void clear();

 private:
  unsigned long long start_;
};

}  // namespace hw::test
