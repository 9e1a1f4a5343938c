#include "foundation/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "foundation/counting.h"

namespace hw {
namespace {

TEST(Text, TrimTakesAsciiBlanksOnlyAndUnicodeTrimAlsoPastedSpaces) {
  EXPECT_EQ(text::trim(" \t\r\n\v\fa b\f\n "), "a b");
  EXPECT_EQ(text::trim("   "), "");
  // A no-break space is a character to the ASCII trim, white space to the Unicode one.
  EXPECT_EQ(text::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(text::trim_unicode("\xC2\xA0\xE3\x80\x80 x.com\xE2\x80\x89\x1F"), "x.com");
  // A cut-off sequence at the end is not a space and is kept.
  EXPECT_EQ(text::trim_unicode("x\xE2\x80"), "x\xE2\x80");
  EXPECT_EQ(text::ascii_lower("AbC-\xC3\x84"), "abc-\xC3\x84");
}

TEST(Text, Utf8DecodingAndEncodingRoundTrip) {
  struct Case {
    std::string bytes;
    unsigned cp;
    size_t len;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\x80", text::REPLACEMENT_CHAR, 1, false},       // stray continuation byte
      {"\xE2\x82", text::REPLACEMENT_CHAR, 1, false},   // cut off
      {"\xC3(", text::REPLACEMENT_CHAR, 1, false},      // lead byte without its continuation
      {"\xFF", text::REPLACEMENT_CHAR, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto ch = text::utf8_at(c.bytes, 0);
    EXPECT_EQ(ch.cp, c.cp);
    EXPECT_EQ(ch.len, c.len);
    EXPECT_EQ(ch.valid, c.valid);
    EXPECT_EQ(text::valid_utf8(c.bytes), c.valid);
    if (c.valid) {
      std::string out;
      text::append_utf8(out, c.cp);
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(Counting, SharedCounterRules) {
  using counting::floor_div;
  EXPECT_EQ(floor_div(7, 60), 0);
  EXPECT_EQ(floor_div(-1, 60), -1);
  EXPECT_EQ(floor_div(-60, 60), -1);
  EXPECT_EQ(floor_div(-61, 60), -2);

  using Json = counting::Json;
  EXPECT_EQ(counting::daily_limit_seconds(Json(2)), 7200);
  EXPECT_EQ(counting::daily_limit_seconds(Json(1.5)), 5400);
  EXPECT_FALSE(counting::daily_limit_seconds(Json("2")));
  // A number too large for the counter is a limit never reached, never a wrapped one.
  EXPECT_EQ(counting::daily_limit_seconds(Json(1e300)), counting::LIMIT_NEVER_REACHED_SECONDS);
  EXPECT_EQ(counting::whole_seconds(Json(12.9)), 12);
  EXPECT_EQ(counting::whole_seconds(Json(-0.5)), -1);
  EXPECT_FALSE(counting::whole_seconds(Json()));
  EXPECT_EQ(counting::break_minute(Json(30.2)), 31);  // the first whole minute at or past it
  EXPECT_EQ(counting::break_minute(Json(55)), 55);
  EXPECT_FALSE(counting::break_minute(Json()));
  EXPECT_EQ(counting::remaining_minutes(3600, 59), 59);
  EXPECT_EQ(counting::remaining_minutes(3600, 4000), 0);
}

TEST(Counting, LimitsFromConfigNeverWrap) {
  using Json = counting::Json;
  constexpr long long kNever = counting::LIMIT_NEVER_REACHED_SECONDS;
  // Read from text, as config.json is: 2^64 - 1 stays unsigned in the parsed value.
  struct Case {
    const char* hours;
    std::optional<long long> seconds;
    bool reached_at_noon;   // 12 hours used
    bool reached_at_end;    // the whole day used
  };
  const Case cases[] = {
      {"18446744073709551615", kNever, false, false},
      {"9223372036854775807", kNever, false, false},
      {"2562047788015216", kNever, false, false},
      {"2562047788015215", kNever, false, false},
      {"1e300", kNever, false, false},
      {"-1e300", -kNever, true, true},
      {"-9223372036854775808", -kNever, true, true},
      {"30", 108000, false, false},
      {"24", 86400, false, false},   // a day or more is never reached within one
      {"23.99", 86364, false, true},
      {"12", 43200, true, true},
      {"0", 0, true, true},
      {"-1", -3600, true, true},
      {"true", std::nullopt, false, false},
      {"\"9\"", std::nullopt, false, false},
      {"null", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto seconds = counting::daily_limit_seconds(json::parse(c.hours));
    EXPECT_EQ(seconds, c.seconds) << c.hours;
    if (!seconds) continue;
    EXPECT_EQ(counting::limit_reached(*seconds, 43200), c.reached_at_noon) << c.hours;
    EXPECT_EQ(counting::limit_reached(*seconds, 86400), c.reached_at_end) << c.hours;
    EXPECT_GE(counting::remaining_minutes(*seconds, 43200), 0) << c.hours;
  }
  // A break minute past the signed range is no minute, not minute -1.
  EXPECT_FALSE(counting::break_minute(json::parse("18446744073709551615")));
  EXPECT_FALSE(counting::break_minute(json::parse("4294967295")));
  // Counts from the usage file: past the signed range is no count at all.
  EXPECT_FALSE(counting::whole_seconds(json::parse("18446744073709551615")));
  EXPECT_EQ(counting::whole_seconds(json::parse("9223372036854775807")), 9223372036854775807LL);
  // The remaining time of extreme pairs neither wraps nor goes below 0.
  EXPECT_GT(counting::remaining_minutes(kNever, -kNever), kNever / 60);
  EXPECT_GT(counting::remaining_minutes(kNever, std::numeric_limits<long long>::min()), 0);
  EXPECT_EQ(counting::remaining_minutes(-kNever, std::numeric_limits<long long>::max()), 0);
}

TEST(Counting, WeekendIsSaturdayAndSunday) {
  // Local noon of 2024-06-01 (a Saturday) and the six days after it.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const char* expected[] = {"weekend", "weekend", "weekday", "weekday", "weekday", "weekday", "weekday"};
  for (int d = 0; d < 7; ++d) {
    std::tm day = tm;
    day.tm_mday += d;
    const SysTime t = std::chrono::system_clock::from_time_t(std::mktime(&day));
    EXPECT_STREQ(counting::profile_name_for(t), expected[d]) << "day " << d;
    EXPECT_EQ(counting::is_weekend(t), d < 2);
  }
}

}  // namespace
}  // namespace hw
