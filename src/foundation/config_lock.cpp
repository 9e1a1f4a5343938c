#include "foundation/config_lock.h"

namespace hw::config {

std::mutex& config_lock() {
  static std::mutex m;
  return m;
}

}  // namespace hw::config
