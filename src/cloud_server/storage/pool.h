#pragma once
// The connection pool both drivers share: at most `size` connections, opened on demand, a broken
// one dropped instead of being lent out again, and a bounded wait when all are in use.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud_server/storage/driver.h"

namespace hw::cloud_server::sql {

class Pool {
 public:
  using Opener = std::function<std::unique_ptr<Connection>()>;
  Pool(int size, Opener open) : size_(size < 1 ? 1 : size), open_(std::move(open)) {}

  // A free connection, a new one while fewer than `size` exist, else waits (up to 30 s).
  std::unique_ptr<Connection> take() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !idle_.empty() || open_count_ < size_; }))
      throw StorageError("no database connection became free within 30 s");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++open_count_;
    lk.unlock();
    try {
      return open_();
    } catch (...) {
      lk.lock();
      --open_count_;
      cv_.notify_one();
      throw;
    }
  }

  void give_back(std::unique_ptr<Connection> c) noexcept {
    std::lock_guard<std::mutex> lk(mutex_);
    if (c && c->ok()) {
      idle_.push_back(std::move(c));
    } else {
      --open_count_;
    }
    cv_.notify_one();
  }

 private:
  const int size_;
  Opener open_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_count_ = 0;
};

}  // namespace hw::cloud_server::sql
