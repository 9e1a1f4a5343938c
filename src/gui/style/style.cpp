#include "gui/style/style.h"

#include <QStyle>
#include <QVariant>
#include <QWidget>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "foundation/paths.h"
#include "gui/style/palette.h"

namespace hw::gui {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string where(std::string_view text, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  return "line " + std::to_string(line);
}

}  // namespace

std::string fill_template(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    const size_t at = i;
    if (i + 1 < text.size() && text[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::string_view name;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      size_t j = i + 2;
      if (j < text.size() && is_name_start(text[j])) {
        ++j;
        while (j < text.size() && is_name_char(text[j])) ++j;
      }
      if (j == i + 2 || j >= text.size() || text[j] != '}') {
        throw StyleError("stylesheet: malformed placeholder at " + where(text, at));
      }
      name = text.substr(i + 2, j - (i + 2));
      i = j + 1;
    } else {
      size_t j = i + 1;
      if (j < text.size() && is_name_start(text[j])) {
        ++j;
        while (j < text.size() && is_name_char(text[j])) ++j;
      }
      if (j == i + 1) throw StyleError("stylesheet: lone '$' at " + where(text, at));
      name = text.substr(i + 1, j - (i + 1));
      i = j;
    }
    auto it = values.find(name);
    if (it == values.end()) {
      throw StyleError("stylesheet: unknown placeholder '" + std::string(name) + "' at " + where(text, at));
    }
    out += it->second;
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& sheet_values() {
  using namespace palette;
  static const std::map<std::string, std::string, std::less<>> values = {
      {"brand", brand_gradient()},
      {"brand_hover", brand_hover_gradient()},
      {"ground", GROUND},
      {"surface", SURFACE},
      {"surface_alt", SURFACE_ALT},
      {"surface_hover", SURFACE_HOVER},
      {"text_primary", TEXT_PRIMARY},
      {"text_secondary", TEXT_SECONDARY},
      {"text_muted", TEXT_MUTED},
      {"accent", ACCENT},
      {"accent_hover", ACCENT_HOVER},
      {"accent_muted", ACCENT_MUTED},
      {"danger", DANGER},
      {"border", BORDER},
      {"border_hover", BORDER_HOVER},
      {"font_sans", FONT_SANS},
      {"radius_sm", RADIUS_SM},
      {"radius_md", RADIUS_MD},
  };
  return values;
}

std::filesystem::path sheet_path() { return paths::resource_dir() / "ui" / "gui" / SHEET_NAME; }

std::string load_style(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StyleError("stylesheet: cannot read " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw StyleError("stylesheet: cannot read " + path.string());
  std::string text = buf.str();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);  // a byte-order mark is not a rule
  // The arrows and the tick are image files beside the sheet; Qt reads a url() from a plain path.
  auto values = sheet_values();
  values.emplace(IMAGE_DIR_NAME, (path.parent_path() / "images").generic_string());
  return fill_template(text, values);
}

const std::string& APP_STYLE() {
  static std::mutex mu;
  static std::optional<std::string> style;
  std::lock_guard<std::mutex> lk(mu);
  if (!style) style = load_style(sheet_path());
  return *style;
}

std::filesystem::path ICON_PATH() { return paths::get_base_dir() / "icon" / "logo.ico"; }

void set_style_property(QWidget* widget, const char* name, bool value) {
  widget->setProperty(name, value);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace hw::gui
