// The strict URL reader: what each part comes out as, and the forms it refuses so that no two
// readers of one URL can disagree on its host.
#include <gtest/gtest.h>

#include "cloud/url.h"

namespace hw::cloud {
namespace {

TEST(CloudUrl, PartsOfAcceptedUrls) {
  struct Case {
    std::string text;
    std::string scheme, host;
    std::optional<std::uint16_t> port, effective;
    std::string target, userinfo;
    bool ipv6 = false;
  };
  const std::vector<Case> cases = {
      {"https://cloud.corvane.com", "https", "cloud.corvane.com", {}, 443, "/", ""},
      {"HTTPS://Cloud.Corvane.COM/Api/V1", "https", "cloud.corvane.com", {}, 443, "/Api/V1", ""},
      {"http://127.0.0.1:5000/api/v1/sync", "http", "127.0.0.1", 5000, 5000, "/api/v1/sync", ""},
      {"http://127.0.0.1", "http", "127.0.0.1", {}, 80, "/", ""},
      {"https://h.example:8443?x=1&y=2#frag", "https", "h.example", 8443, 8443, "/?x=1&y=2", ""},
      {"https://h.example/p/q?#f", "https", "h.example", {}, 443, "/p/q?", ""},
      {"https://user:pw@sync.example.org/x", "https", "sync.example.org", {}, 443, "/x", "user:pw"},
      {"http://127.0.0.1:80@example.org/", "http", "example.org", {}, 80, "/", "127.0.0.1:80"},
      {"https://[::1]:4433/a", "https", "::1", 4433, 4433, "/a", "", true},
      {"https://[2001:DB8::1]", "https", "2001:db8::1", {}, 443, "/", "", true},
      {"ftp://files.example/x", "ftp", "files.example", {}, {}, "/x", ""},
      {"https://my_host.internal:65535", "https", "my_host.internal", 65535, 65535, "/", ""},
  };
  for (const auto& c : cases) {
    std::optional<Url> u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->effective_port(), c.effective) << c.text;
    EXPECT_EQ(u->target(), c.target) << c.text;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u->has_userinfo, !c.userinfo.empty()) << c.text;
    EXPECT_EQ(u->ipv6, c.ipv6) << c.text;
  }
}

TEST(CloudUrl, RefusedForms) {
  const std::vector<std::string> refused = {
      "",
      "cloud.corvane.com",             // no scheme
      "https:/cloud.corvane.com",      // one slash
      "//cloud.corvane.com",           // no scheme
      "1https://h.example",            // scheme must start with a letter
      "ht tp://h.example",
      "https://",                      // no host
      "https:///path",
      "https://:443",
      "https://h.example:",            // empty port
      "https://h.example:0",
      "https://h.example:65536",
      "https://h.example:00443x",
      "https://h.example:-1",
      "https://h.example:+443",
      "https://h.example:1:2",
      "https://a@b@h.example",         // which "@" ends the user part?
      "https://h.example/a b",         // space
      "https://h.example/\t",
      "https://h.example/\x7f",
      "https://h\xc3\xa9.example",     // non-ASCII
      "https://h.example%2eevil.org",  // encoded dot in the host
      "https://h.example\\@evil.org",
      "https://[::1",                  // unclosed bracket
      "https://[::1]x",
      "https://[fe80::1%25eth0]",      // zone
      "https://[h.example]",
      "https://[]",
      "http://127.0.0.1\r\nHost: evil",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_url(text)) << text;
}

}  // namespace
}  // namespace hw::cloud
