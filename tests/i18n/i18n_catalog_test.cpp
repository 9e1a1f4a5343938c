// The translation catalog: start rule, lookup with English fallback, lazy tables, saved choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/i18n.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::i18n {
namespace {

using hw::test::read_text;
using hw::test::TempDir;
using hw::test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A strings folder with English, German, Arabic (right to left) and a roster entry "xx" whose
// table is missing; prefs files in a user and an install folder; the log in a temporary file.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(strings() / "languages.json",
               R"({"supported": {"en": "English", "de": "Deutsch", "ar": "العربية", "xx": "Missing"},
                   "rtl": ["ar"]})");
    write_text(strings() / "en.json", R"({"hello": "Hello", "only_en": "English only", "n": "{n} left"})");
    write_text(strings() / "de.json", R"({"hello": "Hallo", "n": "noch {n}"})");
    write_text(strings() / "ar.json", R"({"hello": "مرحبا"})");
    log_ = std::make_unique<hw::test::LogCapture>();
  }
  void TearDown() override { log_.reset(); }

  std::filesystem::path strings() const { return dir_ / "strings"; }
  std::filesystem::path user_prefs() const { return dir_ / "user" / "prefs.json"; }
  std::filesystem::path install_prefs() const { return dir_ / "install" / "prefs.json"; }
  std::string log() const { return log_->text(); }
  std::unique_ptr<hw::test::LogCapture> log_;

  Sources sources(std::string locale = "C") const {
    Sources s;
    s.strings_dir = strings();
    s.user_prefs = [p = user_prefs()] { return p; };
    s.install_prefs = install_prefs();
    s.system_locale = [locale] { return locale; };
    return s;
  }

  TempDir dir_;
};

TEST_F(CatalogTest, LocaleNamesMapToLanguageCodes) {
  struct Case {
    const char* locale;
    const char* code;
  } cases[] = {{"pt_BR.UTF-8", "pt"}, {"pt_BR", "pt"}, {"in_ID", "id"}, {"IN", "id"}, {"de-AT", "de"},
               {"C", "c"},           {"C.UTF-8", "c"}, {"fr_FR@euro", "fr"}, {"ja", "ja"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(_locale_code(c.locale), c.code) << c.locale;
}

TEST_F(CatalogTest, StartLanguageFollowsSystemLocaleWhenNothingIsSaved) {
  struct Case {
    const char* locale;
    const char* lang;
  } cases[] = {{"de_DE.UTF-8", "de"}, {"ar_EG", "ar"}, {"C", "en"}, {"POSIX", "en"}, {"ko_KR", "en"}, {"", "en"}};
  for (const auto& c : cases) EXPECT_EQ(Catalog(sources(c.locale)).get_lang(), c.lang) << c.locale;

  Sources broken = sources();
  broken.system_locale = []() -> std::string { throw std::runtime_error("no locale"); };
  EXPECT_EQ(Catalog(broken).get_lang(), "en");
}

TEST_F(CatalogTest, SavedChoiceWinsAndAnUnsupportedOneGivesEnglish) {
  write_text(user_prefs(), R"({"lang": "de"})");
  EXPECT_EQ(Catalog(sources("ar_EG")).get_lang(), "de");

  // Unsupported saved choice: English, not the (supported) system language.
  write_text(user_prefs(), R"({"lang": "ko"})");
  EXPECT_EQ(Catalog(sources("ar_EG")).get_lang(), "en");
}

TEST_F(CatalogTest, InstallDirectoryChoiceIsTheSecondSource) {
  write_text(install_prefs(), R"({"lang": "de"})");
  for (const char* user : {R"({"theme": "dark"})", R"({"lang": ""})", "{broken", R"(["de"])"}) {
    write_text(user_prefs(), user);
    EXPECT_EQ(Catalog(sources("ar_EG")).get_lang(), "de") << user;
  }
  // A user data directory that cannot be found leaves the install directory's choice.
  Sources s = sources("ar_EG");
  s.user_prefs = []() -> std::filesystem::path { throw std::runtime_error("no home"); };
  EXPECT_EQ(Catalog(s).get_lang(), "de");
}

TEST_F(CatalogTest, LookupFallsBackToEnglishThenToTheKey) {
  Catalog c(sources("de_DE"));
  EXPECT_EQ(c.t("hello"), "Hallo");
  EXPECT_EQ(c.t("only_en"), "English only");
  EXPECT_EQ(c.t("no_such_key"), "no_such_key");
}

TEST_F(CatalogTest, OnlyTheActiveTableIsReadAndOnlyWhenNeeded) {
  Catalog c(sources("de_DE"));
  EXPECT_TRUE(c.loaded_tables().empty());
  c.t("hello");
  EXPECT_THAT(c.loaded_tables(), ElementsAre("de"));
  c.t("only_en");  // not in German: English is read now
  EXPECT_THAT(c.loaded_tables(), ElementsAre("de", "en"));
}

TEST_F(CatalogTest, MissingTableLogsOnceAndAnswersInEnglish) {
  Catalog c(sources());
  c.set_lang("xx");
  ASSERT_EQ(c.get_lang(), "xx");
  EXPECT_EQ(c.t("hello"), "Hello");
  EXPECT_EQ(c.t("only_en"), "English only");
  EXPECT_EQ(c.t("hello"), "Hello");
  const std::string l = log();
  EXPECT_THAT(l, HasSubstr("i18n: could not load xx: "));
  EXPECT_EQ(l.find("could not load xx"), l.rfind("could not load xx")) << l;
}

TEST_F(CatalogTest, MalformedTableIsTreatedLikeAMissingOne) {
  write_text(strings() / "de.json", R"({"hello": "Hal)");
  Catalog c(sources("de_DE"));
  EXPECT_EQ(c.t("hello"), "Hello");
  EXPECT_THAT(log(), HasSubstr("i18n: could not load de: "));
}

TEST_F(CatalogTest, MissingOrBrokenRosterStopsTheStart) {
  write_text(strings() / "languages.json", R"({"rtl": []})");
  EXPECT_THROW(Catalog{sources()}, I18nError);
  std::filesystem::remove(strings() / "languages.json");
  try {
    Catalog c{sources()};
    FAIL() << "started without a roster";
  } catch (const I18nError& e) {
    EXPECT_THAT(e.what(), HasSubstr("languages.json"));
  }
}

TEST_F(CatalogTest, SetLangAcceptsOnlySupportedCodes) {
  Catalog c(sources());
  c.set_lang("de");
  EXPECT_EQ(c.get_lang(), "de");
  c.set_lang("ko");
  EXPECT_EQ(c.get_lang(), "de");
  c.set_lang("");
  EXPECT_EQ(c.get_lang(), "de");
}

TEST_F(CatalogTest, RightToLeftFollowsTheRoster) {
  Catalog c(sources("ar_SA"));
  EXPECT_TRUE(c.is_rtl());
  EXPECT_TRUE(c.is_rtl("ar"));
  EXPECT_FALSE(c.is_rtl("de"));
  c.set_lang("de");
  EXPECT_FALSE(c.is_rtl());
  EXPECT_THAT(c.supported(), ElementsAre(std::pair<std::string, std::string>{"en", "English"},
                                         std::pair<std::string, std::string>{"de", "Deutsch"},
                                         std::pair<std::string, std::string>{"ar", "العربية"},
                                         std::pair<std::string, std::string>{"xx", "Missing"}));
}

TEST_F(CatalogTest, SaveLangPrefKeepsOtherMembersAndWritesTextAsIs) {
  write_text(user_prefs(), R"({"theme": "dark", "name": "Zoë", "lang": "en"})");
  Catalog c(sources());
  EXPECT_TRUE(c.save_lang_pref("ar"));
  EXPECT_EQ(c.get_lang(), "ar");
  EXPECT_EQ(c.t("hello"), "مرحبا");
  const std::string text = read_text(user_prefs());
  EXPECT_THAT(text, HasSubstr("Zoë"));  // not escaped
  const auto j = hw::json::parse(text);
  EXPECT_EQ(j["theme"], "dark");
  EXPECT_EQ(j["lang"], "ar");
  EXPECT_EQ(Catalog(sources()).get_lang(), "ar");
}

TEST_F(CatalogTest, SaveLangPrefCreatesTheFileAndStoresUnsupportedCodes) {
  Catalog c(sources());
  EXPECT_TRUE(c.save_lang_pref("ko"));
  EXPECT_EQ(c.get_lang(), "en");
  EXPECT_EQ(hw::json::parse(read_text(user_prefs()))["lang"], "ko");
}

TEST_F(CatalogTest, SaveLangPrefFailureIsLoggedAndTheLanguageStillSwitches) {
  write_text(user_prefs(), "{not json");
  Catalog c(sources());
  EXPECT_FALSE(c.save_lang_pref("de"));
  EXPECT_EQ(c.get_lang(), "de");
  EXPECT_EQ(read_text(user_prefs()), "{not json");
  EXPECT_THAT(log(), HasSubstr("Failed to save language preference: "));

  Sources s = sources();
  s.user_prefs = []() -> std::filesystem::path { throw std::runtime_error("cannot create data dir"); };
  Catalog c2(s);
  EXPECT_FALSE(c2.save_lang_pref("de"));
  EXPECT_THAT(log(), HasSubstr("cannot create data dir"));
}

TEST(Format, FillsNamedPlaceholdersAndUndoublesBraces) {
  EXPECT_EQ(format("{a} and {b}", {{"a", "1"}, {"b", "2"}}), "1 and 2");
  EXPECT_EQ(format("{{literal}} {a}", {{"a", "x"}}), "{literal} x");
  EXPECT_EQ(format("{a}{a}", {{"a", "x"}}), "xx");
  EXPECT_EQ(format("{missing} stays", {}), "{missing} stays");
  EXPECT_EQ(format("a value with {braces} is not re-read", {{"braces", "{a}"}, {"a", "no"}}),
            "a value with {a} is not re-read");
  EXPECT_EQ(format("lone { and } pass", {}), "lone { and } pass");
  EXPECT_EQ(format("{{{a}}}", {{"a", "x"}}), "{x}");
}

TEST(Format, PlaceholderNamesSkipDoubledBraces) {
  EXPECT_THAT(placeholders("{start} to {end}, {{not}} {start}"), ElementsAre("start", "end", "start"));
  EXPECT_TRUE(placeholders("{{x}}").empty());
}

TEST_F(CatalogTest, ModuleInterfaceUsesTheProcessCatalog) {
  _reset_for_tests(sources("de_DE"));
  EXPECT_EQ(t("hello"), "Hallo");
  EXPECT_EQ(t("n", {{"n", "5"}}), "noch 5");
  EXPECT_EQ(get_lang(), "de");
  set_lang("ar");
  EXPECT_TRUE(is_rtl());
  EXPECT_FALSE(is_rtl("en"));
  EXPECT_EQ(SUPPORTED_LANGS().size(), 4u);
  EXPECT_EQ(RTL_LANGS().count("ar"), 1u);
  _reset_for_tests(std::nullopt);
}

}  // namespace
}  // namespace hw::i18n
