#pragma once
// The DNS tests log through the shared capture of tests/support, one for the whole test process
// (proxies log from their own threads at any time, so the log must never point back at the
// user's notify.log between tests); a LogCapture here reads what was logged since it began.
#include <string>

#include "support/log_capture.h"

namespace hw::dns::test {

inline hw::test::LogCapture& process_log() {
  static hw::test::LogCapture capture;
  return capture;
}

// Routes the log into the capture (kept for the fixtures that call it first thing).
inline void test_log_path() { (void)process_log(); }

class LogCapture {
 public:
  LogCapture() : start_(process_log().lines().size()) {}
  // The lines logged since this capture began, each ended by "\n".
  std::string text() const {
    auto lines = process_log().lines();
    std::string out;
    for (size_t i = start_; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  size_t start_;
};

}  // namespace hw::dns::test
