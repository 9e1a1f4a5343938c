// The stylesheet template filler, the shipped sheet, and the rule that colours come only from the
// palette.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <regex>
#include <set>
#include <sstream>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QSpinBox>
#include <QImage>
#include <QImageReader>

#include "foundation/paths.h"
#include "gui/style/palette.h"
#include "gui/style/style.h"
#include "support/temp_dir.h"

namespace hw::gui {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string, std::less<>> kValues = {
    {"a", "1"}, {"surface", "S"}, {"surface_alt", "SA"}, {"x9", "nine"}};

struct FillCase {
  const char* name;
  const char* text;
  const char* expected;
};

TEST(FillTemplate, SubstitutesEveryForm) {
  const FillCase cases[] = {
      {"bare name", "a=$a;", "a=1;"},
      {"braced name", "a=${a};", "a=1;"},
      {"braces let text follow a name", "${surface}_alt", "S_alt"},
      {"the longest name wins", "$surface_alt $surface", "SA S"},
      {"digits inside a name", "$x9", "nine"},
      {"name ends at a non-name char", "$a-$a.$a{", "1-1.1{"},
      {"doubled dollar is a literal", "cost: $$5", "cost: $5"},
      {"doubled dollar before a name is not a placeholder", "$$a", "$a"},
      {"three dollars: literal then placeholder", "$$$a", "$1"},
      {"stylesheet braces untouched", "QLabel { color: $a; }", "QLabel { color: 1; }"},
      {"no placeholders", "plain { }", "plain { }"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_template(c.text, kValues), c.expected) << c.name;
  }
}

TEST(FillTemplate, RefusesWhatTheSheetMayNotSay) {
  const FillCase cases[] = {
      {"unknown bare name", "color: $nope;", "unknown placeholder 'nope' at line 1"},
      {"unknown braced name", "\n\n${Surface}", "unknown placeholder 'Surface' at line 3"},
      {"lone dollar before a blank", "a $ b", "lone '$' at line 1"},
      {"dollar at the very end", "a $", "lone '$' at line 1"},
      {"dollar before a digit", "$1", "lone '$' at line 1"},
      {"unclosed brace", "${a", "malformed placeholder at line 1"},
      {"empty braces", "${}", "malformed placeholder at line 1"},
      {"braced non-name", "${1a}", "malformed placeholder at line 1"},
      {"blank inside braces", "${ a}", "malformed placeholder at line 1"},
  };
  for (const auto& c : cases) {
    try {
      fill_template(c.text, kValues);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const StyleError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.expected)) << c.name;
    }
  }
}

TEST(SheetValues, AreTheEighteenPaletteTokens) {
  using namespace palette;
  const std::map<std::string, std::string, std::less<>> expected = {
      {"brand", "qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #6366f1, stop:1 #a855f7)"},
      {"brand_hover", "qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #7c7ff5, stop:1 #a855f7)"},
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
  EXPECT_EQ(sheet_values(), expected);
}

TEST(ShippedSheet, FillsCompletelyAndUsesTheHooks) {
  const std::string style = load_style(sheet_path());
  EXPECT_EQ(style.find('$'), std::string::npos);
  EXPECT_THAT(style, ::testing::HasSubstr(palette::brand_gradient()));
  EXPECT_EQ(APP_STYLE(), style);
  for (const char* hook : {"[secondary=\"true\"]", "[danger=\"true\"]", "#appVersion", "QGroupBox"}) {
    EXPECT_THAT(style, ::testing::HasSubstr(hook)) << hook;
  }
}

TEST(ShippedSheet, MissingFileAndBadPlaceholderStopTheStyle) {
  hw::test::TempDir dir;
  EXPECT_THROW(load_style(dir / "absent.qss"), StyleError);
  {
    std::ofstream(dir / "bad.qss") << "QLabel { color: $coffee; }\n";
  }
  // COFFEE is in the palette but not offered to the sheet.
  EXPECT_THROW(load_style(dir / "bad.qss"), StyleError);
  {
    std::ofstream(dir / "bom.qss") << "\xEF\xBB\xBFQLabel { color: $danger; }";
  }
  EXPECT_EQ(load_style(dir / "bom.qss"), std::string("QLabel { color: ") + palette::DANGER + "; }");
}

TEST(IconPath, IsLogoIcoUnderTheInstallIcons) {
  EXPECT_EQ(ICON_PATH(), paths::get_base_dir() / "icon" / "logo.ico");
}

// The shipped icon is a real multi-size icon: every size from 16 to 256 pixels decodes, square,
// with transparent corners (the tile is rounded) and an opaque middle.
TEST(IconPath, ShippedIconHoldsEverySize) {
  QImageReader reader(QString::fromStdString((fs::path(HW_TEST_SOURCE_ROOT) / "icon" / "logo.ico").string()));
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  std::set<int> sizes;
  const int count = reader.imageCount();
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    const QImage img = reader.read();
    ASSERT_FALSE(img.isNull()) << "entry " << i << ": " << reader.errorString().toStdString();
    EXPECT_EQ(img.width(), img.height());
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << img.width();
    EXPECT_EQ(qAlpha(img.pixel(img.width() / 2, img.height() / 2)), 255) << img.width();
    sizes.insert(img.width());
  }
  for (int want : {16, 24, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.count(want)) << want;
}

// A box that cannot be changed still says whether it is on (the Cloud tab's remote-unlock box
// while linked): the disabled look must not hide the tick.
TEST(ShippedSheet, ADisabledBoxStillShowsItsTick) {
  QWidget host;
  host.setStyleSheet(QString::fromStdString(APP_STYLE()));
  auto* on = new QCheckBox("x", &host);
  auto* off = new QCheckBox("x", &host);
  on->setChecked(true);
  for (QCheckBox* b : {on, off}) {
    b->setEnabled(false);
    b->ensurePolished();
    b->resize(b->sizeHint());
  }
  EXPECT_NE(on->grab().toImage(), off->grab().toImage());
}

// --- Controls that look like what they are ----------------------------------------------------

// How many pixels of the image inside `r` are close to `c`.
int pixels_near(const QImage& img, const QRect& r, const QColor& c, int tol = 40) {
  int n = 0;
  const QRect in = r.intersected(img.rect());
  for (int y = in.top(); y <= in.bottom(); ++y)
    for (int x = in.left(); x <= in.right(); ++x) {
      const QColor p = img.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) <= tol) ++n;
    }
  return n;
}

QColor colour(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// Every image the sheet names exists beside it and decodes.
TEST(ShippedSheet, EveryImageItNamesIsThere) {
  const std::string style = load_style(sheet_path());
  const std::regex url(R"(url\(([^)]+)\))");
  int found = 0;
  for (auto it = std::sregex_iterator(style.begin(), style.end(), url); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1].str();
    ++found;
    EXPECT_FALSE(QImage(QString::fromStdString(path)).isNull()) << path;
  }
  EXPECT_GE(found, 3) << "the arrows and the tick";
}

struct ControlCase {
  const char* name;
  std::function<QWidget*(QWidget* host)> make;
  // Where the mark must be, in the widget's own coordinates.
  std::function<QRect(QWidget*)> where;
  const char* mark;  // the palette colour the mark is drawn in
};

// A drop-down shows its arrow, a spin box its two step arrows, a ticked box its tick: each drawn
// where it belongs, in the colour of its image.
TEST(ShippedSheet, ControlsShowTheirMarks) {
  const std::vector<ControlCase> cases = {
      {"combo box arrow",
       [](QWidget* host) {
         auto* b = new QComboBox(host);
         b->addItems({"normal", "fullscreen"});
         b->setFixedWidth(200);
         return b;
       },
       [](QWidget* w) { return QRect(w->width() - 26, 0, 26, w->height()); }, palette::TEXT_SECONDARY},
      {"spin box up arrow",
       [](QWidget* host) {
         auto* s = new QSpinBox(host);
         s->setProperty("stepButtons", true);
         s->setRange(0, 24);
         s->setValue(5);
         s->setFixedWidth(130);
         return s;
       },
       [](QWidget* w) { return QRect(w->width() - 21, 0, 21, w->height() / 2); }, palette::TEXT_SECONDARY},
      {"spin box down arrow",
       [](QWidget* host) {
         auto* s = new QSpinBox(host);
         s->setProperty("stepButtons", true);
         s->setRange(0, 24);
         s->setValue(5);
         s->setFixedWidth(130);
         return s;
       },
       [](QWidget* w) { return QRect(w->width() - 21, w->height() / 2, 21, w->height() / 2); }, palette::TEXT_SECONDARY},
      {"tick of a ticked box",
       [](QWidget* host) {
         auto* c = new QCheckBox(QString(), host);
         c->setChecked(true);
         return c;
       },
       [](QWidget* w) { return QRect(0, 0, 20, w->height()); }, palette::TEXT_PRIMARY},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget host;
    host.setStyleSheet(QString::fromStdString(APP_STYLE()));
    QWidget* w = c.make(&host);
    w->ensurePolished();
    w->resize(w->sizeHint().expandedTo(w->minimumSize()));
    host.resize(400, 100);
    const QImage img = w->grab().toImage();
    EXPECT_GE(pixels_near(img, c.where(w), colour(c.mark)), 6) << "no mark drawn";
  }
  // The same box unticked shows no tick.
  QWidget host;
  host.setStyleSheet(QString::fromStdString(APP_STYLE()));
  auto* off = new QCheckBox(QString(), &host);
  off->ensurePolished();
  off->resize(off->sizeHint());
  EXPECT_LT(pixels_near(off->grab().toImage(), QRect(0, 0, 20, off->height()), colour(palette::TEXT_PRIMARY)), 2);
}

// A menu entry that cannot be chosen is drawn muted; the others in the primary text colour.
TEST(ShippedSheet, ADisabledMenuEntryLooksDisabled) {
  QMenu menu;
  menu.setStyleSheet(QString::fromStdString(APP_STYLE()));
  QAction* open = menu.addAction(QStringLiteral("Open the window"));
  QAction* note = menu.addAction(QStringLiteral("Limits are enforced by the service"));
  note->setEnabled(false);
  menu.ensurePolished();
  menu.resize(menu.sizeHint());
  const QImage img = menu.grab().toImage();
  const QRect open_r = menu.actionGeometry(open);
  const QRect note_r = menu.actionGeometry(note);
  EXPECT_GT(pixels_near(img, open_r, colour(palette::TEXT_PRIMARY), 30), 10);
  EXPECT_EQ(pixels_near(img, note_r, colour(palette::TEXT_PRIMARY), 30), 0) << "the disabled entry is not in full colour";
  EXPECT_GT(pixels_near(img, note_r, colour(palette::TEXT_MUTED), 30), 10);
}

// Colours come only from the palette: no hex colour or rgb() literal anywhere else in the GUI
// sources or in the sheet.
TEST(Palette, NoColourLiteralOutsideThePalette) {
  const fs::path root = HW_TEST_SOURCE_ROOT;
  const std::regex literal(R"((#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?|#[0-9a-fA-F]{3})(?![0-9A-Za-z_])|\brgba?\s*\()");
  std::vector<fs::path> files = {root / "data" / "ui" / "gui" / "app.qss"};
  for (const auto& dir : {root / "src" / "gui", root / "src" / "sampler"}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".qss")) files.push_back(e.path());
    }
  }
  size_t scanned = 0;
  for (const auto& f : files) {
    if (f.filename() == "palette.h") continue;
    std::ifstream in(f);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      std::smatch m;
      if (std::regex_search(line, m, literal)) {
        ADD_FAILURE() << f.lexically_relative(root).string() << ":" << n << ": colour literal " << m.str(0);
      }
    }
    ++scanned;
  }
  EXPECT_GT(scanned, 10u);  // the walk really found the GUI sources
}

}  // namespace
}  // namespace hw::gui
