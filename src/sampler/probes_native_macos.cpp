// macOS has no X server of its own to ask; make_probes never picks the Linux probes there.
#include "sampler/x11_display.h"

namespace hw::sampler {

std::unique_ptr<X11Display> _x11_connect(const std::string&) { return nullptr; }

}  // namespace hw::sampler
