#pragma once
// Shared fixture: a temporary install directory and log file for the foundation tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "support/temp_dir.h"

namespace hw::test {

class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = std::make_unique<TempDir>();
    paths::set_base_dir_for_tests(install_->path());
    set_log_file_for_tests(install_->path() / "test-notify.log");
    set_log_console(nullptr);
  }
  // The log lines written so far, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(install_->path() / "test-notify.log", ec)) return out;
    std::string all = read_text(install_->path() / "test-notify.log");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      std::string line = all.substr(pos, nl - pos);
      out.push_back(line.size() > 22 ? line.substr(22) : line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  const std::filesystem::path& dir() const { return install_->path(); }
  std::unique_ptr<TempDir> install_;
};

}  // namespace hw::test
