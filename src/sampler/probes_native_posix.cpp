// Outside Windows there is no user32 to ask; make_probes never picks these there.
#include "sampler/probes_windows.h"

namespace hw::sampler {

namespace {

class NoWindowsProbes : public Probes {
 public:
  double idle_seconds() override { return 0.0; }
  Foreground foreground() override { return {}; }
};

}  // namespace

std::unique_ptr<Probes> _windows_native_probes() { return std::make_unique<NoWindowsProbes>(); }

}  // namespace hw::sampler
