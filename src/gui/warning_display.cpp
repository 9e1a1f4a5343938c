#include "gui/warning_display.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

namespace hw::gui {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool connect_unix(const std::string& path, bool abstract) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  if (path.size() + off >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path + off, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// An X display is usable when its server answers on the local socket; a display on another
// host is left for Qt to try.
std::string x11_problem() {
  std::string display = env("DISPLAY");
  if (display.empty()) return "DISPLAY is not set";
  auto colon = display.rfind(':');
  if (colon == std::string::npos) return fmt::format("could not connect to display {}", display);
  std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return "";
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  std::string sock = "/tmp/.X11-unix/X" + number;
  if (connect_unix(sock, false) || connect_unix(sock, true)) return "";
  return fmt::format("could not connect to display {}", display);
}

std::string wayland_problem() {
  std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::filesystem::path p = name;
  if (p.is_relative()) {
    std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return "XDG_RUNTIME_DIR is not set";
    p = std::filesystem::path(runtime) / name;
  }
  if (connect_unix(p.string(), false)) return "";
  return fmt::format("could not connect to Wayland display {}", p.string());
}

}  // namespace

std::string _display_problem() {
  std::vector<std::string> platforms;
  std::istringstream in(env("QT_QPA_PLATFORM"));
  for (std::string p; std::getline(in, p, ';');) {
    auto c = p.find(':');  // "xcb:option=..." keeps options after a colon
    if (c != std::string::npos) p = p.substr(0, c);
    if (!p.empty()) platforms.push_back(p);
  }
  if (platforms.empty()) {
    if (!env("WAYLAND_DISPLAY").empty()) platforms.push_back("wayland");
    platforms.push_back("xcb");
  }
  std::string first_problem;
  for (const auto& p : platforms) {
    std::string why = p == "xcb" ? x11_problem() : p.rfind("wayland", 0) == 0 ? wayland_problem() : "";
    if (why.empty()) return "";
    if (first_problem.empty()) first_problem = why;
  }
  return first_problem;
}

}  // namespace hw::gui
