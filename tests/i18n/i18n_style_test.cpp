// What a reviewer would check by hand in every table: one word per recurring term, key order,
// Arabic placeholders isolated from the right-to-left text, full-width colons in Japanese and
// Chinese prose, and the narrow no-break space of French punctuation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/json_text.h"
#include "support/temp_dir.h"

namespace hw::i18n {
namespace {

namespace fs = std::filesystem;
using json::Json;

const fs::path& i18n_dir() {
  static const fs::path d = fs::path(HW_TEST_SOURCE_ROOT) / "data" / "shared" / "i18n";
  return d;
}

Json load(const fs::path& p) { return json::parse(hw::test::read_text(p)); }

Json table_of(const std::string& lang) { return load(i18n_dir() / "strings" / (lang + ".json")); }

const std::vector<std::string>& languages() {
  static const std::vector<std::string> v = {"en", "ar", "de", "es", "fr", "id", "ja", "pt", "zh"};
  return v;
}

const std::vector<std::string>& glossary_terms() {
  static const std::vector<std::string> v = {"control password", "blocklist", "break", "block window",
                                             "profile", "enforcement", "pause"};
  return v;
}

constexpr const char* LRI = "\u2066";  // LEFT-TO-RIGHT ISOLATE
constexpr const char* FSI = "\u2068";  // FIRST STRONG ISOLATE
constexpr const char* PDI = "\u2069";  // POP DIRECTIONAL ISOLATE
constexpr const char* NNBSP = "\u202F";
constexpr const char* NBSP = "\u00A0";

// --- text helpers ------------------------------------------------------------------------------

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Case folding for the scripts the tables use: ASCII, Latin-1 and Latin Extended-A capitals.
// Scripts without case (Arabic, CJK) pass through unchanged.
char32_t lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  const bool even_pair = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  const bool odd_pair = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((even_pair && c % 2 == 0) || (odd_pair && c % 2 == 1)) return c + 1;
  if (c == 0x178) return 0xFF;
  return c;
}

std::u32string folded(const std::string& s) {
  std::u32string u = decode(s);
  for (auto& c : u) c = lower(c);
  return u;
}

bool contains_folded(const std::string& text, const std::string& part) {
  return folded(text).find(folded(part)) != std::u32string::npos;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_at(const std::string& s, size_t i, std::string_view what) {
  return i <= s.size() && s.compare(i, what.size(), what) == 0;
}

// Punctuation that belongs to notation rather than prose: a time ("07:00", "HH:MM", "{h}:{m}",
// ":{minute}"), a URL scheme ("https://") and the "re:" prefix the user types before a regular
// expression. These stay as they are in every language.
bool notation_at(const std::string& s, size_t i) {
  if (s[i] != ':') return false;
  const char prev = i > 0 ? s[i - 1] : '\0';
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  if (ascii_alnum(prev) && ascii_alnum(next)) return true;
  if (prev == '}' && next == '{') return true;
  if (starts_with_at(s, i + 1, "{minute}")) return true;
  if (starts_with_at(s, i + 1, "//")) return true;
  if (i >= 2 && s.compare(i - 2, 2, "re") == 0 && (i == 2 || !ascii_alnum(s[i - 3]))) return true;
  return false;
}

// --- the checks: each returns what is wrong with one text, empty when nothing is ------------------

// Placeholders filled with Latin text or digits (patterns, addresses, names, numbers, times,
// versions): inside Arabic text each must sit in an isolate, or the bidi algorithm reorders it
// ("*.example.com" shows as "example.com.*").
const std::set<std::string>& ltr_placeholders() {
  static const std::set<std::string> s = {"pattern", "reason",  "servers", "uri",    "err",   "error",  "path",
                                          "name",    "app",     "domain",  "url",    "version", "minutes",
                                          "hours",   "min",     "max",     "count",  "days",  "minute", "current",
                                          "latest",  "shown",   "start",   "end",    "sleep", "shutdown", "seconds",
                                          "pid",     "time",    "length"};
  return s;
}
// Filled with a text of the same table (a word, a duration in the language's own words and
// digits), so it takes the text's own direction.
const std::set<std::string>& same_language_placeholders() {
  static const std::set<std::string> s = {"word", "used", "total", "limit"};
  return s;
}

std::vector<std::string> arabic_isolation_faults(const std::string& text) {
  std::vector<std::string> faults;
  for (const auto& name : placeholders(text)) {
    if (same_language_placeholders().count(name)) continue;
    if (!ltr_placeholders().count(name)) {
      faults.push_back("{" + name + "} is in neither placeholder list of this test");
      continue;
    }
    const std::string ph = "{" + name + "}";
    for (size_t at = text.find(ph); at != std::string::npos; at = text.find(ph, at + ph.size())) {
      const std::string lri(LRI), fsi(FSI), pdi(PDI);
      const bool opened = (at >= lri.size() && text.compare(at - lri.size(), lri.size(), lri) == 0) ||
                          (at >= fsi.size() && text.compare(at - fsi.size(), fsi.size(), fsi) == 0);
      const bool closed = starts_with_at(text, at + ph.size(), pdi);
      if (!opened || !closed) faults.push_back(ph + " is not wrapped in U+2066 ... U+2069");
    }
  }
  size_t opens = 0, closes = 0;
  for (size_t i = text.find(LRI); i != std::string::npos; i = text.find(LRI, i + 1)) ++opens;
  for (size_t i = text.find(FSI); i != std::string::npos; i = text.find(FSI, i + 1)) ++opens;
  for (size_t i = text.find(PDI); i != std::string::npos; i = text.find(PDI, i + 1)) ++closes;
  if (opens != closes) faults.push_back("isolates opened and closed do not pair up");
  return faults;
}

std::vector<std::string> halfwidth_colon_faults(const std::string& text) {
  std::vector<std::string> faults;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':' || notation_at(text, i)) continue;
    faults.push_back("half-width ':' in prose at byte " + std::to_string(i) + " (use '\uFF1A')");
  }
  return faults;
}

std::vector<std::string> french_spacing_faults(const std::string& text) {
  std::vector<std::string> faults;
  const std::string nnbsp(NNBSP), nbsp(NBSP);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ':' && c != '?' && c != '!' && c != ';') continue;
    if (notation_at(text, i)) continue;
    if (i >= nnbsp.size() && text.compare(i - nnbsp.size(), nnbsp.size(), nnbsp) == 0) continue;
    std::string what = "no space";
    if (i > 0 && text[i - 1] == ' ') what = "a plain space";
    if (i >= nbsp.size() && text.compare(i - nbsp.size(), nbsp.size(), nbsp) == 0) what = "U+00A0";
    faults.push_back(what + " before '" + std::string(1, c) + "' (use U+202F)");
  }
  return faults;
}

using TextCheck = std::vector<std::string> (*)(const std::string&);

// --- the checks on fixtures, so that a check which finds nothing is known to look ----------------

struct FixtureCase {
  const char* check;
  TextCheck fn;
  const char* text;
  bool faulty;
};

TEST(TableChecks, FindTheFaultsTheyAreFor) {
  const std::string lri(LRI), pdi(PDI);
  const std::vector<FixtureCase> cases = {
      {"arabic", arabic_isolation_faults, "نمط غير صالح {pattern}: {reason}", true},
      {"arabic", arabic_isolation_faults, "\u2066{pattern}\u2069 غير صالح: {reason}", true},
      {"arabic", arabic_isolation_faults, "نمط \u2066{pattern}\u2069 غير صالح: \u2066{reason}\u2069", false},
      {"arabic", arabic_isolation_faults, "الخوادم: \u2068{servers}\u2069", false},
      {"arabic", arabic_isolation_faults, "متبقٍ \u2066{minutes} دقيقة", true},
      {"arabic", arabic_isolation_faults, "\u2066{minutes}\u2069\u2069 دقيقة", true},
      {"arabic", arabic_isolation_faults, "0-59 أو {word}", false},
      {"arabic", arabic_isolation_faults, "قيمة {mystery}", true},
      {"colon", halfwidth_colon_faults, "パスワード:", true},
      {"colon", halfwidth_colon_faults, "今日の残り: {minutes} 分", true},
      {"colon", halfwidth_colon_faults, "パスワード：", false},
      {"colon", halfwidth_colon_faults, "HH:MM 形式で入力してください（例 07:00）。", false},
      {"colon", halfwidth_colon_faults, "毎時 :{minute} から", false},
      {"colon", halfwidth_colon_faults, "{h}:{m} に開始", false},
      {"colon", halfwidth_colon_faults, "ブラウザで確認してください：{uri}（https://example.com）", false},
      {"colon", halfwidth_colon_faults, "re: の後に正規表現", false},
      {"colon", halfwidth_colon_faults, "more: の後", true},
      {"french", french_spacing_faults, "Mot de passe :", true},
      {"french", french_spacing_faults, "Mot de passe:", true},
      {"french", french_spacing_faults, "Mot de passe\u00A0:", true},
      {"french", french_spacing_faults, "Mot de passe\u202F:", false},
      {"french", french_spacing_faults, "Démarrer maintenant ?", true},
      {"french", french_spacing_faults, "Démarrer maintenant\u202F? Oui\u202F!", false},
      {"french", french_spacing_faults, "un\u202F; deux ; trois", true},
      {"french", french_spacing_faults, "au format HH:MM, par exemple 07:00, ou re: suivi de https://x", false},
      {"french", french_spacing_faults, "à partir de :{minute}", false},
  };
  for (const auto& c : cases) {
    const auto faults = c.fn(c.text);
    EXPECT_EQ(!faults.empty(), c.faulty) << c.check << " check on \"" << c.text << "\" "
                                         << (c.faulty ? "missed the fault" : "found a fault that is none")
                                         << (faults.empty() ? "" : ": " + faults.front());
  }
}

TEST(TableChecks, CaseFoldingCoversAccentedCapitals) {
  EXPECT_TRUE(contains_folded("Application des règles", "APPLICATION DES RÈGLES"));
  EXPECT_TRUE(contains_folded("ÉCRAN", "écran"));
  EXPECT_TRUE(contains_folded("Łódź", "łÓdŹ"));
  EXPECT_FALSE(contains_folded("Pause", "pausiert"));
  EXPECT_TRUE(contains_folded("كلمة مرور التحكم", "مرور التحكم"));
}

// --- every shipped table -----------------------------------------------------------------------

class TableStyle : public ::testing::TestWithParam<std::string> {};

TEST_P(TableStyle, KeysInEnglishOrder) {
  const std::string lang = GetParam();
  const Json en = table_of("en");
  const Json table = table_of(lang);
  std::vector<std::string> en_keys, keys;
  for (const auto& [k, v] : en.items())
    if (table.contains(k)) en_keys.push_back(k);
  for (const auto& [k, v] : table.items())
    if (en.contains(k)) keys.push_back(k);
  ASSERT_EQ(keys.size(), en_keys.size()) << lang;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(keys[i], en_keys[i]) << lang << ": key " << keys[i] << " is at position " << i
                                   << " where English has " << en_keys[i];
  }
}

TEST_P(TableStyle, GlossaryTermsHaveOneWord) {
  const std::string lang = GetParam();
  const fs::path file = i18n_dir() / "glossary" / (lang + ".json");
  ASSERT_TRUE(fs::exists(file)) << lang << ": no glossary file " << file;
  Json glossary;
  ASSERT_NO_THROW(glossary = load(file)) << lang << ": glossary does not parse";
  ASSERT_TRUE(glossary.is_object()) << lang;
  const Json keys = load(i18n_dir() / "glossary" / "keys.json");
  const Json table = table_of(lang);

  for (const auto& [term, entry] : glossary.items())
    EXPECT_NE(std::find(glossary_terms().begin(), glossary_terms().end(), term), glossary_terms().end())
        << lang << ": unknown glossary term \"" << term << "\"";

  for (const auto& term : glossary_terms()) {
    ASSERT_TRUE(glossary.contains(term)) << lang << ": glossary lacks \"" << term << "\"";
    const Json& entry = glossary[term];
    ASSERT_TRUE(entry.contains("use") && entry["use"].is_string() && !entry["use"].get<std::string>().empty())
        << lang << ": \"" << term << "\" needs a non-empty \"use\"";
    ASSERT_TRUE(entry.contains("avoid") && entry["avoid"].is_array()) << lang << ": \"" << term << "\" needs \"avoid\"";
    const std::string use = entry["use"].get<std::string>();

    for (const auto& key : keys[term]) {
      const std::string k = key.get<std::string>();
      if (!table.contains(k)) continue;  // completeness is the catalogue test's business
      const std::string text = table[k].get<std::string>();
      EXPECT_TRUE(contains_folded(text, use))
          << lang << ": " << k << " names the " << term << " but lacks \"" << use << "\": " << text;
    }
    for (const auto& avoid : entry["avoid"]) {
      ASSERT_TRUE(avoid.is_string() && !avoid.get<std::string>().empty()) << lang << ": " << term;
      const std::string bad = avoid.get<std::string>();
      EXPECT_FALSE(contains_folded(use, bad)) << lang << ": \"" << term << "\" uses \"" << use
                                              << "\" but also avoids \"" << bad << "\"";
      for (const auto& [k, v] : table.items()) {
        const std::string text = v.get<std::string>();
        EXPECT_FALSE(contains_folded(text, bad))
            << lang << ": " << k << " has \"" << bad << "\", avoided for the " << term << ": " << text;
      }
    }
  }

  // The paused status must not read as the hourly break, nor the break as a pause.
  const std::string pause = glossary["pause"]["use"].get<std::string>();
  const std::string brk = glossary["break"]["use"].get<std::string>();
  EXPECT_FALSE(contains_folded(pause, brk) || contains_folded(brk, pause))
      << lang << ": the pause (\"" << pause << "\") and the hourly break (\"" << brk
      << "\") must be told apart, neither word containing the other";
  const std::pair<const char*, const std::string*> crossings[] = {{"pause", &brk}, {"break", &pause}};
  for (const auto& [term, other] : crossings) {
    for (const auto& key : keys[term]) {
      const std::string k = key.get<std::string>();
      if (!table.contains(k)) continue;
      const std::string text = table[k].get<std::string>();
      EXPECT_FALSE(contains_folded(text, *other))
          << lang << ": " << k << " names the " << term << " but also has \"" << *other << "\": " << text;
    }
  }
}

// Wordings a review of the tables found wrong; each stays fixed.
enum class Match { Contains, Equals };
struct Finding {
  const char* lang;
  const char* key;  // "*": every text of the table
  Match match;
  const char* words;
  const char* why;
};

const std::vector<Finding>& findings() {
  static const std::vector<Finding> v = {
      {"en", "notify_remaining", Match::Contains, "{minutes} minutes", "\"1 minutes\": a plural the number may not take"},
      {"en", "dns_how_body", Match::Contains, "no answer", "a blocked name fails as if it did not exist"},
      {"en", "*", Match::Contains, "press Start.", "the button reads \"Start now\""},
      {"de", "*", Match::Contains, "Steuerpasswort", "reads as \"tax password\""},
      {"de", "*", Match::Contains, "Werktag", "often includes Saturday; the profile is Monday to Friday"},
      {"de", "btn_refresh", Match::Contains, "Aktualisieren", "too wide for the fixed-width Refresh button"},
      {"de", "msg_paused", Match::Equals, "Pausiert.", "a message without a subject"},
      {"de", "msg_resumed", Match::Equals, "Fortgesetzt.", "a message without a subject"},
      {"fr", "weekday", Match::Equals, "Semaine", "means \"week\", not Monday to Friday"},
      {"fr", "*", Match::Contains, "dès que vous démarrez", "the start is still to come: \"démarrerez\""},
      {"fr", "grp_ctrl", Match::Contains, "contrôle", "enforcement would clash with the control password"},
      {"fr", "msg_paused", Match::Contains, "contrôle", "enforcement would clash with the control password"},
      {"fr", "msg_resumed", Match::Contains, "contrôle", "enforcement would clash with the control password"},
      {"es", "grp_ctrl", Match::Contains, "control", "enforcement would clash with the control password"},
      {"es", "msg_paused", Match::Contains, "control", "enforcement would clash with the control password"},
      {"es", "msg_resumed", Match::Contains, "control", "enforcement would clash with the control password"},
      {"es", "*", Match::Contains, "empez", "the tables say \"iniciar\" for starting"},
      {"pt", "grp_ctrl", Match::Contains, "control", "enforcement would clash with the control password"},
      {"pt", "msg_paused", Match::Contains, "control", "enforcement would clash with the control password"},
      {"pt", "msg_resumed", Match::Contains, "control", "enforcement would clash with the control password"},
      {"id", "dns_btn_disable", Match::Contains, "matikan", "also the shutdown verb"},
      {"zh", "dns_blocklist_help", Match::Contains, "规则", "a pattern is 模式; 规则 are the three rules"},
      {"zh", "dns_blocklist_cui_instruction", Match::Contains, "规则", "a pattern is 模式; 规则 are the three rules"},
      {"zh", "dns_blocklist_error", Match::Contains, "规则", "a pattern is 模式; 规则 are the three rules"},
      {"ja", "*", Match::Contains, "守らせ", "sounds coercive next to 適用"},
      {"ar", "*", Match::Contains, "لم يبدأ التطبيق", "reads as \"the application did not start\""},
      {"ar", "*", Match::Contains, "ترجمة الأسماء", "means \"translating names\""},
  };
  return v;
}

TEST_P(TableStyle, KnownWrongWordingsStayFixed) {
  const std::string lang = GetParam();
  const Json table = table_of(lang);
  for (const auto& f : findings()) {
    if (lang != f.lang) continue;
    for (const auto& [key, value] : table.items()) {
      if (std::string_view(f.key) != "*" && key != f.key) continue;
      const std::string text = value.get<std::string>();
      const bool found = f.match == Match::Equals ? text == f.words : contains_folded(text, f.words);
      EXPECT_FALSE(found) << lang << ": " << key << ": \"" << f.words << "\" " << f.why << ": " << text;
    }
  }
}

// Texts that tell the user which button to press quote that button's own label, in every language.
TEST_P(TableStyle, QuotedButtonLabelsAreTheRealOnes) {
  const std::string lang = GetParam();
  const Json table = table_of(lang);
  const std::pair<const char*, const char*> quotes[] = {
      {"welcome_nothing_until_start", "btn_start_now"},
      {"status_not_started_note", "btn_start_now"},
      {"dns_stats_off", "dns_btn_enable"},
      {"dns_risk_body", "dns_btn_disable"},
  };
  for (const auto& [text_key, button_key] : quotes) {
    if (!table.contains(text_key) || !table.contains(button_key)) continue;
    const std::string text = table[text_key].get<std::string>();
    const std::string label = table[button_key].get<std::string>();
    EXPECT_TRUE(contains_folded(text, label))
        << lang << ": " << text_key << " should quote the " << button_key << " label \"" << label << "\": " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, TableStyle, ::testing::ValuesIn(languages()),
                         [](const auto& info) { return info.param; });

TEST(TableStyleSetup, CoversTheRosterAndTheCatalogue) {
  const Json roster = load(i18n_dir() / "strings" / "languages.json");
  for (const auto& [code, name] : roster["supported"].items())
    EXPECT_NE(std::find(languages().begin(), languages().end(), code), languages().end())
        << "language " << code << " is shipped but not checked here";

  const Json keys = load(i18n_dir() / "glossary" / "keys.json");
  const Json en = table_of("en");
  ASSERT_TRUE(keys.is_object());
  for (const auto& term : glossary_terms()) {
    ASSERT_TRUE(keys.contains(term) && keys[term].is_array() && !keys[term].empty()) << "keys.json: " << term;
    for (const auto& k : keys[term])
      EXPECT_TRUE(k.is_string() && en.contains(k.get<std::string>())) << "keys.json: " << term << ": " << k.dump();
  }
  EXPECT_EQ(keys.size(), glossary_terms().size()) << "keys.json has a term the glossaries do not define";
}

// Per-language typography, one case per language it applies to.
struct TypographyCase {
  const char* lang;
  const char* rule;
  TextCheck fn;
};

void PrintTo(const TypographyCase& c, std::ostream* os) { *os << c.lang << " (" << c.rule << ")"; }

class Typography : public ::testing::TestWithParam<TypographyCase> {};

TEST_P(Typography, EveryTextFollowsTheRule) {
  const TypographyCase& c = GetParam();
  const Json table = table_of(c.lang);
  int checked = 0;
  for (const auto& [key, value] : table.items()) {
    const std::string text = value.get<std::string>();
    ++checked;
    for (const auto& fault : c.fn(text)) ADD_FAILURE() << c.lang << " (" << c.rule << "): " << key << ": " << fault << ": " << text;
  }
  EXPECT_GT(checked, 100) << c.lang << ": the table looks empty";
}

INSTANTIATE_TEST_SUITE_P(Languages, Typography,
                         ::testing::Values(TypographyCase{"ar", "isolated placeholders", arabic_isolation_faults},
                                           TypographyCase{"ja", "full-width colon", halfwidth_colon_faults},
                                           TypographyCase{"zh", "full-width colon", halfwidth_colon_faults},
                                           TypographyCase{"fr", "narrow no-break space", french_spacing_faults}),
                         [](const auto& info) { return std::string(info.param.lang); });

}  // namespace
}  // namespace hw::i18n
