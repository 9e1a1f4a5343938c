// The X11 probe's connection through XCB: the atoms are interned once per connection, and each
// question sends its requests together and then waits for the replies, so a foreground answer
// costs two round trips and the idle time one. Every wait is bounded; a server that does not
// answer in time, or a connection that breaks, marks the connection failed for the probe to
// replace.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply: a wait with a time limit

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "sampler/x11_display.h"

namespace hw::sampler {

namespace {

using Clock = std::chrono::steady_clock;

// Longest text read from a property, in 32-bit units: far more than a stored title keeps.
constexpr uint32_t TEXT_UNITS = 1024;

enum Atom { NET_ACTIVE_WINDOW, NET_WM_PID, NET_WM_NAME, UTF8_STRING, COMPOUND_TEXT, ATOM_COUNT };
constexpr const char* ATOM_NAMES[ATOM_COUNT] = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING",
                                                "COMPOUND_TEXT"};

// Sends what XCB holds. Writing to a server that has gone raises SIGPIPE, which would end the
// tray wherever it is not ignored: blocked on this thread for the write, and taken if it came.
bool flush_quietly(xcb_connection_t* c) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const int r = xcb_flush(c);
  sigset_t pending;
  if (!sigismember(&old, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    const timespec zero{};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r > 0;
}

template <class T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class XcbDisplay : public X11Display {
 public:
  explicit XcbDisplay(xcb_connection_t* c, int screen) : c_(c) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; it.rem && i < screen; ++i) xcb_screen_next(&it);
    if (it.rem) root_ = it.data->root;
  }
  ~XcbDisplay() override { xcb_disconnect(c_); }
  XcbDisplay(const XcbDisplay&) = delete;
  XcbDisplay& operator=(const XcbDisplay&) = delete;

  // Interns the atoms and looks for the screen-saver extension; false when the server did not
  // answer.
  bool start() {
    if (root_ == XCB_WINDOW_NONE) return false;
    xcb_prefetch_extension_data(c_, &xcb_screensaver_id);
    xcb_intern_atom_cookie_t cookies[ATOM_COUNT];
    for (int i = 0; i < ATOM_COUNT; ++i)
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(ATOM_NAMES[i])), ATOM_NAMES[i]);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(X11_REPLY_TIMEOUT_MS);
    for (int i = 0; i < ATOM_COUNT; ++i) {
      Freed<xcb_intern_atom_reply_t> r{static_cast<xcb_intern_atom_reply_t*>(wait(cookies[i].sequence, deadline))};
      if (!r) return false;
      atoms_[i] = r->atom;
    }
    if (!ok()) return false;
    const auto* ext = xcb_get_extension_data(c_, &xcb_screensaver_id);
    screensaver_ = ext && ext->present;
    return ok();
  }

  bool ok() const override { return !failed_ && xcb_connection_has_error(c_) == 0; }

  X11Focus focus() override {
    X11Focus f;
    if (!ok()) return f;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(X11_REPLY_TIMEOUT_MS);
    auto active = get(xcb_get_property(c_, 0, root_, atoms_[NET_ACTIVE_WINDOW], XCB_ATOM_WINDOW, 0, 1), deadline);
    if (!active || active->format != 32 || xcb_get_property_value_length(active.p) < 4) return f;
    xcb_window_t window = 0;
    std::memcpy(&window, xcb_get_property_value(active.p), sizeof window);
    if (window == XCB_WINDOW_NONE) return f;
    f.has_window = true;

    // Sent together, answered together; a window that closed meanwhile answers with errors,
    // which leave the fields empty.
    const auto pid_c = xcb_get_property(c_, 0, window, atoms_[NET_WM_PID], XCB_ATOM_CARDINAL, 0, 1);
    const auto net_name_c = xcb_get_property(c_, 0, window, atoms_[NET_WM_NAME], atoms_[UTF8_STRING], 0, TEXT_UNITS);
    const auto name_c = xcb_get_property(c_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, TEXT_UNITS);
    const auto class_c = xcb_get_property(c_, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, TEXT_UNITS);
    auto pid = get(pid_c, deadline);
    auto net_name = get(net_name_c, deadline);
    auto name = get(name_c, deadline);
    auto cls = get(class_c, deadline);
    if (pid && pid->format == 32 && xcb_get_property_value_length(pid.p) >= 4) {
      uint32_t v = 0;
      std::memcpy(&v, xcb_get_property_value(pid.p), sizeof v);
      f.pid = v;
    }
    if (net_name && net_name->format == 8) f.title = _x11_text(bytes(net_name.p), X11TextType::Utf8);
    if (f.title.empty() && name && name->format == 8) {
      X11TextType type = X11TextType::Latin1;
      if (name->type == atoms_[UTF8_STRING]) type = X11TextType::Utf8;
      else if (name->type == atoms_[COMPOUND_TEXT]) type = X11TextType::CompoundText;
      f.title = _x11_text(bytes(name.p), type);
    }
    if (cls && cls->format == 8)
      f.wm_class = _x11_wm_class(bytes(cls.p), cls->type == atoms_[UTF8_STRING] ? X11TextType::Utf8 : X11TextType::Latin1);
    return f;
  }

  std::optional<long long> idle_ms() override {
    if (!ok() || !screensaver_) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(X11_REPLY_TIMEOUT_MS);
    const auto cookie = xcb_screensaver_query_info(c_, root_);
    Freed<xcb_screensaver_query_info_reply_t> r{
        static_cast<xcb_screensaver_query_info_reply_t*>(wait(cookie.sequence, deadline))};
    if (!r) return std::nullopt;
    return static_cast<long long>(r->ms_since_user_input);
  }

 private:
  static std::string_view bytes(xcb_get_property_reply_t* r) {
    const int n = xcb_get_property_value_length(r);
    return n > 0 ? std::string_view(static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(n))
                 : std::string_view();
  }

  Freed<xcb_get_property_reply_t> get(xcb_get_property_cookie_t cookie, Clock::time_point deadline) {
    return Freed<xcb_get_property_reply_t>{static_cast<xcb_get_property_reply_t*>(wait(cookie.sequence, deadline))};
  }

  // The reply to one request, or null for an error reply, a broken connection or a server that
  // did not answer by the deadline (the last two fail the connection). XCB's own wait has no
  // time limit, and a tray that hangs with a stuck server is worse than a missed sample.
  void* wait(unsigned int sequence, Clock::time_point deadline) {
    if (failed_) return nullptr;
    if (!flush_quietly(c_)) {
      failed_ = true;
      return nullptr;
    }
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
        std::free(error);
        if (!reply && xcb_connection_has_error(c_)) failed_ = true;
        return reply;
      }
      if (xcb_connection_has_error(c_)) {
        failed_ = true;
        return nullptr;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        failed_ = true;
        return nullptr;
      }
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t atoms_[ATOM_COUNT] = {};
  bool screensaver_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<X11Display> _x11_connect(const std::string& display) {
  if (display.empty()) return nullptr;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  if (!c) return nullptr;
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  auto d = std::make_unique<XcbDisplay>(c, screen);
  if (!d->start()) return nullptr;
  return d;
}

}  // namespace hw::sampler
