#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/set_password_terminal.h"
#include "foundation/unique_fd.h"

namespace hw::cli {

namespace {
bool write_all(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n <= 0) return false;
    text += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n' || c == '\r') return line;
    line += c;
  }
}
}  // namespace

std::optional<std::string> read_hidden_line(const char* prompt) {
  // The controlling terminal first, as a password prompt should: standard input may be a pipe.
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int in = tty ? tty.get() : STDIN_FILENO;
  const int out = tty ? tty.get() : STDERR_FILENO;
  std::fflush(stdout);
  termios saved{};
  const bool is_term = ::tcgetattr(in, &saved) == 0;
  if (is_term) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(in, TCSAFLUSH, &quiet);
  }
  write_all(out, prompt);
  auto line = read_line(in);
  if (is_term) ::tcsetattr(in, TCSAFLUSH, &saved);
  write_all(out, "\n");
  return line;
}

bool set_password_lacks_privilege() { return ::geteuid() != 0; }

}  // namespace hw::cli
