// libFuzzer target: see control_entry in control_target.h. Requests run against a private
// temporary install directory.
#include <cstdlib>
#include <string>

#include "control_target.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/paths.h"

namespace {
std::filesystem::path g_install;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/hw-fuzz-control-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_install = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_install, ec);
  });
  hw::paths::set_base_dir_for_tests(g_install);
  ::setenv("HOURWARDEN_PBKDF2_ITERATIONS", "1", 1);
  hw::config::init_constants();
  hw::set_log_file_for_tests(g_install / "notify.log");
  hw::set_log_stdout(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  hw::fuzz::control_entry(g_install, data, size);
  return 0;
}
