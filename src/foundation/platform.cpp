#include "foundation/platform.h"

namespace hw {

Platform current_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::Darwin;
#else
  return Platform::Linux;
#endif
}

const char* platform_name(Platform p) {
  switch (p) {
    case Platform::Windows: return "Windows";
    case Platform::Darwin: return "Darwin";
    case Platform::Linux: return "Linux";
  }
  return "Linux";
}

}  // namespace hw
