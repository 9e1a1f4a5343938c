// Every text of the tray fits its widget, in every language: the main window at its default size
// on each of its five tabs, the setup dialog, and the Status tab before enforcement has started.
// A label, button, check box, combo box, spin box text, group box title, column title or tab title
// whose text is wider (or, wrapped, taller) than the room its widget gives it is reported with the
// language, the widget's object name or the text's key, and both sizes. A tab that would need
// sideways scrolling at the window's default width counts as cut off too.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/client.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/paths.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/style/style.h"
#include "gui/tabs/settings_tab.h"
#include "gui/tabs/status_tab.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "gui/window/main_window.h"
#include "gui_support.h"
#include "history/app_usage_db.h"
#include "history/status.h"
#include "history/usage_db.h"
#include "support/fake_clock.h"
#include "tray_scene.h"

namespace hw::gui {
namespace {

using hw::json::Json;

// The style options of a widget are filled by protected members; a pointer to the inherited member
// reaches them without touching the object's type.
struct ComboAccess : QComboBox {
  static constexpr auto init = &ComboAccess::initStyleOption;
};
struct LineEditAccess : QLineEdit {
  static constexpr auto init = &LineEditAccess::initStyleOption;
};
struct GroupBoxAccess : QGroupBox {
  static constexpr auto init = &GroupBoxAccess::initStyleOption;
};
struct HeaderAccess : QHeaderView {
  static constexpr auto hint = &HeaderAccess::sectionSizeFromContents;
};
struct TabBarAccess : QTabBar {
  static constexpr auto hint = &TabBarAccess::tabSizeHint;
};

// Names the texts of the active language by their keys, so that a report says which text to
// shorten even where the widget has no object name.
class KeyNames {
 public:
  KeyNames() {
    std::ifstream in(paths::resource_dir() / "shared" / "i18n" / "strings" / "en.json");
    const Json en = Json::parse(in, nullptr, false);
    if (!en.is_object()) return;
    for (const auto& item : en.items()) {
      const QString text = tr_key(item.key()).trimmed();
      if (!text.isEmpty() && !by_text_.contains(text)) by_text_[text] = item.key();
    }
  }
  std::string key_of(const QString& text) const {
    auto it = by_text_.find(text.trimmed());
    return it == by_text_.end() ? std::string() : it->second;
  }

 private:
  std::map<QString, std::string> by_text_;
};

struct Clip {
  std::string what;  // language, widget and text
  int need = 0;
  int have = 0;
};

std::ostream& operator<<(std::ostream& os, const Clip& c) {
  return os << c.what << ": needs " << c.need << " px, has " << c.have << " px";
}

class FitChecker {
 public:
  FitChecker(std::string lang, const KeyNames* keys) : lang_(std::move(lang)), keys_(keys) {}

  // Every visible widget under root (root included).
  void check_tree(QWidget* root) {
    check(root);
    for (QWidget* w : root->findChildren<QWidget*>()) check(w);
  }

  // A tab wrapped in a scroll area that scrolls sideways at the window's size is cut off too.
  void check_no_sideways_scroll(QScrollArea* area) {
    QScrollBar* bar = area->horizontalScrollBar();
    if (bar->maximum() > 0) {
      const QString name = area->widget() ? area->widget()->objectName() : QString();
      add(QStringLiteral("tab %1 wider than the window").arg(name), area->viewport()->width() + bar->maximum(),
          area->viewport()->width());
    }
  }

  void check_tab_titles(QTabBar* bar) {
    for (int i = 0; i < bar->count(); ++i) {
      const int need = (bar->*TabBarAccess::hint)(i).width();
      const int have = bar->tabRect(i).width();
      if (need > have) add(describe(bar, bar->tabText(i), "tab title"), need, have);
    }
    // Tabs that do not fit side by side bring scroll arrows, and the last titles leave the window.
    if (bar->sizeHint().width() > bar->width()) add(QStringLiteral("tab bar"), bar->sizeHint().width(), bar->width());
  }

  const std::vector<Clip>& clips() const { return clips_; }

 private:
  void check(QWidget* w) {
    if (!w->isVisible() || w->width() <= 0) return;
    if (auto* l = qobject_cast<QLabel*>(w)) return check_label(l);
    if (auto* b = qobject_cast<QPushButton*>(w)) return check_button(b, b->text());
    if (auto* b = qobject_cast<QCheckBox*>(w)) return check_button(b, b->text());
    if (auto* b = qobject_cast<QRadioButton*>(w)) return check_button(b, b->text());
    if (auto* c = qobject_cast<QComboBox*>(w)) return check_combo(c);
    if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) return check_spin(s);
    if (auto* g = qobject_cast<QGroupBox*>(w)) return check_group_title(g);
    if (auto* h = qobject_cast<QHeaderView*>(w)) return check_header(h);
  }

  // A table's column titles: each section at least as wide as its title with the section's padding.
  void check_header(QHeaderView* h) {
    if (h->orientation() != Qt::Horizontal) return;
    for (int i = 0; i < h->count(); ++i) {
      if (h->isSectionHidden(i)) continue;
      const QString text = h->model() ? h->model()->headerData(i, Qt::Horizontal).toString() : QString();
      if (text.isEmpty()) continue;
      const int need = (h->*HeaderAccess::hint)(i).width();
      if (need > h->sectionSize(i)) add(describe(h, text, "column title"), need, h->sectionSize(i));
    }
  }

  void check_label(QLabel* l) {
    const QString text = l->text();
    if (text.trimmed().isEmpty()) return;
    const bool rich = l->textFormat() == Qt::RichText ||
                      (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    QRect room = l->contentsRect();
    const int m = l->margin();
    room.adjust(m, m, -m, -m);
    QSize need;
    if (rich) {
      QTextDocument doc;
      doc.setDefaultFont(l->font());
      doc.setDocumentMargin(0);
      doc.setHtml(text);
      if (l->wordWrap()) doc.setTextWidth(room.width());
      need = QSize(static_cast<int>(doc.idealWidth()), static_cast<int>(doc.size().height()));
    } else {
      const int flags = static_cast<int>(l->alignment()) | (l->wordWrap() ? Qt::TextWordWrap : 0);
      need = QFontMetrics(l->font()).boundingRect(QRect(0, 0, room.width(), 100000), flags, text).size();
    }
    if (need.width() > room.width()) add(describe(l, text, "label"), need.width(), room.width());
    // A wrapped text given fewer lines than it needs loses its last ones. The measure counts the
    // leading under the last line, which a label does not keep free: a pixel or two short is no loss.
    if (need.height() > room.height() + 2)
      add(describe(l, text, l->wordWrap() ? "wrapped label (height)" : "label (height)"), need.height(),
          room.height());
  }

  void check_button(QWidget* b, const QString& text) {
    if (text.isEmpty()) return;
    // The size hint is the text's advance plus what the style puts around it (padding, border,
    // the check box's indicator): less room than that and the text runs into the edge.
    const int need = b->sizeHint().width();
    if (need > b->width()) add(describe(b, text, b->metaObject()->className()), need, b->width());
  }

  void check_combo(QComboBox* c) {
    const QString text = c->currentText();
    if (text.isEmpty()) return;
    QStyleOptionComboBox opt;
    (c->*ComboAccess::init)(&opt);
    const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
    const int need = QFontMetrics(c->font()).horizontalAdvance(text);
    if (need > field.width()) add(describe(c, text, "combo box"), need, field.width());
  }

  void check_spin(QAbstractSpinBox* s) {
    auto* edit = s->findChild<QLineEdit*>();
    if (!edit) return;
    QStyleOptionFrame opt;
    (edit->*LineEditAccess::init)(&opt);
    // The line edit keeps two pixels free on either side of its text.
    const int room =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).marginsRemoved(edit->textMargins()).width() - 4;
    const QFontMetrics fm(edit->font());
    QStringList texts{s->text()};
    // The text shown at the minimum ("off") counts even while another value is shown.
    if (!s->specialValueText().isEmpty()) texts << s->specialValueText();
    for (const QString& text : texts) {
      const int need = fm.horizontalAdvance(text);
      if (need > room) add(describe(s, text, "spin box"), need, room);
    }
  }

  void check_group_title(QGroupBox* g) {
    if (g->title().isEmpty()) return;
    QStyleOptionGroupBox opt;
    (g->*GroupBoxAccess::init)(&opt);
    const QRect title = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
    // The title starts some way in from the leading edge; it must end inside the box. Needed: the
    // box width that holds the title where the style places it.
    if (title.left() >= 0 && title.right() < g->width()) return;
    const int need = std::max(title.right() + 1, g->width() - title.left());
    add(describe(g, g->title(), "group title"), need, g->width());
  }

  std::string describe(QWidget* w, const QString& text, const char* kind) const {
    std::string name = w->objectName().toStdString();
    // A widget without a name of its own: its parent's name places it.
    if (name.empty() && w->parentWidget()) name = "in " + w->parentWidget()->objectName().toStdString();
    const std::string key = keys_ ? keys_->key_of(text) : std::string();
    return "[" + lang_ + "] " + kind + " " + name + (key.empty() ? "" : " (" + key + ")") + " \"" +
           text.toStdString() + "\"";
  }

  void add(const QString& what, int need, int have) { add(what.toStdString(), need, have); }
  void add(const std::string& what, int need, int have) {
    clips_.push_back({what.rfind("[", 0) == 0 ? what : "[" + lang_ + "] " + what, need, have});
  }

  std::string lang_;
  const KeyNames* keys_;
  std::vector<Clip> clips_;
};

// Written out rather than read from the roster: the roster is read on first use, and that must not
// happen while the tests are being listed, before the program has its private home.
const char* const kLanguages[] = {"en", "de", "fr", "es", "pt", "id", "ja", "zh", "ar"};

void expect_none(const std::vector<Clip>& clips) {
  for (const Clip& c : clips) ADD_FAILURE() << c;
}

// The checker itself, on widgets sized as the tray sizes them: it must see the clip a person sees.
class FitCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_lang("en");
    qApp->setStyleSheet(QString::fromStdString(APP_STYLE()));
  }
  void TearDown() override { qApp->setStyleSheet(QString()); }

  std::vector<Clip> clips_of(QWidget* w) {
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    FitChecker checker("xx", nullptr);
    checker.check_tree(w);
    return checker.clips();
  }
};

TEST_F(FitCheckerTest, SeesALongOffTextInTheBreakBoxBesideItsStepButtons) {
  struct Case {
    const char* off_text;
    bool clipped;
  };
  // Texts too long for the box once its step buttons take their share, and the tables' words.
  const Case cases[] = {{"Desactivada del todo", true}, {"Désactivée pour toujours", true},
                        {"Desativada para sempre", true}, {"Ninguna", false}, {"Aucune", false},
                        {"Nenhuma", false}};
  for (const Case& c : cases) {
    ProfileBox box(QStringLiteral("Weekend"), Json{{"POMODORO_START", nullptr}});
    box.pomo->setSpecialValueText(QString::fromUtf8(c.off_text));
    ASSERT_EQ(box.pomo->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
    const std::vector<Clip> clips = clips_of(&box);
    bool pomo_clipped = false;
    for (const Clip& clip : clips) {
      if (clip.what.find("spin box pomo") == std::string::npos) continue;
      pomo_clipped = true;
      EXPECT_GT(clip.need, clip.have) << clip;
      EXPECT_NE(clip.what.find(c.off_text), std::string::npos) << clip;
    }
    EXPECT_EQ(pomo_clipped, c.clipped) << c.off_text;
  }
}

// Not a clip but a bad wrap: a profile box's row label broke after twenty-odd characters although
// the box had room for the whole line.
TEST_F(FitCheckerTest, ProfileRowLabelsWrapOnlyWhereTheBoxIsTooNarrow) {
  for (const char* lang : kLanguages) {
    i18n::set_lang(lang);
    ProfileBox box(QStringLiteral("Weekend"), Json::object());
    box.resize(383, 420);  // half the default window, as the Settings tab gives it
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    int checked = 0;
    for (QLabel* l : box.findChildren<QLabel*>()) {
      if (!l->wordWrap() || !l->isVisible()) continue;
      const QFontMetrics fm(l->font());
      const int line = fm.boundingRect(QRect(0, 0, 100000, 1000), Qt::TextSingleLine, l->text()).width();
      if (line > box.contentsRect().width() - 40) continue;  // too long for one line anyway
      ++checked;
      EXPECT_LT(l->height(), 2 * fm.lineSpacing()) << lang << ": \"" << l->text().toStdString() << "\" in "
                                                  << l->width() << " px, one line needs " << line;
    }
    EXPECT_GE(checked, 1) << lang;
  }
  i18n::set_lang("en");
}

TEST_F(FitCheckerTest, SeesButtonsLabelsAndWrappedTextsThatDoNotFit) {
  struct Case {
    const char* name;
    std::function<QWidget*()> make;  // the probe, parentless
    bool clipped;
  };
  auto fixed_button = [](const char* text) {
    return [text]() -> QWidget* {
      auto* b = _secondary_btn(QString::fromUtf8(text));
      b->setObjectName("probe");
      b->setFixedWidth(100);  // as narrow as the Status tab's Refresh button, with the usual padding
      return b;
    };
  };
  auto label_in = [](const char* text, int width, bool wrap, int height) {
    return [=]() -> QWidget* {
      auto* l = new QLabel(QString::fromUtf8(text));
      l->setObjectName("probe");
      l->setWordWrap(wrap);
      l->setFixedSize(width, height);
      return l;
    };
  };
  auto table_with = [](const char* title) {
    return [title]() -> QWidget* {
      auto* t = new QTableWidget(1, 2);
      t->setObjectName("probe");
      t->setHorizontalHeaderLabels({QString::fromUtf8(title), QStringLiteral("x")});
      t->horizontalHeader()->setObjectName("probe header");
      t->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
      t->horizontalHeader()->resizeSection(0, 70);
      t->resize(300, 120);
      return t;
    };
  };
  auto group_of = [](const char* title) {
    return [title]() -> QWidget* {
      auto* g = new QGroupBox(QString::fromUtf8(title));
      g->setObjectName("probe");
      g->setFixedSize(120, 60);
      return g;
    };
  };
  const Case cases[] = {
      {"group title wider than its box", group_of("Statistik der Anfragen pro Domain"), true},
      {"group title that fits", group_of("Risk"), false},
      {"column title wider than its column", table_with("Verwendet (Minuten)"), true},
      {"column title that fits", table_with("Used"), false},
      {"German Refresh in 100 px", fixed_button("Aktualisieren"), true},
      {"English Refresh in 100 px", fixed_button("Refresh"), false},
      {"one line too wide", label_in("Tägliches Limit (Stunden)", 90, false, 30), true},
      {"one line that fits", label_in("Limit", 90, false, 30), false},
      {"wrapped into too few lines", label_in("one two three four five six seven", 60, true, 20), true},
      {"a word longer than the wrap width", label_in("Datenschutzbestimmungen", 60, true, 200), true},
      {"wrapped with room", label_in("one two three", 200, true, 60), false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QWidget> w(c.make());
    const std::vector<Clip> clips = clips_of(w.get());
    EXPECT_EQ(!clips.empty(), c.clipped) << c.name;
    for (const Clip& clip : clips) {
      EXPECT_NE(clip.what.find("probe"), std::string::npos) << clip;
      EXPECT_GT(clip.need, clip.have) << clip;
    }
  }
}

// The tray in one language, against a real control server over a temporary install.
class LabelFitTest : public hw::test::GuiServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    GuiServerTest::SetUp();
    qApp->setStyleSheet(QString::fromStdString(APP_STYLE()));
    i18n::set_lang(GetParam());
    QApplication::setLayoutDirection(i18n::is_rtl() ? Qt::RightToLeft : Qt::LeftToRight);
    keys_ = std::make_unique<KeyNames>();
  }
  void TearDown() override {
    i18n::set_lang("en");
    QApplication::setLayoutDirection(Qt::LeftToRight);
    qApp->setStyleSheet(QString());
    GuiServerTest::TearDown();
  }

  std::vector<Clip> check_dialog(bool password_set) {
    SetupDialog dialog(nullptr, password_set);
    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(10);
    FitChecker checker(GetParam() + (password_set ? " setup, password set" : " setup"), keys_.get());
    checker.check_tree(&dialog);
    dialog.reject();
    return checker.clips();
  }

  // The window at its default size, each tab shown in turn.
  std::vector<Clip> check_window(history::UsageDB* usage, history::AppUsageDB* apps, const std::string& state) {
    MainWindow window(usage, apps);
    window.set_tray_probe([] { return false; });
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The Start button and its note show only before enforcement has started.
    EXPECT_EQ(window.status_tab()->findChild<QPushButton*>("startButton")->isVisibleTo(&window),
              !config::enforcement_started(history::load_config_raw()));
    EXPECT_EQ(window.size(), QSize(820, 640));
    FitChecker checker(GetParam() + " " + state, keys_.get());
    for (int i = 0; i < window.tabs()->count(); ++i) {
      window.tabs()->setCurrentIndex(i);
      QTest::qWait(10);
      checker.check_tree(window.tabs()->currentWidget());
      if (auto* area = qobject_cast<QScrollArea*>(window.tabs()->currentWidget())) checker.check_no_sideways_scroll(area);
    }
    checker.check_tab_titles(window.tabs()->tabBar());
    checker.check_tree(window.statusBar());
    window.force_quit();
    return checker.clips();
  }

  std::unique_ptr<KeyNames> keys_;
};

TEST_P(LabelFitTest, EveryTextFitsAtTheDefaultSizes) {
  // A fresh install: the setup dialog asks for a new password; the Status tab offers Start.
  Json fresh = config::defaults();
  fresh[config::ENFORCEMENT_STARTED] = false;
  write_config_file(fresh);
  expect_none(check_dialog(false));
  history::UsageDB usage(dir() / "usage_history.db");
  history::AppUsageDB apps(dir() / "app_usage.db");
  expect_none(check_window(&usage, &apps, "not started"));

  // A machine in use: password set, enforcement started, two weeks of history, DNS filtering on
  // record, a linked account.
  set_password("fit");
  ASSERT_EQ(send("start_enforcement", "fit"), (Json{{"ok", true}}));
  ASSERT_EQ(send("save_config", "fit", {{"config", hw::test::scene::used_config(history::load_config_raw())}}),
            (Json{{"ok", true}}));
  hw::test::scene::seed_history(dir(), usage, apps);
  expect_none(check_dialog(true));
  expect_none(check_window(&usage, &apps, "in use"));

  // The Status tab's state and what comes next, on a fake clock: inside the block window, just
  // before it, inside the break; in both modes, since fullscreen words them differently.
  struct Moment {
    int hour, minute;
    const char* what;
  };
  for (const char* mode : {"normal", "fullscreen"}) {
    Json cfg = history::load_config_raw();
    cfg["mode"] = mode;
    cfg["weekday"] = Json{{"DAILY_LIMIT_HOURS", 9}, {"POMODORO_START", 50}, {"BLOCK_START", "20:00"}, {"BLOCK_END", "07:00"}};
    cfg["weekend"] = cfg["weekday"];
    write_config_file(cfg);
    for (const Moment& m : {Moment{21, 0, "block window"}, Moment{19, 45, "before the window"}, Moment{14, 52, "break"}}) {
      hw::test::FakeClock clock(hw::test::local_time(2026, 12, 16, m.hour, m.minute));
      StatusTab tab(&usage, &clock);
      tab.resize(800, 560);  // the window's room for a tab
      tab.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&tab));
      FitChecker checker(GetParam() + " status " + m.what + " " + mode, keys_.get());
      checker.check_tree(&tab);
      expect_none(checker.clips());
    }
  }

  // The service stopped: every tab says so.
  stop_server();
  expect_none(check_window(&usage, &apps, "service stopped"));
}

TEST(LabelFitLanguages, EverySupportedLanguageIsChecked) {
  std::set<std::string> supported;
  for (const auto& [code, name] : i18n::SUPPORTED_LANGS()) supported.insert(code);
  EXPECT_EQ(supported, std::set<std::string>(std::begin(kLanguages), std::end(kLanguages)));
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, LabelFitTest, ::testing::ValuesIn(std::vector<std::string>(std::begin(kLanguages), std::end(kLanguages))),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace hw::gui
