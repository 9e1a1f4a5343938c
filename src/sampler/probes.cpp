#include "sampler/probes.h"

#include "foundation/process.h"
#include "sampler/probes_linux.h"
#include "sampler/probes_macos.h"
#include "sampler/probes_windows.h"

namespace hw::sampler {

std::unique_ptr<Probes> make_probes(Platform p) {
  switch (p) {
    case Platform::Windows:
      return _windows_native_probes();
    case Platform::Darwin:
      return std::make_unique<MacProbes>(proc::system_runner());
    case Platform::Linux:
    default:
      return std::make_unique<LinuxProbes>();
  }
}

Probes& platform_probes() {
  static std::unique_ptr<Probes> probes = make_probes(current_platform());
  return *probes;
}

double idle_seconds() { return platform_probes().idle_seconds(); }
Foreground foreground() { return platform_probes().foreground(); }
std::string unavailable_reason() { return platform_probes().unavailable_reason(); }
void enable_gnome_extension() { platform_probes().enable_gnome_extension(); }

std::string _app_name_of_path(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace hw::sampler
