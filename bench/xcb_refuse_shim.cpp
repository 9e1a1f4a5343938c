// Preloaded into the tray by bench/sampler_tick.sh to measure the command-based probe in the very
// same tray: xcb_connect called from the GUI module (the sampler's own connection) fails as if no
// X server could be reached, while Qt's connection, made from its platform plugin, goes through.
// A benchmark tool only; never installed.
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstring>

extern "C" xcb_connection_t* xcb_connect(const char* display, int* screen) {
  using ConnectFn = xcb_connection_t* (*)(const char*, int*);
  // libxcb itself, not RTLD_NEXT: Qt's platform plugin brings it in with dlopen, outside the
  // global scope that RTLD_NEXT searches.
  static const auto real = reinterpret_cast<ConnectFn>(dlsym(dlopen("libxcb.so.1", RTLD_LAZY), "xcb_connect"));
  Dl_info info;
  if (dladdr(__builtin_return_address(0), &info) && info.dli_fname && std::strstr(info.dli_fname, "hourwarden_gui"))
    return real("\x01no-display", screen);  // cannot be parsed: XCB's own error connection
  return real(display, screen);
}
