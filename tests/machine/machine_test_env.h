#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::test {

// Log lines and a scratch folder for one test.
class MachineTest : public ::testing::Test {
 protected:
  std::vector<std::string> log_lines() const { return log_.lines(); }
  void clear_log() { log_.clear(); }
  TempDir dir_;

 private:
  LogCapture log_;
};

}  // namespace hw::test
