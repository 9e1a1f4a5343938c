#include "support/log_capture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/log.h"

namespace hw::test {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
int g_depth = 0;  // captures alive

// One file per test process, kept for the process's life (captures only read past offsets) and
// removed at its end.
struct CaptureDir {
  fs::path dir = fs::temp_directory_path() / ("hw_test_log_" + std::to_string(::getpid()));
  CaptureDir() { fs::create_directories(dir); }
  ~CaptureDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& capture_file() {
  static const CaptureDir d;
  static const fs::path p = d.dir / "notify.log";
  return p;
}

unsigned long long file_size_now() {
  std::error_code ec;
  const auto n = fs::file_size(capture_file(), ec);
  return ec ? 0 : static_cast<unsigned long long>(n);
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_depth++ == 0) {
    set_log_file_for_tests(capture_file());
    set_log_stdout(false);
  }
  start_ = file_size_now();
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (--g_depth == 0) {
    set_log_file_for_tests({});
    set_log_stdout(true);
  }
}

std::string LogCapture::text() const {
  std::ifstream in(capture_file(), std::ios::binary);
  if (!in) return "";
  // A file shorter than where the capture began was rotated meanwhile: all of it is new.
  if (file_size_now() >= start_) in.seekg(static_cast<std::streamoff>(start_));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string l; std::getline(in, l);) {
    auto p = l.find("] ");
    out.push_back(p == std::string::npos ? l : l.substr(p + 2));
  }
  return out;
}

long LogCapture::count(const std::string& line) const {
  auto ls = lines();
  return std::count(ls.begin(), ls.end(), line);
}

long LogCapture::count_prefix(const std::string& prefix) const {
  auto ls = lines();
  return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

long LogCapture::count_text(const std::string& needle) const {
  if (needle.empty()) return 0;
  const std::string t = text();
  long n = 0;
  for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
  return n;
}

void LogCapture::clear() { start_ = file_size_now(); }

}  // namespace hw::test
