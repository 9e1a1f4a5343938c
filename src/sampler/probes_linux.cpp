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
#include <vector>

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

// The quoted texts of an xprop value (`"xterm", "XTerm"`), a backslash taking the next character
// as it is.
std::vector<std::string> quoted_texts(std::string_view v) {
  std::vector<std::string> out;
  bool in = false;
  std::string cur;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!in) {
      if (c == '"') {
        in = true;
        cur.clear();
      }
    } else if (c == '\\' && i + 1 < v.size()) {
      cur += v[++i];
    } else if (c == '"') {
      in = false;
      out.push_back(cur);
    } else {
      cur += c;
    }
  }
  return out;
}

void append_latin1(std::string& out, std::string_view bytes) {
  for (unsigned char b : bytes) text::append_utf8(out, b);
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

std::string _x11_text(std::string_view bytes, X11TextType type) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string out;
  switch (type) {
    case X11TextType::Utf8:
      for (std::size_t i = 0; i < bytes.size();) {
        const text::Utf8Char ch = text::utf8_at(bytes, i);
        if (ch.valid)
          out.append(bytes.substr(i, ch.len));
        else
          text::append_utf8(out, text::REPLACEMENT_CHAR);
        i += ch.len;
      }
      return out;
    case X11TextType::Latin1:
      append_latin1(out, bytes);
      return out;
    case X11TextType::CompoundText:
      // ESC, intermediate bytes (0x20-0x2F), one final byte (0x30-0x7E): a switch of character
      // set, which a Latin-1 reading leaves out.
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\x1b') {
          append_latin1(out, bytes.substr(i, 1));
          continue;
        }
        ++i;
        while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
      }
      return out;
  }
  return out;
}

std::string _x11_wm_class(std::string_view bytes, X11TextType type) {
  // "instance\0class\0": the class is the second of the two.
  const auto nul = bytes.find('\0');
  if (nul == std::string_view::npos) return {};
  return _x11_text(bytes.substr(nul + 1), type);
}

LinuxProbes::LinuxProbes(LinuxProbeOptions opts) : opts_(std::move(opts)) {
  if (!opts_.runner) opts_.runner = &proc::system_runner();
  if (!opts_.x11) opts_.x11 = _x11_connect;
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

X11Display* LinuxProbes::x11() {
  if (x11_ && x11_->ok()) return x11_.get();
  x11_.reset();
  const std::string display = opts_.getenv("DISPLAY").value_or("");
  if (display.empty()) return nullptr;
  try {
    x11_ = opts_.x11(display);
  } catch (...) {
    x11_.reset();
  }
  return x11_.get();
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
  // A connection that broke while asking (the server restarted) is replaced once at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    X11Display* x = x11();
    if (!x) break;
    const std::optional<long long> ms = x->idle_ms();
    if (!x->ok()) continue;
    // A server without the screen-saver extension cannot say, and xprintidle asks that same
    // extension.
    return ms ? static_cast<double>(*ms) / 1000.0 : 0.0;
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

Foreground LinuxProbes::_foreground_of(const X11Focus& focus) const {
  if (!focus.has_window) return {};
  Foreground fg = _app_for_pid(focus.pid);
  if (fg.app.empty()) {
    fg.app = focus.wm_class;
    fg.exe_path.clear();
  }
  fg.title = focus.title;
  return fg;
}

Foreground LinuxProbes::_foreground_x11() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    X11Display* x = x11();
    if (!x) break;
    const X11Focus focus = x->focus();
    if (!x->ok()) continue;
    return _foreground_of(focus);
  }
  return _foreground_x11_commands();
}

Foreground LinuxProbes::_foreground_x11_commands() {
  bool ok = false;
  const std::string root = run_text({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, ok);
  if (!ok) return {};
  const auto hash = root.rfind('#');
  if (hash == std::string::npos) return {};
  const std::string id = text::trim(root.substr(hash + 1));
  if (id.empty() || id == "0x0") return {};

  const std::string props = run_text({"xprop", "-id", id, "WM_NAME", "_NET_WM_PID", "WM_CLASS"}, ok);
  X11Focus focus;
  focus.has_window = true;
  std::istringstream in(props);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.rfind("WM_NAME", 0) == 0) {
      focus.title = strip_quotes(text::trim(line.substr(eq + 1)));
    } else if (line.find("_NET_WM_PID") != std::string::npos) {
      focus.pid = whole_number(text::trim(line.substr(eq + 1))).value_or(0);
    } else if (line.rfind("WM_CLASS", 0) == 0) {
      const auto texts = quoted_texts(std::string_view(line).substr(eq + 1));
      if (texts.size() >= 2) focus.wm_class = texts[1];
    }
  }
  return _foreground_of(focus);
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
