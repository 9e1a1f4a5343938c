#pragma once
// Qt's own translations (the texts Qt writes itself: standard dialogs, context menus of text
// fields) for the tray's language, from the catalogues the system ships for Qt. Where the system
// has none for a language, Qt's texts stay English; the tray's own boxes set their button texts
// from the translation tables in any case.
#include <QString>
#include <string_view>

namespace hw::gui {

// The catalogue's base name for a language code of the tables: "qtbase_de", "qtbase_pt_BR",
// "qtbase_zh_CN"; empty for English, whose texts Qt writes itself.
QString qt_catalogue_name(std::string_view lang);

// Replaces the application's Qt translation with the one for `lang`, read from Qt's translations
// directory (or `directory` when given). Returns whether a catalogue was loaded; without one,
// any earlier translation is removed, so that no box mixes two languages.
bool install_qt_translations(std::string_view lang, const QString& directory = QString());

}  // namespace hw::gui
