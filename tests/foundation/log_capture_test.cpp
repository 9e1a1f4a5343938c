// The shared log capture: nested captures each see their own lines, and the log goes back to its
// normal place when the last one ends.
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include "foundation/log.h"

namespace hw::test {
namespace {

TEST(LogCaptureSupport, NestedCapturesSeeTheirOwnLinesAndTheOuterSeesAll) {
  LogCapture outer;
  notify("first");
  {
    LogCapture inner;
    notify("second");
    EXPECT_EQ(inner.lines(), (std::vector<std::string>{"second"}));
    EXPECT_EQ(inner.count_text("sec"), 1);
  }
  notify("third");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"first", "second", "third"}));
  outer.clear();
  notify("fourth");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"fourth"}));
  EXPECT_EQ(outer.count("fourth"), 1);
  EXPECT_EQ(outer.count_prefix("fou"), 1);
}

TEST(LogCaptureSupport, TheLastCaptureGivesTheLogBack) {
  const auto before = log_file();
  {
    LogCapture a;
    EXPECT_NE(log_file(), before);
  }
  EXPECT_EQ(log_file(), before);
}

}  // namespace
}  // namespace hw::test
