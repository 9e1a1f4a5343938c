#include "gui/widgets/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace hw::gui {

namespace {

// The tables hold one Portuguese (Brazilian) and one Chinese (simplified); Qt's catalogues name
// the country for both. Indonesian has no catalogue in the system's package: a missing file is
// not an error.
struct Catalogue {
  std::string_view lang;
  const char* name;
};
constexpr Catalogue CATALOGUES[] = {
    {"ar", "qtbase_ar"}, {"de", "qtbase_de"},    {"es", "qtbase_es"},    {"fr", "qtbase_fr"},
    {"id", "qtbase_id"}, {"ja", "qtbase_ja"},    {"pt", "qtbase_pt_BR"}, {"zh", "qtbase_zh_CN"},
};

QPointer<QTranslator>& installed() {
  static QPointer<QTranslator> t;
  return t;
}

}  // namespace

QString qt_catalogue_name(std::string_view lang) {
  for (const auto& c : CATALOGUES)
    if (c.lang == lang) return QString::fromLatin1(c.name);
  return {};
}

bool install_qt_translations(std::string_view lang, const QString& directory) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (QTranslator* old = installed()) {
    QCoreApplication::removeTranslator(old);
    delete old;
  }
  const QString name = qt_catalogue_name(lang);
  if (name.isEmpty()) return false;
  const QString dir = directory.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : directory;
  auto* translator = new QTranslator(app);
  if (!translator->load(name, dir)) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed() = translator;
  return true;
}

}  // namespace hw::gui
