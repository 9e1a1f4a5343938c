#pragma once
// Failures that any local program can cause many times a second (refused requests) are logged
// once per change, with a count, rather than once each: a flood must not rotate the owner's own
// lines out of the log, yet the log still tells that it happened, how often and since when.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/clock.h"

namespace hw {

class RepeatLog {
 public:
  // `format` takes the count, the local time the run began ("YYYY-MM-DD HH:MM:SS") and the
  // reason, in that order. `now` defaults to the system clock; `log` to notify().
  struct Options {
    std::function<SysTime()> now;
    std::function<void(const std::string&)> log;
    // While one run lasts, its running total is logged again at most this often.
    std::chrono::seconds summary_every{std::chrono::hours(1)};
  };
  explicit RepeatLog(std::string format);
  RepeatLog(std::string format, Options options);

  // Counts one occurrence. A reason other than the current run's ends that run (its total is
  // logged when it grew since its last line) and begins a new one, logged at once with count 1.
  void count(const std::string& reason);
  // Ends the current run, as a success in between does; logs its total when it grew.
  void reset();

 private:
  void finish_locked();
  void log_locked(SysTime now);

  std::string format_;
  Options options_;
  std::mutex mutex_;
  std::string reason_;  // empty: no run
  long long count_ = 0;
  long long logged_count_ = 0;
  SysTime since_{};
  SysTime logged_at_{};
};

}  // namespace hw
