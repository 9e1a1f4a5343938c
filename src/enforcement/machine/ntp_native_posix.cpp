#include <unistd.h>

#include "enforcement/machine/ntp.h"

namespace hw::machine {

bool _effective_root() { return ::geteuid() == 0; }

}  // namespace hw::machine
