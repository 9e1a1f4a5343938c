#pragma once
// A clock that stands still until a test moves it or the code under test sleeps on it.
#include <chrono>
#include <ctime>
#include <vector>

#include "foundation/clock.h"

namespace hw::test {

// A local wall-clock moment (the rules and the screens work in local time).
inline SysTime local_time(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

class FakeClock : public Clock {
 public:
  FakeClock() = default;
  explicit FakeClock(SysTime t) : t_(t) {}
  SysTime now() override { return t_; }
  void sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    slept += d;
    t_ += d;
  }
  void set(SysTime t) { t_ = t; }
  std::chrono::milliseconds slept{0};          // all sleeps added up
  std::vector<std::chrono::milliseconds> sleeps;  // each sleep

 private:
  SysTime t_{};
};

// A steady clock for code that measures intervals (answer caches, rate limits, time-outs). It
// fits any clock interface of the form `virtual time_point now()` over std::chrono::steady_clock,
// so each component keeps its own small interface and the tests share one fake.
template <typename Interface>
class FakeSteadyClock : public Interface {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() override { return t; }
  void advance(std::chrono::steady_clock::duration d) { t += d; }
  time_point t = time_point(std::chrono::seconds(1000));
};

}  // namespace hw::test
