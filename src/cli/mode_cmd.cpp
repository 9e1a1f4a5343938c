#include <cstdio>

#include "cli/handlers.h"
#include "foundation/state.h"

namespace hw::cli {

void cmd_mode(const Args& a) {
  if (!a.mode_value) {
    std::printf("Current mode: %s\n", state::get_mode().c_str());
    return;
  }
  // A file that cannot be parsed is refused and left as it is; that, like a write failure,
  // escapes: the error on stderr and status 1.
  state::set_mode(*a.mode_value);
  std::printf("Mode set to: %s\n", a.mode_value->c_str());
}

}  // namespace hw::cli
