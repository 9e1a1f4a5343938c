#pragma once
// The DNS tests send the log to a file of their own; a capture reads what was logged since it began.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/log.h"

namespace hw::dns::test {

inline std::filesystem::path test_log_path() {
  static const std::filesystem::path p = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("hw_dns_tests_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    hw::set_log_file_for_tests(dir / "notify.log");
    hw::set_log_stdout(false);
    return dir / "notify.log";
  }();
  return p;
}

class LogCapture {
 public:
  LogCapture() : start_(size()) {}
  std::string text() const {
    std::ifstream in(test_log_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    return all.size() > start_ ? all.substr(start_) : std::string();
  }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  static size_t size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(test_log_path(), ec);
    return ec ? 0 : static_cast<size_t>(n);
  }
  size_t start_;
};

}  // namespace hw::dns::test
