#include "sampler/probes_linux.h"

#include <fmt/format.h>

#include <QDBusMessage>
#include <QMetaType>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "foundation/log.h"
#include "foundation/text.h"

namespace hw::sampler {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto COMMAND_TIMEOUT = 1s;
constexpr auto ENABLE_TIMEOUT = 5s;

std::optional<long long> whole_number(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string strip_quotes(std::string s) {
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] == '"') ++a;
  while (b > a && s[b - 1] == '"') --b;
  return s.substr(a, b - a);
}

}  // namespace

BusCall _dbus_call_on(QDBusConnection connection) {
  return [connection](const QString& service, const QString& path, const QString& interface,
                      const QString& method) -> std::optional<QVariantList> {
    if (!connection.isConnected()) return std::nullopt;
    QDBusMessage reply = connection.call(QDBusMessage::createMethodCall(service, path, interface, method));
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return reply.arguments();
  };
}

BusCall _dbus_call() {
  return [](const QString& service, const QString& path, const QString& interface,
            const QString& method) -> std::optional<QVariantList> {
    // Asked for at each call, not kept: Qt keeps the connection itself, and a bus that was not
    // there at start may be there later.
    return _dbus_call_on(QDBusConnection::sessionBus())(service, path, interface, method);
  };
}

std::optional<long long> _bus_integer(const QVariant& v) {
  switch (v.metaType().id()) {
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
      return v.toLongLong();
    case QMetaType::ULongLong: {
      const qulonglong u = v.toULongLong();
      if (u > static_cast<qulonglong>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    default:
      return std::nullopt;
  }
}

LinuxProbes::LinuxProbes(LinuxProbeOptions opts) : opts_(std::move(opts)) {
  if (!opts_.runner) opts_.runner = &proc::system_runner();
  if (!opts_.bus) opts_.bus = _dbus_call();
  if (!opts_.getenv)
    opts_.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    };
}

bool LinuxProbes::_is_wayland() const {
  auto v = opts_.getenv("WAYLAND_DISPLAY");
  return v && !v->empty();
}

bool LinuxProbes::_is_gnome() const {
  auto v = opts_.getenv("XDG_CURRENT_DESKTOP");
  if (!v) return false;
  std::string upper = *v;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("GNOME") != std::string::npos;
}

std::string LinuxProbes::run_text(const proc::Argv& argv, bool& ok) {
  ok = false;
  try {
    proc::RunResult r = opts_.runner->run(argv, proc::with_timeout(COMMAND_TIMEOUT));
    if (!r.started || r.timed_out) return {};
    ok = true;
    return r.out;
  } catch (...) {
    return {};
  }
}

void LinuxProbes::_set_reason(const std::string& reason) {
  if (reason != reason_ && !reason.empty()) notify(fmt::format(UNAVAILABLE_LOG, reason));
  reason_ = reason;
}

void LinuxProbes::enable_gnome_extension() {
  if (!(_is_wayland() && _is_gnome())) return;
  try {
    // The extension is installed for every user, but GNOME runs it only once it is enabled in
    // the user's own settings. A shell started before the install sees it at the next login.
    opts_.runner->run({"gnome-extensions", "enable", GNOME_EXTENSION_UUID}, proc::with_timeout(ENABLE_TIMEOUT));
  } catch (...) {
  }
}

double LinuxProbes::idle_seconds() {
  try {
    if (auto reply = opts_.bus(MUTTER_IDLE_SERVICE, MUTTER_IDLE_PATH, MUTTER_IDLE_INTERFACE, MUTTER_IDLE_METHOD);
        reply && !reply->isEmpty())
      if (auto ms = _bus_integer(reply->front())) return static_cast<double>(*ms) / 1000.0;
  } catch (...) {
  }
  bool ok = false;
  std::string out = text::trim(run_text({"xprintidle"}, ok));
  if (ok && !out.empty())
    if (auto ms = whole_number(out)) return static_cast<double>(*ms) / 1000.0;
  return 0.0;
}

Foreground LinuxProbes::_app_for_pid(long long pid) const {
  Foreground fg;
  if (pid <= 0) return fg;
  const fs::path dir = opts_.proc_root / std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec && !exe.empty()) {
    fg.exe_path = exe.string();
    fg.app = _app_name_of_path(fg.exe_path);
    return fg;
  }
  // Another user's process: its exe link is closed to us, its short name is not.
  std::ifstream comm(dir / "comm", std::ios::binary);
  if (comm) {
    std::stringstream ss;
    ss << comm.rdbuf();
    fg.app = text::trim(ss.str());
  }
  return fg;
}

Foreground LinuxProbes::_foreground_x11() {
  bool ok = false;
  const std::string root = run_text({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, ok);
  if (!ok) return {};
  const auto hash = root.rfind('#');
  if (hash == std::string::npos) return {};
  const std::string id = text::trim(root.substr(hash + 1));
  if (id.empty() || id == "0x0") return {};

  const std::string props = run_text({"xprop", "-id", id, "WM_NAME", "_NET_WM_PID"}, ok);
  std::string title;
  long long pid = 0;
  std::istringstream in(props);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.rfind("WM_NAME", 0) == 0)
      title = strip_quotes(text::trim(line.substr(eq + 1)));
    else if (line.find("_NET_WM_PID") != std::string::npos)
      pid = whole_number(text::trim(line.substr(eq + 1))).value_or(0);
  }
  Foreground fg = _app_for_pid(pid);
  fg.title = title;
  return fg;
}

Foreground LinuxProbes::_foreground_gnome_wayland() {
  std::optional<QVariantList> reply;
  try {
    reply = opts_.bus(GNOME_SHELL_SERVICE, GNOME_EXTENSION_PATH, GNOME_EXTENSION_INTERFACE, GNOME_EXTENSION_METHOD);
  } catch (...) {
    reply.reset();
  }
  if (!reply || reply->size() != 3) {
    _set_reason(REASON_EXTENSION_INACTIVE);
    return {};
  }
  _set_reason("");
  const std::string app_id = (*reply)[0].toString().toStdString();
  const std::string title = (*reply)[1].toString().toStdString();
  const long long pid = _bus_integer((*reply)[2]).value_or(0);
  Foreground fg = _app_for_pid(pid);
  if (fg.app.empty()) fg.app = app_id;
  fg.title = title;
  return fg;
}

Foreground LinuxProbes::foreground() {
  if (!_is_wayland()) return _foreground_x11();
  if (_is_gnome()) return _foreground_gnome_wayland();
  // An unprivileged Wayland client cannot read another client's window, and no other compositor
  // offers a way.
  _set_reason(REASON_WAYLAND_UNSUPPORTED);
  return {};
}

}  // namespace hw::sampler
