#include "sampler/probes_windows.h"

namespace hw::sampler {

std::uint32_t _idle_milliseconds(std::uint32_t now_tick, std::uint32_t last_input_tick) {
  // Unsigned subtraction is already modulo 2^32.
  return static_cast<std::uint32_t>(now_tick - last_input_tick);
}

}  // namespace hw::sampler
