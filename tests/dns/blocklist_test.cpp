// The compiled list's own machinery: `re:` entries run as one combined expression must decide
// exactly as they do one by one, and a list of many thousands of entries keeps every one.
#include <gtest/gtest.h>

#include <variant>

#include "dns/blocklist.h"
#include "dns/regex.h"
#include "log_capture.h"

namespace hw::dns {
namespace {

TEST(RegexCombinable, KeepsOnTheirOwnWhatAnAlternationWouldChange) {
  struct Case {
    const char* expression;
    bool combinable;
  };
  for (const Case& c : std::vector<Case>{
           {"^ads?[0-9]*\\.", true},
           {"(?:cdn|img)[0-9]+\\.example\\.com$", true},
           {"(?=ads)a.*", true},
           {"(?!www)[a-z]+\\.example$", true},
           {".*(?<=-)tracker", true},
           {"[(?]x", false},  // errs on the side of no
           {"(a)\\1", false},
           {"(a)\\g{1}", false},
           {"(?<n>a)\\k<n>", false},
           {"(?|(a)|(b))", false},
           {"(a)(?(1)b|c)", false},
           {"a(?R)?", false},
           {"(a)(?1)", false},
           {"a(*COMMIT)b", false},
           {"(*UTF)a", false},
           {"\\Qa)|(b", false},
           {"ab\\Kc", false},
           {"(?i)ads", false},
       }) {
    EXPECT_EQ(Regex::combinable(c.expression), c.combinable) << c.expression;
  }
}

// Entries one by one, as the reference.
bool one_by_one(const std::vector<std::string>& entries, const std::string& name) {
  for (const auto& e : entries) {
    auto r = Regex::compile(std::string_view(e).substr(3), true, true);
    if (std::get<Regex>(r).match(name) == Regex::Result::match) return true;
  }
  return false;
}

TEST(CompiledBlocklist, CombinedExpressionsDecideAsEachEntryAlone) {
  const std::vector<std::string> entries = {
      "re:^ads?[0-9]*\\.",
      "re:.*-tracker\\.",
      "re:(?:cdn|img)[0-9]+\\.shop\\.com$",
      "re:^(?:[a-z0-9-]+\\.)*metrics\\.example$",
      "re:(a)\\1x",                  // a back-reference: on its own
      "re:(b)(?(1)c|d)",             // a condition: on its own
      "re:(?i)PiXeL",                // an option setting: on its own
      "re:z(*COMMIT)q|zr",           // a verb that would cut the others short: on its own
      "re:(?!www)[a-z]+\\.news\\.example$",
      // Shared leading forms, which the combined expression puts in front of a group once.
      "re:.*-beacon\\.",
      "re:^.*-pixel[0-9]\\.",
      "re:.*q|^r",                   // its `|` is outside any group: the lead is not shared
      "re:.*?lazy",
      "re:([a-z0-9-]+\\.)*stats\\.example$",
      "re:(?:[a-z0-9-]+\\.)*[[:digit:]]+\\.num$",
      "re:^[]|]x",                   // a class holding `]` and `|`
  };
  auto list = _compile(entries);
  ASSERT_EQ(list->size(), entries.size());
  ASSERT_TRUE(list->combined());
  for (const std::string name : {"ads.example.com", "ad7.example.com", "xads.example.com", "my-tracker.net",
                                 "tracker.net", "cdn12.shop.com", "img1.shop.com.evil", "a.b.metrics.example",
                                 "metrics.example.org", "aax.example", "ax.example", "bc.example", "bd.example",
                                 "pixel.example", "zq.example", "zr.example", "foo.news.example",
                                 "www.news.example", "", "ADS.EXAMPLE", "a.b-beacon.c", "x-pixel7.y",
                                 "x-pixel.y", "aq", "r.example", "xr.example", "my-lazy.example",
                                 "a.stats.example", "stats.example", "a_b.stats.example", "a.12.num", "x.num",
                                 "]x", "|x", "qx"}) {
    EXPECT_EQ(list->regex_matches(name), one_by_one(entries, name)) << name;
  }
}

TEST(CompiledBlocklist, ACombinedRunPastItsBoundsFallsBackToEachEntry) {
  test::LogCapture log;
  // Each of the first two alone gives up on the long name; the third matches it.
  auto list = _compile(std::vector<std::string>{"re:(a+)+$", "re:(a|a)*$", "re:a{10}"});
  std::string name(5000, 'a');
  name += '!';
  EXPECT_TRUE(list->matches(name));
  const std::string line = "DNS blocklist pattern gave up at its match limit: re:(a+)+$\n";
  EXPECT_EQ(log.count(line), 1) << log.text();  // once per entry and compiled list
  auto stuck = _compile(std::vector<std::string>{"re:(a+)+$", "re:ads\\."});
  EXPECT_FALSE(stuck->matches(name));
  EXPECT_FALSE(stuck->matches(name));
  EXPECT_TRUE(stuck->matches("ads.example"));
  EXPECT_EQ(log.count(line), 2) << log.text();
}

TEST(CompiledBlocklist, ManyThousandEntriesAllHold) {
  std::vector<std::string> entries;
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i) {
    std::string d = "site-" + std::to_string(i) + (i % 3 ? ".com" : ".co.uk");
    entries.push_back(i % 2 ? "*." + d : d);
  }
  entries.push_back("SITE-0.co.uk");       // a duplicate in another case
  entries.push_back("  site-1.com  ");     // and with white space around it
  entries.push_back("*.bad_label.com");    // refused: left out
  auto list = _compile(entries);
  EXPECT_EQ(list->size(), static_cast<size_t>(N + 2));
  EXPECT_EQ(list->domain_count(), static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) {
    std::string d = "site-" + std::to_string(i) + (i % 3 ? ".com" : ".co.uk");
    ASSERT_TRUE(list->matches(d)) << d;
    ASSERT_TRUE(list->matches("a.B." + d)) << d;
    ASSERT_FALSE(list->matches("x" + d)) << d;
    ASSERT_FALSE(list->matches("_x." + d)) << d;
  }
  EXPECT_FALSE(list->matches("site-" + std::to_string(N) + ".com"));
  EXPECT_FALSE(list->matches("bad_label.com"));
  // A name longer than any domain still finds the domain at its end.
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += "a.";
  EXPECT_TRUE(list->matches(deep + "site-5.com"));
}

}  // namespace
}  // namespace hw::dns
