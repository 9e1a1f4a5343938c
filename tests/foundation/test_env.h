#pragma once
// Shared fixture: a temporary install directory and log file for the foundation tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::test {

class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = std::make_unique<TempDir>();
    paths::set_base_dir_for_tests(install_->path());
    log_.reset();  // the old capture lets go of the log before the new one takes it
    log_ = std::make_unique<LogCapture>();
  }
  // The log lines written so far, without their time stamps.
  std::vector<std::string> log_lines() const { return log_->lines(); }
  const std::filesystem::path& dir() const { return install_->path(); }
  std::unique_ptr<TempDir> install_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace hw::test
