// The label-suffix matcher against the plain expression each domain entry stands for, over
// generated names: upper case, underscores, U+FFFD, empty labels, deep subdomains, near misses.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <random>

#include "dns/blocklist.h"

namespace hw::dns {
namespace {

// The expression form, run one entry after another, as a reference.
class ReferenceMatcher {
 public:
  explicit ReferenceMatcher(const std::vector<std::string>& domains) {
    for (const auto& d : domains) {
      std::string expr = _domain_expression(d);
      int err = 0;
      PCRE2_SIZE off = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.data()), expr.size(), PCRE2_CASELESS,
                                       &err, &off, nullptr);
      if (code == nullptr) throw std::runtime_error("reference expression does not compile: " + expr);
      codes_.push_back(code);
    }
    data_ = pcre2_match_data_create(4, nullptr);
  }
  ~ReferenceMatcher() {
    for (auto* c : codes_) pcre2_code_free(c);
    pcre2_match_data_free(data_);
  }
  bool matches(const std::string& name) const {
    for (auto* c : codes_) {
      if (pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data_, nullptr) >= 0) {
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<pcre2_code*> codes_;
  pcre2_match_data* data_ = nullptr;
};

class NameGenerator {
 public:
  NameGenerator(std::vector<std::string> domains, unsigned seed) : domains_(std::move(domains)), rng_(seed) {}

  std::string next() {
    std::string name = prefix();
    switch (pick(8)) {
      case 0:
        name += random_label() + "." + random_label();
        break;
      case 1:
        name += near_miss(domain());
        break;
      default:
        name += maybe_upper(domain());
        break;
    }
    if (pick(20) == 0) name += ".";
    if (pick(40) == 0) name = "." + name;
    return name;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  const std::string& domain() { return domains_[pick(domains_.size())]; }

  std::string random_label() {
    static const std::vector<std::string> pieces = {"a", "z", "0", "9", "-", "_", "A", "Q", "\xEF\xBF\xBD", "x",
                                                    "ex", "ample", "com", "co", ".", " ", "*"};
    std::string label;
    size_t n = 1 + pick(pick(4) == 0 ? 70 : 8);
    for (size_t i = 0; i < n; ++i) label += pieces[pick(pieces.size())];
    if (pick(30) == 0) label.clear();  // an empty label
    return label;
  }

  std::string prefix() {
    size_t labels = pick(3) == 0 ? 0 : pick(pick(10) == 0 ? 40 : 5);
    std::string out;
    for (size_t i = 0; i < labels; ++i) out += random_label() + ".";
    return out;
  }

  std::string maybe_upper(std::string s) {
    if (pick(3) == 0) {
      for (char& c : s) {
        if (pick(2) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return s;
  }

  std::string near_miss(std::string d) {
    switch (pick(9)) {
      case 0: return "x" + d;                                    // no label boundary
      case 1: return d + ".net";                                 // longer name
      case 2: return d.substr(1);                                // shorter
      case 3: return d.substr(0, d.size() - 1);
      case 4: return "_" + d;
      case 5: return "\xEF\xBF\xBD" + d;
      case 6: { auto p = d.find('.'); if (p != std::string::npos) d[p] = '-'; return d; }
      case 7: return d + "x";
      default: return "-." + d;
    }
  }

  std::vector<std::string> domains_;
  std::mt19937 rng_;
};

TEST(BlocklistDifferential, SuffixLookupAgreesWithTheExpressionForm) {
  const std::vector<std::string> domains = {
      "example.com", "ads.example.com", "co.uk", "tracker.co.uk", "10.0.0.1", "0.1", "a-b.example",
      "x.y.z.example.org", "xn--bcher-kva.example", "q.com", "example.co", "m.example.com.au", "com.example",
  };
  // Half written as wildcards: they must answer exactly like the domain form.
  std::vector<std::string> entries;
  for (size_t i = 0; i < domains.size(); ++i) entries.push_back(i % 2 ? "*." + domains[i] : domains[i]);
  auto list = _compile(entries);
  ASSERT_EQ(list->size(), domains.size());
  ReferenceMatcher reference(domains);

  NameGenerator gen(domains, 20261215);
  size_t blocked = 0, checked = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string name = gen.next();
    bool want = reference.matches(name);
    ASSERT_EQ(list->matches(name), want) << "name: " << name;
    blocked += want;
    ++checked;
  }
  // The generator must exercise both outcomes in earnest.
  EXPECT_GT(blocked, checked / 5);
  EXPECT_LT(blocked, checked * 4 / 5);
}

TEST(BlocklistDifferential, HandPickedBoundaries) {
  auto list = _compile(std::vector<std::string>{"example.com", "*.co.uk"});
  ReferenceMatcher reference({"example.com", "co.uk"});
  for (std::string name : {"example.com", "EXAMPLE.COM", "a.example.com", "a-.example.com", "-.example.com",
                           "a_b.example.com", "a..example.com", ".example.com", "example.com.", "co.uk",
                           "x.co.uk", "xco.uk", "uk", "", ".", "\xEF\xBF\xBD.example.com",
                           "a.b.c.d.e.f.g.h.i.j.example.com", "example.com\n", "example\xEF\xBF\xBD" "com"}) {
    EXPECT_EQ(list->matches(name), reference.matches(name)) << name;
  }
}

}  // namespace
}  // namespace hw::dns
