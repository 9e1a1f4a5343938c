#include "foundation/repeat_log.h"

#include <fmt/format.h>

#include "foundation/log.h"

namespace hw {

RepeatLog::RepeatLog(std::string format) : RepeatLog(std::move(format), Options{}) {}

RepeatLog::RepeatLog(std::string format, Options options) : format_(std::move(format)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return system_clock().now(); };
  if (!options_.log) options_.log = [](const std::string& line) { notify(line); };
}

void RepeatLog::count(const std::string& reason) {
  std::lock_guard<std::mutex> lk(mutex_);
  const SysTime now = options_.now();
  if (reason != reason_ || count_ == 0) {
    finish_locked();
    reason_ = reason;
    since_ = now;
    count_ = 1;
    log_locked(now);
    return;
  }
  ++count_;
  if (now - logged_at_ >= options_.summary_every) log_locked(now);
}

void RepeatLog::reset() {
  std::lock_guard<std::mutex> lk(mutex_);
  finish_locked();
}

void RepeatLog::finish_locked() {
  if (count_ > logged_count_) log_locked(options_.now());
  reason_.clear();
  count_ = 0;
  logged_count_ = 0;
}

void RepeatLog::log_locked(SysTime now) {
  options_.log(fmt::format(fmt::runtime(format_), count_, local_timestamp(since_), reason_));
  logged_count_ = count_;
  logged_at_ = now;
}

}  // namespace hw
