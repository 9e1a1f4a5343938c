#pragma once
// The Windows probes: the arithmetic that is the same everywhere (tested on Linux), and the
// factory of the user32/kernel32 probes, which exist only in a Windows build. Qt-free.
#include <cstdint>
#include <memory>

#include "sampler/probes.h"

namespace hw::sampler {

// Milliseconds between the last input and now, both as 32-bit tick counts (GetTickCount,
// LASTINPUTINFO.dwTime). Taken modulo 2^32, so the counter's wrap after 49.7 days does not matter.
std::uint32_t _idle_milliseconds(std::uint32_t now_tick, std::uint32_t last_input_tick);

// The user32/kernel32 probes; on other platforms probes that see nothing.
std::unique_ptr<Probes> _windows_native_probes();

}  // namespace hw::sampler
