#pragma once
#include <chrono>
#include <ctime>
#include <string>

namespace hw {

using SysTime = std::chrono::system_clock::time_point;

// Everything that reads the time or sleeps takes one of these, so tests run hours in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The real clock.
Clock& system_clock();

// Local calendar fields of a time point.
std::tm local_tm(SysTime t);
// "YYYY-MM-DD" of the local calendar.
std::string local_date(SysTime t);
// "YYYY-MM-DD HH:MM:SS" local time.
std::string local_timestamp(SysTime t);
// Days since 1970-01-01 of a civil date; and back.
long days_from_civil(int y, unsigned m, unsigned d);

}  // namespace hw
