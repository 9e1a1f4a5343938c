#include "cli/gui_loader.h"
#include "cli/handlers.h"

namespace hw::cli {

void cmd_gui(const Args& a) {
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(load_gui_symbol("hw_gui_main"));
  int rc = entry(a.argc, a.argv);
  if (rc != 0) throw ExitStatus{rc};
}

}  // namespace hw::cli
