// Entry points that the executable resolves with dlsym after loading this module.
#include "gui/module.h"

#include "gui/app/tray_main.h"

extern "C" HW_GUI_EXPORT int hw_gui_main(int argc, char** argv) {
  return hw::gui::run_tray(argc, argv, hw::gui::tray_screens());
}
