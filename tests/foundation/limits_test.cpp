// The ranges of the rules a person may set, shared by every screen that asks.
#include "foundation/limits.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hw::limits
