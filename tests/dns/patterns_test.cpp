// Blocklist entries: refusal texts, stored form, registrable domain and what a compiled list blocks.
#include <gtest/gtest.h>

#include "dns/blocklist.h"
#include "dns/patterns.h"
#include "log_capture.h"

namespace hw::dns {
namespace {

using Json = hw::json::Json;

struct ValidateCase {
  std::string entry;
  bool ok;
  std::string reason;
};

TEST(ValidatePattern, AcceptsAndRefusesWithExactReasons) {
  const std::string wild = "wildcard must appear as leading '*.'";
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 + 3 dots = 255 characters; 252 with one label shortened by 3.
  const std::string long_domain = label63 + "." + label63 + "." + label63 + "." + label63;
  const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  const std::vector<ValidateCase> cases = {
      {"example.com", true, ""},
      {"  Example.COM  ", true, ""},
      {"\t\u00a0example.com\u3000\n", true, ""},
      {"10.0.0.1", true, ""},
      {"*.example.com", true, ""},
      {"*.co.uk", true, ""},
      {"*.Example.COM", true, ""},
      {"xn--bcher-kva.example", true, ""},
      {"a-b.example", true, ""},
      {"re:^Ads\\.", true, ""},
      {"   re:^Ads\\.", true, ""},
      {"re:(?=ads)a.*", true, ""},
      {"re:a*b*", true, ""},
      {"", false, "empty"},
      {" \t\n ", false, "empty"},
      {"*.com", false, "domain after '*.' is not valid"},
      {"*.exa_mple.com", false, "domain after '*.' is not valid"},
      {"a*.example.com", false, wild},
      {"*example.com", false, wild},
      {"example.*", false, wild},
      {"*", false, wild},
      {"*.*.example.com", false, "only one wildcard allowed"},
      {"*.example.*", false, "only one wildcard allowed"},
      {"example.com.", false, "not a valid domain"},
      {"printer", false, "not a valid domain"},
      {"RE:ads", false, "not a valid domain"},
      {"_dmarc.example.com", false, "not a valid domain"},
      {"bücher.example", false, "not a valid domain"},
      {"-a.example.com", false, "not a valid domain"},
      {"a-.example.com", false, "not a valid domain"},
      {"a..example.com", false, "not a valid domain"},
      {".example.com", false, "not a valid domain"},
      // White space inside an entry would be stored with it and block nothing.
      {"*. example.com", false, "white space inside an entry is not allowed"},
      {"exa mple.com", false, "white space inside an entry is not allowed"},
      {"  *.example .com ", false, "white space inside an entry is not allowed"},
      {"example.com\tads.example", false, "white space inside an entry is not allowed"},
      {"example\u00a0.com", false, "white space inside an entry is not allowed"},
      {"re:ads tracker", true, ""},  // an expression is the engine's to judge
      {label63 + ".com", true, ""},
      {label64 + ".com", false, "not a valid domain"},
      {domain253, true, ""},
      {long_domain, false, "not a valid domain"},
  };
  for (const auto& c : cases) {
    auto [ok, reason] = validate_pattern(c.entry);
    EXPECT_EQ(ok, c.ok) << c.entry;
    EXPECT_EQ(reason, c.reason) << c.entry;
  }
}

TEST(ValidatePattern, BadRegexCarriesTheEnginesMessage) {
  auto [ok, reason] = validate_pattern("re:(");
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "bad regex: missing closing parenthesis");
  auto [ok2, reason2] = validate_pattern("re:a{2,1}");
  EXPECT_FALSE(ok2);
  EXPECT_TRUE(reason2.starts_with("bad regex: ")) << reason2;
  EXPECT_GT(reason2.size(), std::string("bad regex: ").size());
}

TEST(ValidatePattern, NonTextValuesAreRefused) {
  for (const Json& v : {Json(42), Json(nullptr), Json(true), Json::array({"a.com"}), Json::object()}) {
    EXPECT_EQ(validate_pattern(v), (std::pair<bool, std::string>{false, "not a string"})) << v.dump();
  }
  EXPECT_EQ(validate_pattern(Json("example.com")), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(validate_pattern(Json(" ")), (std::pair<bool, std::string>{false, "empty"}));
}

TEST(NormalizePattern, LowerCasesDomainsAndKeepsExpressions) {
  EXPECT_EQ(normalize_pattern("  Example.COM  "), "example.com");
  EXPECT_EQ(normalize_pattern("*.Ads.Example.NET"), "*.ads.example.net");
  EXPECT_EQ(normalize_pattern("   re:^Ads\\.\t"), "re:^Ads\\.");
  EXPECT_EQ(normalize_pattern("re:\\D"), "re:\\D");
}

TEST(LooksLikeDomain, AppliesTheLabelRule) {
  EXPECT_TRUE(_looks_like_domain(" A.B "));
  EXPECT_TRUE(_looks_like_domain("1.2"));
  EXPECT_FALSE(_looks_like_domain("a"));
  EXPECT_FALSE(_looks_like_domain("a."));
  EXPECT_FALSE(_looks_like_domain(""));
  EXPECT_FALSE(_looks_like_domain("a b.com"));
}

TEST(RegistrableDomain, ReducesByLabelArithmetic) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".a.example.com.", "example.com"},   {"A.Example.COM", "example.com"},
      {"x.y.example.co.uk", "example.co.uk"}, {"a.example.co.uk", "example.co.uk"},
      {"a.b.example.com", "example.com"},   {"co.uk", "co.uk"},
      {"printer", "printer"},               {"", ""},
      {"...", ""},                          {"a..b...c.com", "c.com"},
      {"shop.example.com.au", "example.com.au"}, {"a.example.org.au", "example.org.au"},
      {"a.b.example.co.za", "example.co.za"}, {"a.example.com.tw", "example.com.tw"},
      {"a.example.co.de", "co.de"},         {"deep.sub.example.gov.uk", "example.gov.uk"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(registrable_domain(name), want) << name;
  EXPECT_EQ(_MULTI_LABEL_SUFFIXES.size(), 29u);
}

struct MatchCase {
  std::string name;
  bool blocked;
};

void expect_blocks(const std::vector<std::string>& entries, const std::vector<MatchCase>& cases) {
  auto list = _compile(entries);
  for (const auto& c : cases) EXPECT_EQ(list->matches(c.name), c.blocked) << c.name;
}

TEST(CompiledBlocklist, DomainEntriesBlockTheDomainAndWholeLabelsBelowIt) {
  expect_blocks({"example.com"}, {{"example.com", true},
                                  {"a.example.com", true},
                                  {"a.b.example.com", true},
                                  {"A.EXAMPLE.Com", true},
                                  {"xexample.com", false},
                                  {"example.com.net", false},
                                  {"_dmarc.example.com", false},
                                  {"a._dmarc.example.com", false},
                                  {".example.com", false},
                                  {"a..example.com", false},
                                  {"example.comx", false},
                                  {"com", false},
                                  {"", false}});
}

TEST(CompiledBlocklist, WildcardBlocksTheSameNamesAsTheDomain) {
  const std::vector<MatchCase> cases = {{"example.com", true}, {"x.example.com", true}, {"myexample.com", false}};
  expect_blocks({"*.example.com"}, cases);
  expect_blocks({"example.com"}, cases);
}

TEST(CompiledBlocklist, NumericDomainsBlockThemselvesAndBelow) {
  expect_blocks({"10.0.0.1"}, {{"10.0.0.1", true}, {"x.10.0.0.1", true}, {"110.0.0.1", false}});
}

TEST(CompiledBlocklist, ExpressionsAreAnchoredAtTheStartAndIgnoreCase) {
  expect_blocks({"re:tracker"}, {{"tracker.example.com", true},
                                 {"trackers.example.net", true},
                                 {"mytracker.example.com", false}});
  expect_blocks({"re:.*tracker"}, {{"tracker.example.com", true},
                                   {"trackers.example.net", true},
                                   {"mytracker.example.com", true}});
  expect_blocks({"  re:^Ads\\."}, {{"ads.example.com", true}, {"xads.example.com", false}});
  expect_blocks({"re:ads\\.example\\.com$"}, {{"ads.example.com", true}, {"ads.example.com.evil", false}});
  // U+FFFD (a non-ASCII byte on the wire) is one character to `.`.
  expect_blocks({"re:a.b$"}, {{"a\xEF\xBF\xBD" "b", true}, {"a\xEF\xBF\xBD\xEF\xBF\xBD" "b", false}});
}

TEST(CompiledBlocklist, CountsValidEntriesAndSkipsTheRest) {
  Json list = Json::array({"example.com", 42, "", "*.ads.example.net"});
  auto compiled = _compile(list);
  EXPECT_EQ(compiled->size(), 2u);
  EXPECT_TRUE(compiled->matches("x.ads.example.net"));
  EXPECT_EQ(_compile(Json::array())->size(), 0u);
  auto invalid = _compile(Json::array({"printer", "re:(", "*.com", nullptr}));
  EXPECT_EQ(invalid->size(), 0u);
  EXPECT_FALSE(invalid->matches("printer"));
  EXPECT_FALSE(invalid->matches(""));
  // Duplicates are matchers of their own but change no answer.
  EXPECT_EQ(_compile(std::vector<std::string>{"a.com", "a.com", "*.a.com"})->size(), 3u);
}

TEST(CompiledBlocklist, APathologicalExpressionCountsAsNoMatch) {
  test::LogCapture log;
  auto list = _compile(std::vector<std::string>{"re:(a+)+$", "re:(x|x)*y", "blocked.example"});
  std::string name(5000, 'a');
  name += '!';
  EXPECT_FALSE(list->matches(name));
  EXPECT_FALSE(list->matches(name));
  EXPECT_FALSE(list->matches(std::string(3000, 'x')));
  EXPECT_TRUE(list->matches("a.blocked.example"));
  EXPECT_TRUE(list->matches("aaaa"));
  // Logged once for the entry, however often it gives up.
  EXPECT_EQ(log.count("DNS blocklist pattern gave up at its match limit: re:(a+)+$\n"), 1) << log.text();
}

}  // namespace
}  // namespace hw::dns
