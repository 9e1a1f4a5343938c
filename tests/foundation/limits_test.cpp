// The ranges of the rules a person may set, shared by every screen that asks.
#include "foundation/limits.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace hw::limits {
namespace {

using Json = hw::json::Json;

TEST(Limits, TypedValues) {
  struct Case {
    long long n;
    bool minute, hours;
  } cases[] = {{-1, false, false}, {0, true, true},   {23, true, true},   {24, true, true},
               {25, true, false},  {59, true, false}, {60, false, false}, {75, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(valid_break_minute(c.n), c.minute) << c.n;
    EXPECT_EQ(valid_limit_hours(c.n), c.hours) << c.n;
  }
  for (const char* ok : {"00:00", "07:05", "23:59"}) EXPECT_TRUE(valid_block_time(ok)) << ok;
  for (const char* bad : {"7:00", "24:00", "12:60", "12:5", "ab:cd", "", "12:00 ", "-1:00"})
    EXPECT_FALSE(valid_block_time(bad)) << bad;
}

TEST(Limits, StoredValues) {
  struct Case {
    Json v;
    bool minute, hours;
  } cases[] = {
      {Json(), true, false},          // null: no break; a limit must be a number
      {Json(2.5), true, true},        // fractions are read by the counter
      {Json(59.5), false, false},     // past the last minute
      {Json(-0.5), false, false},
      {Json(24), true, true},
      {Json(true), false, false},
      {Json("30"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_stored_break_minute(c.v), c.minute) << c.v.dump();
    EXPECT_EQ(valid_stored_limit_hours(c.v), c.hours) << c.v.dump();
  }
}

TEST(Limits, NumbersFromOutsideFitOrAreRefusedNeverWrapped) {
  // As text, so that the parser chooses signed, unsigned or fraction as it does for any input.
  struct Case {
    const char* text;
    std::optional<long long> integer;
    bool computable, storable;
  } cases[] = {
      {"18446744073709551615", std::nullopt, false, false},
      {"9223372036854775808", std::nullopt, false, false},
      {"9223372036854775807", 9223372036854775807LL, false, false},
      {"2562047788015216", 2562047788015216LL, false, false},
      {"2562047788015215", 2562047788015215LL, true, true},
      {"30", 30, true, true},
      {"0", 0, true, true},
      {"-1", -1, true, false},
      {"-9223372036854775808", std::numeric_limits<long long>::min(), false, false},
      {"2.5", std::nullopt, true, true},
      {"1e300", std::nullopt, false, false},
      {"-1e300", std::nullopt, false, false},
      {"true", std::nullopt, false, false},
      {"\"5\"", std::nullopt, false, false},
      {"null", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const Json v = hw::json::parse(c.text);
    EXPECT_EQ(fitting_integer(v), c.integer) << c.text;
    EXPECT_EQ(computable_limit_hours(v), c.computable) << c.text;
    EXPECT_EQ(storable_limit_hours(v), c.storable) << c.text;
  }
}

}  // namespace
}  // namespace hw::limits
