// libFuzzer target: see patterns_entry in targets.h.
#include "foundation/log.h"
#include "targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hw::set_log_file_for_tests("/dev/null");
  hw::set_log_stdout(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  hw::fuzz::patterns_entry(data, size);
  return 0;
}
