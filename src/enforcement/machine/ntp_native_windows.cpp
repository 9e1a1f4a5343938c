#include "enforcement/machine/ntp.h"

namespace hw::machine {

bool _effective_root() { return false; }

}  // namespace hw::machine
