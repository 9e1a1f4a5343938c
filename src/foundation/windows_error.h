#pragma once
// The system's own text for a Windows error code (Windows builds only).
#include <string>

namespace hw {

// The message for `code` in UTF-8, without its trailing line break; empty when the system has none.
std::string windows_error_message(unsigned long code);

}  // namespace hw
