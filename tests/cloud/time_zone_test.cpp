// The machine's time-zone name: the /etc/localtime link, /etc/timezone, and the whole-hour
// Etc/GMT name from the current offset, with the date tool as the peer for the offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "cloud/time_zone.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace hw::cloud {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

TEST(TimeZone, OffsetToEtcName) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "UTC"},
      {1800, "UTC"},                 // +00:30 floors to 0
      {3599, "UTC"},
      {-1, "Etc/GMT+1"},             // just west of UTC floors to -1
      {-1800, "Etc/GMT+1"},
      {3600, "Etc/GMT-1"},
      {5 * 3600 + 1800, "Etc/GMT-5"},   // +05:30
      {5 * 3600 + 2700, "Etc/GMT-5"},   // +05:45
      {-(3 * 3600 + 1800), "Etc/GMT+4"},  // -03:30
      {9 * 3600, "Etc/GMT-9"},
      {-5 * 3600, "Etc/GMT+5"},
      {14 * 3600, "Etc/GMT-14"},
      {-12 * 3600, "Etc/GMT+12"},
  };
  for (const auto& [offset, zone] : cases) EXPECT_EQ(_zone_from_offset(offset), zone) << offset;
}

// A fake root with a zoneinfo tree; sources point into it.
class ZoneRoot : public ::testing::Test {
 protected:
  fs::path zoneinfo() const { return root_.path() / "usr/share/zoneinfo"; }
  fs::path zone(const std::string& name) {
    fs::path p = zoneinfo() / name;
    fs::create_directories(p.parent_path());
    write_text(p, "TZif2");
    return p;
  }
  TimeZoneSources sources(std::optional<long long> offset = 0) const {
    TimeZoneSources s;
    s.localtime = root_.path() / "etc/localtime";
    s.timezone_file = root_.path() / "etc/timezone";
    s.utc_offset_seconds = [offset] { return offset; };
    fs::create_directories(root_.path() / "etc");
    return s;
  }
  TempDir root_;
};

// Whether this system lets a test make symbolic links (Wine does not: "Function not implemented").
bool symlinks_work() {
  static const bool works = [] {
    TempDir d;
    std::error_code ec;
    fs::create_symlink(d.path() / "target", d.path() / "link", ec);
    return !ec;
  }();
  return works;
}
#define SKIP_WITHOUT_SYMLINKS() \
  if (!symlinks_work()) GTEST_SKIP() << "no symbolic links here (Wine does not implement them for files)"

TEST_F(ZoneRoot, LinkIntoZoneinfoGivesTheIanaName) {
  SKIP_WITHOUT_SYMLINKS();
  TimeZoneSources s = sources(19800);
  write_text(s.timezone_file, "Europe/Paris\n");  // the link wins over the file
  fs::create_symlink(zone("Asia/Kolkata"), s.localtime);
  EXPECT_EQ(local_time_zone(s), "Asia/Kolkata");
}

TEST_F(ZoneRoot, LinksAreFollowedToTheEnd) {
  SKIP_WITHOUT_SYMLINKS();
  TimeZoneSources s = sources();
  // localtime -> relative link -> zoneinfo/US/Eastern -> ../America/New_York
  fs::path target = zone("America/New_York");
  fs::create_directories(zoneinfo() / "US");
  fs::create_symlink("../America/New_York", zoneinfo() / "US/Eastern");
  fs::create_symlink("../usr/share/zoneinfo/US/Eastern", root_.path() / "etc/zone-link");
  fs::create_symlink("zone-link", s.localtime);
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(local_time_zone(s), "America/New_York");
}

TEST_F(ZoneRoot, TheFirstZoneinfoMarksTheName) {
  SKIP_WITHOUT_SYMLINKS();
  TimeZoneSources s = sources();
  fs::create_symlink(zone("posix/Europe/Berlin"), s.localtime);
  EXPECT_EQ(local_time_zone(s), "posix/Europe/Berlin");
}

TEST_F(ZoneRoot, FallsBackToTheTimezoneFileThenTheOffset) {
  struct Case {
    const char* name;
    std::optional<std::string> localtime;   // content of a regular /etc/localtime
    bool dangling_link;
    std::optional<std::string> timezone;    // content of /etc/timezone
    std::optional<long long> offset;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"copied file, timezone file", "TZif2", false, "  Europe/Berlin \n", 0, "Europe/Berlin"},
      {"dangling link, timezone file", std::nullopt, true, "Africa/Nairobi", 0, "Africa/Nairobi"},
      {"no files, +05:30", std::nullopt, false, std::nullopt, 19800, "Etc/GMT-5"},
      {"blank timezone file, -03:30", "TZif2", false, " \n\t", -12600, "Etc/GMT+4"},
      {"no files, UTC", std::nullopt, false, std::nullopt, 0, "UTC"},
      {"no files, no offset", std::nullopt, false, std::nullopt, std::nullopt, "UTC"},
  };
  for (const auto& c : cases) {
    if (c.dangling_link && !symlinks_work()) continue;  // no links here: that case needs one
    TempDir root;
    TimeZoneSources s;
    fs::create_directories(root.path() / "etc");
    s.localtime = root.path() / "etc/localtime";
    s.timezone_file = root.path() / "etc/timezone";
    s.utc_offset_seconds = [o = c.offset] { return o; };
    if (c.localtime) write_text(s.localtime, *c.localtime);
    if (c.dangling_link) fs::create_symlink(root.path() / "usr/share/zoneinfo/Gone/Away", s.localtime);
    if (c.timezone) write_text(s.timezone_file, *c.timezone);
    EXPECT_EQ(local_time_zone(s), c.expected) << c.name;
  }
}

TEST_F(ZoneRoot, AFailingOffsetGivesUtc) {
  TimeZoneSources s = sources();
  s.utc_offset_seconds = []() -> std::optional<long long> { throw std::runtime_error("no clock"); };
  EXPECT_EQ(local_time_zone(s), "UTC");
}

#ifdef _WIN32
// The machine's own offset agrees with what the system makes of the current UTC time as local
// time (another path through the zone rules than the bias the product reads, daylight included).
TEST(TimeZone, CurrentOffsetAgreesWithTheSystemsLocalTime) {
  auto seconds_of = [](const SYSTEMTIME& t) {
    FILETIME f{};
    EXPECT_TRUE(::SystemTimeToFileTime(&t, &f));
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime) /
                                  10000000ull);
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    SYSTEMTIME utc{}, local{};
    ::GetSystemTime(&utc);
    ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    std::optional<long long> offset = _current_utc_offset();
    ASSERT_TRUE(offset.has_value());
    const long long seen = seconds_of(local) - seconds_of(utc);
    SYSTEMTIME after{};
    ::GetSystemTime(&after);
    if (after.wHour != utc.wHour) continue;  // a zone change may fall between the two readings
    EXPECT_EQ(*offset, seen);
    return;
  }
}
#else
// The machine's own offset agrees with the date tool's under the same TZ (POSIX TZ rules and the
// date program; the Windows twin above checks against the system's own conversion).
TEST(TimeZone, CurrentOffsetAgreesWithTheDateTool) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const char* tz : {"UTC0", "<+0530>-5:30", "<-0330>3:30", "<+0945>-9:45"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    std::optional<long long> offset = _current_utc_offset();
    ASSERT_TRUE(offset.has_value()) << tz;
    FILE* p = ::popen("date +%z", "r");
    ASSERT_NE(p, nullptr);
    char buf[32] = {0};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    std::string z(buf);  // "+0530"
    ASSERT_GE(z.size(), 5u) << tz;
    long long sign = z[0] == '-' ? -1 : 1;
    long long seconds = sign * (std::stoll(z.substr(1, 2)) * 3600 + std::stoll(z.substr(3, 2)) * 60);
    EXPECT_EQ(*offset, seconds) << tz << " date says " << z;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}
#endif

}  // namespace
}  // namespace hw::cloud
