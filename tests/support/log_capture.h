#pragma once
// Sends the log to a private file for the life of a test and reads its lines back without the
// time stamps.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "support/temp_dir.h"

namespace hw::test {

class LogCapture {
 public:
  LogCapture() {
    set_log_file_for_tests(dir_.path() / "notify.log");
    set_log_stdout(false);
  }
  ~LogCapture() {
    set_log_file_for_tests({});
    set_log_stdout(true);
  }
  // Every line logged so far, "[YYYY-MM-DD HH:MM:SS] " removed.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "notify.log", ec)) return out;
    std::istringstream in(read_text(dir_.path() / "notify.log"));
    for (std::string l; std::getline(in, l);) {
      auto p = l.find("] ");
      out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
  }
  long count(const std::string& line) const {
    auto ls = lines();
    return std::count(ls.begin(), ls.end(), line);
  }
  long count_prefix(const std::string& prefix) const {
    auto ls = lines();
    return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  void clear() { write_text(dir_.path() / "notify.log", ""); }

 private:
  TempDir dir_;
};

}  // namespace hw::test
