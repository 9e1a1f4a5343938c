#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace hw::test {

// A clock whose sleeps only move its own time forward.
class FakeClock : public Clock {
 public:
  SysTime now() override { return t; }
  void sleep(std::chrono::milliseconds d) override {
    slept.push_back(d);
    t += d;
  }
  SysTime t{};
  std::vector<std::chrono::milliseconds> slept;
};

// Captures the log lines (without time stamps) of one test.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_file_for_tests(dir_.path() / "notify.log");
    set_log_console(nullptr);
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "notify.log", ec)) return out;
    std::string all = read_text(dir_.path() / "notify.log");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      out.push_back(all.substr(pos + 22, nl - pos - 22));
      pos = nl + 1;
    }
    return out;
  }
  TempDir dir_;
};

}  // namespace hw::test
