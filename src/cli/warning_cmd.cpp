// `hourwarden warning --reason TEXT`: the fullscreen warning, started by the service inside the
// user's desktop. The window code lives in the GUI module, which only this command and `gui`
// ever load.
#include <fmt/format.h>

#include <exception>

#include "cli/gui_loader.h"
#include "cli/handlers.h"
#include "foundation/log.h"

namespace hw::cli {

namespace {
constexpr const char* kMsgFailed = "Warning screen failed: {}";
}

void cmd_warning(const Args& a) {
  using Entry = int (*)(int, char**, const char*);
  Entry entry = nullptr;
  try {
    entry = reinterpret_cast<Entry>(load_gui_symbol("hw_warning_main"));
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgFailed, e.what()));
    throw ExitStatus{1};
  }
  int rc = entry(a.argc, a.argv, a.reason.c_str());
  if (rc != 0) throw ExitStatus{rc};
}

}  // namespace hw::cli
