#pragma once
// A private X server (Xvfb) that a test starts, ends and starts again by its PID, and a plain X
// client on it that makes windows with exactly the properties a test wants (or without them),
// and can play the window manager's part of naming the active window.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace hw::test {

class PrivateXServer {
 public:
  // Starts on a display number of the server's choosing, or on `display` (":N") when given, with
  // one screen of `screen` (WIDTHxHEIGHTxDEPTH).
  explicit PrivateXServer(const std::string& display = "", std::string screen = "640x480x24")
      : screen_(std::move(screen)) {
    start(display);
  }
  ~PrivateXServer() { stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool up() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

  // Ends the server and waits for it, as a crash or a logout would end it.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // A new server on the same display number.
  bool restart() {
    const std::string d = display_;
    stop();
    start(d);
    return up() && display_ == d;
  }

 private:
  void start(const std::string& display) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string fd = std::to_string(fds[1]);
      if (display.empty())
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen_.c_str(), "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
      else
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen_.c_str(),
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    display_ = number.empty() ? "" : ":" + number;
    if (display_.empty()) stop();
  }

  std::string screen_;
  pid_t pid_ = -1;
  std::string display_;
};

// One connection to a test's X server, making windows with the properties given.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XClient() { xcb_disconnect(c_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return xcb_connection_has_error(c_) == 0 && root_ != 0; }
  xcb_window_t root() const { return root_; }
  xcb_connection_t* connection() const { return c_; }

  xcb_atom_t atom(const std::string& name) {
    auto r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return a;
  }

  // A mapped top-level window; each property is set only when given.
  xcb_window_t window(std::optional<uint32_t> pid, std::optional<std::string> net_wm_name,
                      std::optional<std::string> wm_name, std::optional<std::string> wm_class,
                      const std::string& wm_name_type = "STRING") {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (pid) set(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, pid.operator->(), 1);
    if (net_wm_name) set(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, net_wm_name->data(), net_wm_name->size());
    if (wm_name) set(w, XCB_ATOM_WM_NAME, atom(wm_name_type), 8, wm_name->data(), wm_name->size());
    if (wm_class) set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class->data(), wm_class->size());
    xcb_map_window(c_, w);
    sync();
    return w;
  }

  // What a window manager does when the focus moves (None: no window is active).
  void set_active(xcb_window_t w) {
    set(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, &w, 1);
    sync();
  }
  // Asks the window manager to activate a window, as a pager does.
  void request_active(xcb_window_t w) {
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;  // source: a pager, which the window manager obeys
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    sync();
  }
  xcb_window_t active() {
    auto r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t w = 0;
    if (r && xcb_get_property_value_length(r) >= 4) std::memcpy(&w, xcb_get_property_value(r), sizeof w);
    std::free(r);
    return w;
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }

 private:
  void set(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format, const void* data, size_t n) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, format, static_cast<uint32_t>(n), data);
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace hw::test
