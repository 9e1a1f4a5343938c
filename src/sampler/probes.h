#pragma once
// What the sampler asks the desktop every tick: how long the user has been idle, and which
// application, executable and window title are in the foreground. One set of probes per
// platform, chosen once per process by the operating system's name. No probe passes a failure
// on: a failure is the empty or zero answer. Qt-free, so the Windows half builds without Qt.
#include <memory>
#include <string>

#include "foundation/platform.h"

namespace hw::sampler {

struct Foreground {
  std::string app;       // empty: nothing was seen
  std::string exe_path;  // empty when unknown
  std::string title;     // empty when the window has none
  friend bool operator==(const Foreground&, const Foreground&) = default;
};

class Probes {
 public:
  virtual ~Probes() = default;
  // Seconds since the user's last keyboard or pointer input; 0.0 when it cannot be learned.
  virtual double idle_seconds() = 0;
  virtual Foreground foreground() = 0;
  // Why the foreground cannot be seen (a reason code), or the empty text. Linux only.
  virtual std::string unavailable_reason() { return {}; }
  // Enables the product's GNOME Shell extension for this user where that applies. Never fails.
  virtual void enable_gnome_extension() {}
};

// The extension the GNOME probe talks to; the extension itself publishes exactly these names.
inline constexpr const char* GNOME_EXTENSION_UUID = "focus@hourwarden.org";
inline constexpr const char* GNOME_SHELL_SERVICE = "org.gnome.Shell";
inline constexpr const char* GNOME_EXTENSION_PATH = "/org/hourwarden/Focus";
inline constexpr const char* GNOME_EXTENSION_INTERFACE = "org.hourwarden.Focus";
inline constexpr const char* GNOME_EXTENSION_METHOD = "Get";

// The probes of one platform ("Windows", "Darwin", anything else as Linux), over the real
// desktop and the system runner.
std::unique_ptr<Probes> make_probes(Platform p);

// The probes of the platform this process runs on, made on first use and kept for the process.
Probes& platform_probes();

// Shorthands for platform_probes().
double idle_seconds();
Foreground foreground();
std::string unavailable_reason();
void enable_gnome_extension();

// The last path component of an executable path (after the last '/' or '\').
std::string _app_name_of_path(const std::string& path);

}  // namespace hw::sampler
