// Entry points that the executable resolves with dlsym after loading this module.
#include "gui/module.h"

#include <cstdio>

extern "C" HW_GUI_EXPORT int hw_gui_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("The tray application is not available yet.\n", stderr);
  return 1;
}
