#pragma once
// The Linux probes: X11 by asking the X server directly over one kept connection (xprop and
// xprintidle only where no connection can be made), GNOME on Wayland through the product's shell
// extension on the session bus, and GNOME's idle monitor. Builds everywhere (Qt D-Bus, the
// process runner and the X11 display interface); tests give it their own bus, runner,
// environment, X connection and /proc.
#include <QDBusConnection>
#include <QVariantList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/process.h"
#include "sampler/probes.h"
#include "sampler/x11_display.h"

namespace hw::sampler {

inline constexpr const char* REASON_EXTENSION_INACTIVE = "gnome_extension_inactive";
inline constexpr const char* REASON_WAYLAND_UNSUPPORTED = "wayland_unsupported";
inline constexpr const char* UNAVAILABLE_LOG = "app sampling unavailable: {}";

inline constexpr const char* MUTTER_IDLE_SERVICE = "org.gnome.Mutter.IdleMonitor";
inline constexpr const char* MUTTER_IDLE_PATH = "/org/gnome/Mutter/IdleMonitor/Core";
inline constexpr const char* MUTTER_IDLE_INTERFACE = "org.gnome.Mutter.IdleMonitor";
inline constexpr const char* MUTTER_IDLE_METHOD = "GetIdletime";

// One call without arguments on a bus: the reply's arguments in order, or none when there is no
// connection or the reply is an error.
using BusCall = std::function<std::optional<QVariantList>(const QString& service, const QString& path,
                                                          const QString& interface, const QString& method)>;
// Calls on that connection (Qt's default reply time-out).
BusCall _dbus_call_on(QDBusConnection connection);
// Calls on the user's session bus.
BusCall _dbus_call();

// A reply value as a whole number when it is one of the integer types a bus can carry.
std::optional<long long> _bus_integer(const QVariant& v);

struct LinuxProbeOptions {
  proc::Runner* runner = nullptr;  // null: the system runner
  BusCall bus;                     // null: the session bus
  // The environment (WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP); null: this process's.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::filesystem::path proc_root = "/proc";
  // Opens the X connection for the display named by DISPLAY; null: XCB (_x11_connect).
  X11Connect x11;
};

class LinuxProbes : public Probes {
 public:
  explicit LinuxProbes(LinuxProbeOptions opts = {});

  double idle_seconds() override;
  Foreground foreground() override;
  std::string unavailable_reason() override { return reason_; }
  void enable_gnome_extension() override;

  // Application name and executable path of a process (title left empty); both empty for 0.
  Foreground _app_for_pid(long long pid) const;
  Foreground _foreground_x11();
  // The command-based X11 probe, for when no X connection can be made.
  Foreground _foreground_x11_commands();
  // The answer for the focused window the X server named: the application of its process, or
  // its WM_CLASS class name when no readable process is named (xterm and other Xt programs
  // leave _NET_WM_PID out), so that its time is not lost.
  Foreground _foreground_of(const X11Focus& focus) const;
  Foreground _foreground_gnome_wayland();
  // Logs a new non-empty reason once; the same reason again logs nothing.
  void _set_reason(const std::string& reason);

  bool _is_wayland() const;
  bool _is_gnome() const;

 private:
  std::string run_text(const proc::Argv& argv, bool& ok);
  // The open connection, a new one when there is none or the last one failed, or null when none
  // can be made (no DISPLAY, no server).
  X11Display* x11();

  LinuxProbeOptions opts_;
  std::string reason_;
  std::unique_ptr<X11Display> x11_;
};

}  // namespace hw::sampler
