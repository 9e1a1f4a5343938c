#pragma once
// The C entry points of the GUI module, resolved by the executable at run time.

#define HW_GUI_EXPORT __attribute__((visibility("default")))

extern "C" {
// `hourwarden gui`: runs the tray application; returns the process exit status.
HW_GUI_EXPORT int hw_gui_main(int argc, char** argv);
// `hourwarden warning --reason TEXT`: shows the fullscreen warning; returns the exit status.
HW_GUI_EXPORT int hw_warning_main(int argc, char** argv, const char* reason);
}
