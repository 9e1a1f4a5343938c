#pragma once
// Shared fixture of the control and cloud tests: a temporary install directory as the service's
// base, the log captured, and a PBKDF2 round count small enough that hashing is quick (the
// algorithm is the same; only the count differs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/client.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::test {

inline constexpr int TEST_PBKDF2_ITERATIONS = 1000;

// Fixes the constants once for the whole test program, before any test reads them.
inline void use_test_constants() {
  static const bool once = [] {
    proc::set_environ_var("HOURWARDEN_PBKDF2_ITERATIONS", std::to_string(TEST_PBKDF2_ITERATIONS));
    config::init_constants();
#ifdef _WIN32
    // The client sends nothing to a listener that is not the LocalSystem service. Here the
    // server runs inside this test process under the tester's account (and Wine has no
    // LocalSystem, nor owners in its TCP table), so the check is replaced for the whole program.
    control::set_listener_check(
        [](const net::Endpoint4&, const net::Endpoint4&) { return net::ListenerVerdict{true, {}, ""}; });
#endif
    return true;
  }();
  (void)once;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_constants();
    install_ = std::make_unique<TempDir>();
    paths::set_base_dir_for_tests(install_->path());
    log_.reset();
    log_ = std::make_unique<LogCapture>();
  }
  void TearDown() override {
    log_.reset();
  }
  const std::filesystem::path& dir() const { return install_->path(); }
  std::vector<std::string> log_lines() const { return log_->lines(); }
  long log_count(const std::string& line) const { return log_->count(line); }

  std::unique_ptr<TempDir> install_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace hw::test
