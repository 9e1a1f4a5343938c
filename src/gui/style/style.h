#pragma once
// The application stylesheet: a template file (data/ui/gui/app.qss) whose $name placeholders are
// filled from the palette once per process, and the icon's location.
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

class QWidget;

namespace hw::gui {

inline constexpr const char* SHEET_NAME = "app.qss";

// The sheet is missing or unreadable, or names a placeholder it may not use, or holds a lone "$".
// The tray does not start without its style.
class StyleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills `$name` and `${name}` from values and turns `$$` into "$". A name is an ASCII letter or
// "_" followed by letters, digits and "_". A name missing from values, or a "$" that starts no
// name, throws StyleError naming the line: a slip in the sheet must not ship a half-styled tray.
std::string fill_template(std::string_view text, const std::map<std::string, std::string, std::less<>>& values);

// The eighteen values the sheet may use: brand, brand_hover, ground, surface, ... radius_md.
const std::map<std::string, std::string, std::less<>>& sheet_values();

// <data dir>/ui/gui/app.qss.
std::filesystem::path sheet_path();

// The one placeholder that is not a palette token: the folder of the sheet's images, "images"
// beside the sheet itself.
inline constexpr const char* IMAGE_DIR_NAME = "image_dir";

// Reads the template at `path` as UTF-8 and fills it from sheet_values() and image_dir. Throws
// StyleError.
std::string load_style(const std::filesystem::path& path);

// The filled application stylesheet, read once per process from sheet_path(). Throws StyleError
// (and reads again at the next call) when the sheet cannot be used.
const std::string& APP_STYLE();

// <install dir>/icon/logo.ico.
std::filesystem::path ICON_PATH();

// Applies a dynamic property and re-polishes the widget, so that a property selector of the sheet
// takes effect also on a widget that was already polished.
void set_style_property(QWidget* widget, const char* name, bool value);

}  // namespace hw::gui
