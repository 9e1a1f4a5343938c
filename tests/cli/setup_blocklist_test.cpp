// Asking the blocklist: patterns are validated as typed, and nothing new is armed without a yes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_test_support.h"

namespace hw::cli::setup::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Asked {
  std::vector<std::string> list;
  std::string output;
};

Asked ask(const Json& current, const std::string& typed) {
  hw::test::TempDir home;
  use_shipped_tables(home.path());
  std::istringstream in(typed);
  std::ostringstream out;
  Console io{in, out};
  Asked a;
  a.list = ask_blocklist(io, current);
  a.output = out.str();
  i18n::_reset_for_tests(std::nullopt);
  return a;
}

using List = std::vector<std::string>;

TEST(AskBlocklist, TheThreeEndings) {
  const Json current = {"b.example.com", "a.example.com", "b.example.com"};
  struct Case {
    const char* name;
    Json current;
    std::string typed;
    List expected;
  } cases[] = {
      {"nothing typed, empty list", Json::array(), "\n", {}},
      {"nothing typed keeps the list, sorted and unique", current, "\n", {"a.example.com", "b.example.com"}},
      {"consent refused keeps the list", current, "x.com\ny.com\n\nno\n", {"a.example.com", "b.example.com"}},
      {"consent refused on an empty list", Json::array(), "x.com\n\nn\n", {}},
      {"empty consent answer refuses", current, "x.com\n\n\n", {"a.example.com", "b.example.com"}},
      {"yes replaces the whole list", current, "  Z.example.com \n*.Ads.Example.NET\nz.example.com\n\n YES \n",
       {"*.ads.example.net", "z.example.com"}},
      {"y replaces too, regex keeps its case", Json::array(), "re:^Ads\\.\n\ny\n", {"re:^Ads\\."}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.current, c.typed).list, c.expected) << c.name;
}

TEST(AskBlocklist, ExplainsBeforeAsking) {
  const Asked a = ask(Json{"a.example.com"}, "\n");
  EXPECT_THAT(a.output, HasSubstr("\n--- DNS blocklist ---\n  [How it works] Hourwarden runs a small DNS server"));
  EXPECT_THAT(a.output, HasSubstr("\n  [Risk] If the Hourwarden service stops"));
  // A terminal has no "Turn off" button: the undo it names is a command, or an emptied list.
  EXPECT_THAT(a.output, HasSubstr("To undo the change at once, run: sudo hourwarden restore-dns."));
  EXPECT_THAT(a.output, HasSubstr("empty the blocklist"));
  EXPECT_THAT(a.output, Not(HasSubstr("Turn off")));
  // Typing replaces the list, and the prompt says so before anything is typed.
  EXPECT_THAT(a.output, HasSubstr("\n  Type one pattern per line. An empty line finishes the list.\n"
                                  "  The patterns you type replace the whole current list. An empty first line keeps "
                                  "the current list as it is.\n"
                                  "  current: a.example.com\n  > "));
  EXPECT_THAT(ask(Json::array(), "\n").output, Not(HasSubstr("current:")));
}

TEST(AskBlocklist, InvalidPatternsAreReportedAndInputGoesOn) {
  const Asked a = ask(Json::array(), "printer\na*.example.com\nRE:ads\nok.example.com\n\ny\n");
  EXPECT_EQ(a.list, List{"ok.example.com"});
  EXPECT_THAT(a.output, HasSubstr("  Invalid pattern \"printer\": not a valid domain\n  > "));
  EXPECT_THAT(a.output, HasSubstr("  Invalid pattern \"a*.example.com\": wildcard must appear as leading '*.'\n"));
  EXPECT_THAT(a.output, HasSubstr("  Invalid pattern \"RE:ads\": not a valid domain\n"));
  EXPECT_THAT(a.output, HasSubstr("  I understand that this changes the DNS settings of every network adapter on "
                                  "this computer. [y/N]\n  > "));
}

// The consent is given to the list as it will be saved: the typed patterns, normalised, sorted and
// without duplicates, and nothing of the list they replace.
TEST(AskBlocklist, TheResultingListIsShownBeforeTheConsentQuestion) {
  struct Case {
    const char* name;
    Json current;
    std::string typed;
    std::string shown;
  } cases[] = {
      {"replacing a list", Json{"old.example.com", "keep.example.com"}, "Z.example.com\n*.Ads.Example.NET\nz.example.com\n\ny\n",
       "  The blocklist will be: *.ads.example.net, z.example.com\n"
       "  I understand that this changes the DNS settings"},
      {"a first list", Json::array(), "re:^Ads\\.\n\nn\n", "  The blocklist will be: re:^Ads\\.\n  I understand"},
  };
  for (const auto& c : cases) {
    const Asked a = ask(c.current, c.typed);
    EXPECT_THAT(a.output, HasSubstr(c.shown)) << c.name;
    const size_t shown_at = a.output.find("The blocklist will be");
    EXPECT_EQ(a.output.find("old.example.com", shown_at), std::string::npos) << c.name;
  }
  // Nothing typed: no list to confirm, no question.
  EXPECT_THAT(ask(Json{"a.example.com"}, "\n").output, Not(HasSubstr("The blocklist will be")));
}

TEST(AskBlocklist, RefusalSaysConsentIsNeeded) {
  const Asked a = ask(Json::array(), "x.com\n\nnope\n");
  EXPECT_THAT(a.output, HasSubstr("  DNS blocking needs your consent. The blocklist was not changed.\n"));
}

TEST(AskBlocklist, NonTextEntriesOfTheStoredListAreDropped) {
  EXPECT_EQ(ask(Json{"b.example.com", 42, nullptr, "a.example.com"}, "\n").list,
            (List{"a.example.com", "b.example.com"}));
}

}  // namespace
}  // namespace hw::cli::setup::testing
