#include "dns/redirect/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "dns/redirect/texts.h"
#include "foundation/atomic_file.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}
}  // namespace

fs::path _dns_state_path(const RedirectContext& ctx) { return ctx.state_path(); }

std::string _dns_state_text(const Json& record) {
  json::DumpOptions o;
  o.indent = 2;
  o.ensure_ascii = true;
  return json::dump(record, o);
}

void _replace_file(const fs::path& path, const fs::path& tmp, std::string_view content, unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) fail("cannot create", tmp);
  const char* d = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, d, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      fail("cannot write", tmp);
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode; the record and the resolver file are world-readable.
  ::fchmod(fd, static_cast<mode_t>(mode));
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot flush", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot replace", path);
  }
  // The rename itself must survive a power loss, or the record could vanish after a crash.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Json _load_dns_state(const RedirectContext& ctx) {
  fs::path p = _dns_state_path(ctx);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return Json::object();
  try {
    std::string text = read_file(p);
    Json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    return j;
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::STATE_READ_FAILED), e.what()));
    return Json::object();
  }
}

bool _save_dns_state(const Json& record, const RedirectContext& ctx) {
  fs::path p = _dns_state_path(ctx);
  try {
    _replace_file(p, fs::path(p.string() + ".tmp"), _dns_state_text(record));
    return true;
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::STATE_WRITE_FAILED), e.what()));
    return false;
  }
}

void _delete_dns_state(const RedirectContext& ctx) {
  fs::path p = _dns_state_path(ctx);
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    notify(fmt::format(fmt::runtime(text::STATE_DELETE_FAILED), ec.message()));
  }
}

}  // namespace hw::dns::redirect
