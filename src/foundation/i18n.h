#pragma once
// Translated texts of the tray and the terminal setup: one JSON table per language beside a roster
// (languages.json) in <resource root>/shared/i18n/strings. Only the active language's table is read,
// and only when a text is first needed; "en" backs every other table.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hw::i18n {

namespace fs = std::filesystem;

inline constexpr const char* _FALLBACK_LANG = "en";
inline constexpr const char* ROSTER_FILE = "languages.json";
inline constexpr const char* PREFS_FILE = "prefs.json";

// The roster is missing or unreadable: the program does not start without its texts.
class I18nError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Named values for the {placeholders} of a text.
using Args = std::vector<std::pair<std::string, std::string>>;

// Fills {name} placeholders from args and turns {{ and }} into single braces. A placeholder
// without a value is left as written, so a slip in a table shows instead of breaking the screen.
std::string format(std::string_view text, const Args& args);

// The names of the {placeholders} of a text, in order of appearance (doubled braces skipped).
std::vector<std::string> placeholders(std::string_view text);

// Where the texts and the saved choices come from. Tests point these at temporary folders.
struct Sources {
  fs::path strings_dir;
  // The user's "prefs.json" (read first, and the one written); computed lazily because finding the
  // user's data directory creates it. May throw; a failure to find it counts as "no saved choice".
  std::function<fs::path()> user_prefs;
  fs::path install_prefs;                     // an older choice in the install directory, never written
  std::function<std::string()> system_locale;  // e.g. "pt_BR.UTF-8"; empty when undeterminable
};

// The real sources of this process.
Sources default_sources();

// The language code a locale name stands for: "pt_BR.UTF-8" -> "pt", "in_ID" -> "id", "C" -> "c".
std::string _locale_code(std::string_view locale_name);

// The system's default locale name from the environment (LC_ALL, LC_MESSAGES, LANG, LANGUAGE).
std::string system_locale_name();

// The translation state of a process: roster, active code and the tables read so far. Safe to use
// from several threads: the roster is fixed by the constructor, the active code and the table
// cache sit behind one lock, and a table once read is never changed or freed while the catalog lives.
class Catalog {
 public:
  // Reads the roster and picks the starting language. Throws I18nError when the roster is missing
  // or malformed.
  explicit Catalog(Sources sources);

  std::string t(std::string_view key);
  std::string get_lang() const;
  void set_lang(std::string_view code);
  bool is_rtl() const { return is_rtl(get_lang()); }
  bool is_rtl(std::string_view code) const;
  bool save_lang_pref(std::string_view code);

  // Codes and display names in picker order; the right-to-left codes.
  const std::vector<std::pair<std::string, std::string>>& supported() const { return supported_; }
  const std::set<std::string>& rtl() const { return rtl_; }
  bool is_supported(std::string_view code) const;
  // Codes whose table has been read (or tried) in this process.
  std::vector<std::string> loaded_tables() const;

 private:
  const std::map<std::string, std::string, std::less<>>& table(const std::string& code);
  std::optional<std::string> saved_choice() const;

  Sources src_;
  std::vector<std::pair<std::string, std::string>> supported_;
  std::set<std::string> rtl_;
  mutable std::mutex mu_;  // guards lang_ and cache_
  std::string lang_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>> cache_;
};

// The process's catalog, started on first use (by one thread; the others wait for it). Throws
// I18nError when the roster cannot be read, and tries again at the next use.
Catalog& catalog();
// Tests: replace the process's catalog (nullopt: start again from the real sources on next use).
// Not for use while other threads hold the catalog.
void _reset_for_tests(std::optional<Sources> sources);

// The module-level interface used by every screen.
std::string t(std::string_view key);
std::string t(std::string_view key, const Args& args);
std::string get_lang();
void set_lang(std::string_view code);
bool is_rtl();
bool is_rtl(std::string_view code);
bool save_lang_pref(std::string_view code);
// SUPPORTED_LANGS (code, display name) in picker order, and RTL_LANGS.
const std::vector<std::pair<std::string, std::string>>& SUPPORTED_LANGS();
const std::set<std::string>& RTL_LANGS();

}  // namespace hw::i18n
