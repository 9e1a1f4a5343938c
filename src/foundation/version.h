#pragma once

namespace hw {
// The one definition of the version both processes report.
inline constexpr const char* APP_VERSION = "1.4.1";
}  // namespace hw
