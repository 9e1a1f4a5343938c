#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/caps.h"

namespace hw::cloud {
namespace {

Json profile(Json limit, Json start, Json end, Json pomodoro = Json(Json::value_t::discarded)) {
  Json p = {{"DAILY_LIMIT_HOURS", limit}, {"BLOCK_START", start}, {"BLOCK_END", end}};
  if (!pomodoro.is_discarded()) p["POMODORO_START"] = pomodoro;
  return p;
}

Json policy_with(const Json& weekday) {
  return {{"weekday", weekday}, {"weekend", profile(3, "22:00", "06:00")}};
}

TEST(Caps, MinuteOfDay) {
  const std::vector<std::pair<Json, std::optional<int>>> cases = {
      {"7:5", 425},   {"00:00", 0},      {"23:59", 1439}, {"22:00", 1320}, {" 7:05", 425},
      {"24:00", {}},  {"12:60", {}},     {"12", {}},      {"12:00:00", {}}, {"-1:00", {}},
      {":30", {}},    {"12:", {}},       {"a:b", {}},     {"7.5:00", {}},   {Json(), {}},
      {Json(725), {}}, {Json::array(), {}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_minute_of_day(value), expected) << value.dump();
}

TEST(Caps, BlockWindowLengthAndItsCap) {
  struct Case {
    const char* start;
    const char* end;
    std::optional<int> minutes;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"22:00", "06:00", 480, true},   {"00:00", "23:00", 1380, true}, {"00:00", "23:01", 1381, false},
      {"07:00", "07:00", 1440, false}, {"06:00", "22:00", 960, true},  {"23:30", "00:10", 40, true},
      {"25:00", "06:00", {}, false},   {"22:00", "6", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocked_minutes(c.start, c.end), c.minutes) << c.start << "-" << c.end;
    EXPECT_EQ(within_caps(policy_with(profile(2, c.start, c.end))), c.passes) << c.start << "-" << c.end;
  }
}

TEST(Caps, ProfileMembers) {
  const Json absent = Json(Json::value_t::discarded);  // no POMODORO_START member
  struct Case {
    Json weekday;
    bool passes;
  };
  const std::vector<Case> cases = {
      {profile(0, "22:00", "06:00"), false},
      {profile(1, "22:00", "06:00"), true},
      {profile(30, "22:00", "06:00"), true},
      {profile(2.5, "22:00", "06:00"), false},
      {profile(2.0, "22:00", "06:00"), false},
      {profile(-3, "22:00", "06:00"), false},
      {profile(true, "22:00", "06:00"), false},
      {profile("2", "22:00", "06:00"), false},
      {profile(Json(), "22:00", "06:00"), false},
      {profile(2, "22:00", "06:00", absent), true},
      {profile(2, "22:00", "06:00", Json()), true},
      {profile(2, "22:00", "06:00", 0), true},
      {profile(2, "22:00", "06:00", 59), true},
      {profile(2, "22:00", "06:00", 60), false},
      {profile(2, "22:00", "06:00", -1), false},
      {profile(2, "22:00", "06:00", 5.0), false},
      {Json{{"DAILY_LIMIT_HOURS", 2}, {"BLOCK_START", "22:00"}}, false},
      {Json{{"DAILY_LIMIT_HOURS", 2}, {"BLOCK_END", "06:00"}}, false},
      {Json::array(), false},
      {"weekday", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within_caps(policy_with(c.weekday)), c.passes) << c.weekday.dump();
}

TEST(Caps, LimitsFromTheWireThatDoNotFitAreRefusedNotWrapped) {
  // Parsed from text, as a signed command arrives: past 2^63 - 1 the parser keeps them unsigned.
  struct Case {
    const char* limit;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", false},  // 2^64 - 1, which a wrap reads as -1
      {"9223372036854775808", false},   // 2^63
      {"9223372036854775807", false},   // fits a long long, but not once counted in seconds
      {"2562047788015216", false},      // one hour past what the counter computes with
      {"2562047788015215", true},       // the largest whole number of hours it computes with
      {"30", true},
      {"1", true},
      {"0", false},
      {"-9223372036854775808", false},
      {"1e300", false},
  };
  for (const auto& c : cases) {
    const Json weekday = hw::json::parse(std::string(R"({"DAILY_LIMIT_HOURS": )") + c.limit +
                                         R"(, "BLOCK_START": "22:00", "BLOCK_END": "06:00"})");
    EXPECT_EQ(within_caps(policy_with(weekday)), c.passes) << c.limit;
  }
}

TEST(Caps, BothProfilesAreRequired) {
  const Json good = profile(2, "22:00", "06:00");
  EXPECT_TRUE(within_caps({{"weekday", good}, {"weekend", good}, {"anything", "else"}}));
  EXPECT_FALSE(within_caps({{"weekday", good}}));
  EXPECT_FALSE(within_caps({{"weekend", good}}));
  EXPECT_FALSE(within_caps({{"weekday", good}, {"weekend", profile(0, "22:00", "06:00")}}));
  EXPECT_FALSE(within_caps(Json::object()));
  EXPECT_FALSE(within_caps(Json()));
}

TEST(Caps, RemoteAdditionsPresentOnlyWhenNotNull) {
  EXPECT_TRUE(remote_additions(Json::object()).is_null());
  EXPECT_TRUE(remote_additions({{"DNS_BLOCKLIST_ADD", nullptr}}).is_null());
  EXPECT_EQ(remote_additions({{"DNS_BLOCKLIST_ADD", {"a.com"}}}), Json({"a.com"}));
  EXPECT_EQ(remote_additions({{"DNS_BLOCKLIST_ADD", Json::array()}}), Json::array());
}

TEST(Caps, ProtectedHostsEndWithTheCloudOriginsHost) {
  const std::vector<std::string> base = {"time.apple.com", "time.windows.com", "time.google.com", "pool.ntp.org",
                                         "ntp.ubuntu.com"};
  EXPECT_EQ(protected_hosts(std::nullopt), base);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://Cloud.Corvane.COM", "cloud.corvane.com"},
      {"https://cloud.corvane.com:8443/api/", "cloud.corvane.com"},
      {"http://127.0.0.1:5000", "127.0.0.1"},
      {"https://user:pw@sync.example.org/x", "sync.example.org"},
      {"", std::nullopt},
  };
  for (const auto& [url, host] : cases) {
    auto expected = base;
    if (host) expected.push_back(*host);
    EXPECT_EQ(protected_hosts(url), expected) << url;
  }
}

std::vector<std::string> numbered(int n, const std::string& suffix, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back("site" + std::to_string(i) + suffix);
  return out;
}

TEST(Caps, AdditionsCountsAndEntries) {
  const auto hosts = protected_hosts(std::string("https://cloud.corvane.com"));
  struct Case {
    const char* what;
    Json additions;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"100 entries", numbered(100, ".com"), true},
      {"101 entries", numbered(101, ".com"), false},
      {"empty list", Json::array(), false},
      {"not a list", "a.com", false},
      {"null", Json(), false},
      {"wildcard", {"*.ads.example"}, true},
      {"padded and upper case", {"  Ads.Example.COM "}, true},
      {"valid regex", {"re:^ads\\..*$"}, false},
      {"regex after white space", {"  re:ads"}, false},
      {"not text", {"a.com", 5}, false},
      {"single label", {"localhost"}, false},
      {"inner wildcard", {"ads.*.com"}, false},
      {"protected host itself", {"time.google.com"}, false},
      {"domain above a protected host", {"ntp.org"}, false},
      {"wildcard over a protected host", {"*.apple.com"}, false},
      {"upper-case protected host", {"POOL.NTP.ORG"}, false},
      {"cloud origin", {"cloud.corvane.com"}, false},
      {"domain above the cloud origin", {"corvane.com"}, false},
      {"below a protected host is fine", {"ads.time.google.com"}, true},
      {"sibling of a protected host", {"www.apple.com"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(additions_within_caps(c.additions, Json::array(), hosts), c.passes) << c.what;
  }
}

TEST(Caps, TotalAfterMergeIsCapped) {
  const auto hosts = protected_hosts(std::nullopt);
  const Json existing = numbered(350, ".org");
  // 60 new distinct entries: 410 in all.
  EXPECT_FALSE(additions_within_caps(numbered(60, ".net"), existing, hosts));
  // 20 of the 60 already present once normalised: 390 in all.
  std::vector<std::string> mixed = numbered(40, ".net");
  for (const auto& s : numbered(20, ".ORG")) mixed.push_back(" " + s);
  EXPECT_TRUE(additions_within_caps(mixed, existing, hosts));
  // 50 new ones land exactly on the cap.
  EXPECT_TRUE(additions_within_caps(numbered(50, ".net"), existing, hosts));
  EXPECT_FALSE(additions_within_caps(numbered(51, ".net"), existing, hosts));
}

TEST(Caps, MergeKeepsExistingAndAppendsNewNormalised) {
  const Json existing = {"B.example.com", "a.example.com", 42, "re:^X$"};
  const Json additions = {" New.Example.ORG", "b.example.com", "*.Ads.Net", "new.example.org", "a.example.com"};
  EXPECT_EQ(merged_blocklist(existing, additions),
            Json({"B.example.com", "a.example.com", "42", "re:^X$", "new.example.org", "*.ads.net"}));
  EXPECT_EQ(merged_blocklist("not a list", {"x.com"}), Json({"x.com"}));
  EXPECT_EQ(merged_blocklist(Json(), Json::array()), Json::array());
}

TEST(Caps, ReportedBlocklist) {
  EXPECT_EQ(reported_blocklist(Json::object()), Json::array());
  EXPECT_EQ(reported_blocklist({{"DNS_BLOCKLIST", "a.com"}}), Json::array());
  EXPECT_EQ(reported_blocklist(Json()), Json::array());

  const Json many = numbered(500, ".com");
  const Json reported = reported_blocklist({{"DNS_BLOCKLIST", many}});
  ASSERT_EQ(reported.size(), 400u);
  EXPECT_EQ(reported.front(), "site0.com");
  EXPECT_EQ(reported.back(), "site399.com");

  const std::string long_entry = std::string(190, 'A') + ".COM";  // 194 characters
  const std::string accented = std::string(118, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";  // 121 characters
  EXPECT_EQ(reported_blocklist({{"DNS_BLOCKLIST", {"  Ads.Example.COM\t", long_entry, 7, accented}}}),
            Json({"ads.example.com", std::string(120, 'a'), "7", std::string(118, 'x') + "\xc3\xa9\xc3\xa9"}));
}

}  // namespace
}  // namespace hw::cloud
