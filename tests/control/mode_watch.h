#pragma once
// Watches a directory with inotify while a write happens and records the permission bits of
// every file it sees at every step (created, written, attributes changed, renamed into place),
// so a test can check that a private file was never readable by another account, even for an
// instant. The process umask is cleared meanwhile: a writer that relied on it to narrow a
// 0666 creation would be caught.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hw::test {

class ModeWatch {
 public:
  struct Seen {
    std::string name;
    unsigned mode;
  };

  explicit ModeWatch(const std::filesystem::path& dir) : dir_(dir) {
    old_umask_ = ::umask(0);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO);
    thread_ = std::thread([this] { run(); });
  }
  ~ModeWatch() {
    stop();
    ::umask(old_umask_);
  }

  void stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }

 private:
  void run() {
    alignas(inotify_event) char buf[8192];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r <= 0) {
        if (done_) return;
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t i = 0; i < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + i);
        if (ev->len > 0) {
          struct stat st {};
          std::string name = ev->name;
          if (::stat((dir_ / name).c_str(), &st) == 0) {
            std::lock_guard<std::mutex> lk(m_);
            seen_.push_back({name, static_cast<unsigned>(st.st_mode & 07777)});
          }
        }
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  std::filesystem::path dir_;
  mode_t old_umask_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

}  // namespace hw::test
