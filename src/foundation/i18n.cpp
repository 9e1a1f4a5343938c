#include "foundation/i18n.h"
#include "foundation/system_locale.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace hw::i18n {

using Json = hw::json::Json;

namespace {

// Log lines of this component.
constexpr const char* LOG_LOAD_FAILED = "i18n: could not load {}: {}";
constexpr const char* LOG_SAVE_FAILED = "Failed to save language preference: {}";
constexpr const char* ERR_ROSTER = "i18n: could not read the language roster {}: {}";

Json read_json_file(const fs::path& p) { return hw::json::parse(read_file(p)); }

}  // namespace

// ---- placeholders ----

std::string format(std::string_view text, const Args& args) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      const size_t close = text.find_first_of("{}", i + 1);
      if (close == std::string_view::npos || text[close] != '}') {
        out += c;
        continue;
      }
      const std::string_view name = text.substr(i + 1, close - i - 1);
      auto it = std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == name; });
      if (it == args.end()) {
        out.append(text.substr(i, close - i + 1));
      } else {
        out += it->second;
      }
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> names;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) {
      ++i;
    } else if (text[i] == '{') {
      const size_t close = text.find_first_of("{}", i + 1);
      if (close != std::string_view::npos && text[close] == '}') {
        names.emplace_back(text.substr(i + 1, close - i - 1));
        i = close;
      }
    }
  }
  return names;
}

// ---- where things are ----

std::string _locale_code(std::string_view locale_name) {
  std::string s(locale_name);
  s = s.substr(0, s.find_first_of(".@"));
  std::replace(s.begin(), s.end(), '-', '_');
  s = text::ascii_lower(s.substr(0, s.find('_')));
  // Older systems still report Indonesian under its withdrawn code.
  if (s == "in") s = "id";
  return s;
}

std::string system_locale_name() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    // LANGUAGE is a priority list ("pt_BR:pt"); its first entry is the choice.
    s = s.substr(0, s.find(':'));
    if (!s.empty()) return s;
  }
  return "";
}

Sources default_sources() {
  Sources s;
  s.strings_dir = paths::resource_dir() / "shared" / "i18n" / "strings";
  s.user_prefs = [] { return paths::get_user_data_dir() / PREFS_FILE; };
  s.install_prefs = paths::get_base_dir() / PREFS_FILE;
  s.system_locale = [] { return system_locale(); };  // environment, then the platform
  return s;
}

// ---- the catalog ----

Catalog::Catalog(Sources sources) : src_(std::move(sources)) {
  const fs::path roster_path = src_.strings_dir / ROSTER_FILE;
  try {
    const Json roster = read_json_file(roster_path);
    if (!roster.is_object() || !roster.contains("supported") || !roster["supported"].is_object())
      throw std::runtime_error("no 'supported' object");
    for (const auto& [code, name] : roster["supported"].items())
      supported_.emplace_back(code, name.is_string() ? name.get<std::string>() : hw::json::to_text(name));
    if (roster.contains("rtl") && roster["rtl"].is_array())
      for (const auto& c : roster["rtl"])
        if (c.is_string()) rtl_.insert(c.get<std::string>());
  } catch (const std::exception& e) {
    throw I18nError(fmt::format(ERR_ROSTER, roster_path.string(), e.what()));
  }

  std::string code;
  if (auto saved = saved_choice()) {
    code = *saved;
  } else {
    std::string locale;
    try {
      if (src_.system_locale) locale = src_.system_locale();
    } catch (...) {
      locale.clear();
    }
    const std::string sys = locale.empty() ? std::string() : _locale_code(locale);
    code = is_supported(sys) ? sys : _FALLBACK_LANG;
  }
  // A saved choice that is no longer offered starts in English, not in the system language.
  lang_ = is_supported(code) ? code : _FALLBACK_LANG;
}

std::optional<std::string> Catalog::saved_choice() const {
  std::vector<fs::path> files;
  try {
    if (src_.user_prefs) files.push_back(src_.user_prefs());
  } catch (...) {
    // No user data directory: only the install directory's choice is left.
  }
  if (!src_.install_prefs.empty()) files.push_back(src_.install_prefs);
  for (const auto& f : files) {
    try {
      const Json prefs = read_json_file(f);
      if (!prefs.is_object()) continue;
      auto it = prefs.find("lang");
      if (it != prefs.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

bool Catalog::is_supported(std::string_view code) const {
  return std::any_of(supported_.begin(), supported_.end(), [&](const auto& s) { return s.first == code; });
}

bool Catalog::is_rtl(std::string_view code) const { return rtl_.find(std::string(code)) != rtl_.end(); }

std::string Catalog::get_lang() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lang_;
}

void Catalog::set_lang(std::string_view code) {
  if (!is_supported(code)) return;
  std::lock_guard<std::mutex> lk(mu_);
  lang_ = std::string(code);
}

std::vector<std::string> Catalog::loaded_tables() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> codes;
  for (const auto& [code, table] : cache_) codes.push_back(code);
  return codes;
}

const std::map<std::string, std::string, std::less<>>& Catalog::table(const std::string& code) {
  // The lock is held while a table is read, so each table is read once, however many threads ask.
  // The reference handed out stays valid: map nodes do not move and cached tables are never changed.
  std::lock_guard<std::mutex> lk(mu_);
  auto it = cache_.find(code);
  if (it != cache_.end()) return it->second;
  std::map<std::string, std::string, std::less<>> entries;
  try {
    const Json j = read_json_file(src_.strings_dir / (code + ".json"));
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    for (const auto& [key, value] : j.items())
      if (value.is_string()) entries.emplace(key, value.get<std::string>());
  } catch (const std::exception& e) {
    // Cached empty: one log line, then every text of this language comes from English.
    notify(fmt::format(LOG_LOAD_FAILED, code, e.what()));
    entries.clear();
  }
  return cache_.emplace(code, std::move(entries)).first->second;
}

std::string Catalog::t(std::string_view key) {
  const auto& active = table(get_lang());
  if (auto it = active.find(key); it != active.end()) return it->second;
  const auto& en = table(_FALLBACK_LANG);
  if (auto it = en.find(key); it != en.end()) return it->second;
  return std::string(key);
}

bool Catalog::save_lang_pref(std::string_view code) {
  set_lang(code);
  try {
    const fs::path path = src_.user_prefs ? src_.user_prefs() : fs::path();
    if (path.empty()) throw std::runtime_error("no user data directory");
    Json prefs = Json::object();
    if (fs::exists(path)) {
      prefs = read_json_file(path);
      if (!prefs.is_object()) throw std::runtime_error(fmt::format("'{}' does not hold a JSON object", path.string()));
    }
    prefs["lang"] = std::string(code);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    write_file_atomic(path, hw::json::dump_file(prefs, 2), false);
    return true;
  } catch (const std::exception& e) {
    notify(fmt::format(LOG_SAVE_FAILED, e.what()));
    return false;
  }
}

// ---- the process's catalog ----

namespace {
std::mutex g_current_mu;  // guards the start of the process's catalog and its replacement by tests
std::unique_ptr<Catalog>& current() {
  static std::unique_ptr<Catalog> c;
  return c;
}
std::optional<Sources>& test_sources() {
  static std::optional<Sources> s;
  return s;
}
}  // namespace

Catalog& catalog() {
  std::lock_guard<std::mutex> lk(g_current_mu);
  auto& c = current();
  if (!c) c = std::make_unique<Catalog>(test_sources() ? *test_sources() : default_sources());
  return *c;
}

void _reset_for_tests(std::optional<Sources> sources) {
  std::lock_guard<std::mutex> lk(g_current_mu);
  current().reset();
  test_sources() = std::move(sources);
}

std::string t(std::string_view key) { return catalog().t(key); }
std::string t(std::string_view key, const Args& args) { return format(catalog().t(key), args); }
std::string get_lang() { return catalog().get_lang(); }
void set_lang(std::string_view code) { catalog().set_lang(code); }
bool is_rtl() { return catalog().is_rtl(); }
bool is_rtl(std::string_view code) { return catalog().is_rtl(code); }
bool save_lang_pref(std::string_view code) { return catalog().save_lang_pref(code); }
const std::vector<std::pair<std::string, std::string>>& SUPPORTED_LANGS() { return catalog().supported(); }
const std::set<std::string>& RTL_LANGS() { return catalog().rtl(); }

}  // namespace hw::i18n
