// The shared widgets, driven as a user drives them: real mouse presses and wheel events on a
// shown window under X, dialogs answered while their modal loop runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <map>

#include "foundation/i18n.h"
#include "gui/style/palette.h"
#include "gui/style/style.h"
#include "gui/widgets/widgets.h"
#include "gui_support.h"

namespace hw::gui {
namespace {

using hw::test::ModalAnswerer;

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// Sends one wheel event with the given vertical angle delta to `target`; returns whether it was
// accepted.
bool wheel(QWidget* target, int delta_y) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent ev(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta_y), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &ev);
  return ev.isAccepted();
}

TEST(TimePicker, ShowsOnlyStrictTimes) {
  struct Case {
    std::optional<QString> in;
    QString shown;
  };
  const Case cases[] = {
      {QString("23:59"), "23:59"}, {QString("09:05"), "09:05"}, {QString("00:00"), "00:00"},
      {QString("7:05"), "00:00"},  {QString("07:5"), "00:00"},  {QString("24:00"), "00:00"},
      {QString("12:60"), "00:00"}, {QString(" 09:05"), "00:00"}, {QString("ab:cd"), "00:00"},
      {QString(""), "00:00"},      {std::nullopt, "00:00"},
  };
  TimePicker picker(QString("11:11"));
  EXPECT_EQ(picker.timeString(), "11:11");
  for (const auto& c : cases) {
    picker.setTime(QString("11:11"));
    picker.setTime(c.in);
    EXPECT_EQ(picker.timeString(), c.shown) << (c.in ? c.in->toStdString() : "<none>");
  }
  EXPECT_EQ(TimePicker().timeString(), "00:00");
  // The boxes read like a clock.
  picker.setTime(QString("07:05"));
  EXPECT_EQ(picker.hour->text(), "07");
  EXPECT_EQ(picker.minute->text(), "05");
}

TEST(TimePicker, WheelStepsOnceWrapsAndIsConsumed) {
  // The picker sits at the top of a tall scroll area, whose bar must not move.
  QWidget tall;
  auto* col = new QVBoxLayout(&tall);
  auto* picker = new TimePicker(QString("23:10"));
  col->addWidget(picker);
  col->addSpacing(3000);
  QScrollArea* area = _scrollable(&tall);
  area->resize(300, 200);
  area->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(area));
  const int bar_before = area->verticalScrollBar()->value();

  struct Case {
    QSpinBox* box;
    int start;
    int delta;
    int expected;
  };
  const Case cases[] = {
      {picker->hour, 23, 120, 0},      // wraps at the top
      {picker->hour, 0, -120, 23},     // and at the bottom
      {picker->minute, 10, -120, 5},   // one step of five minutes
      {picker->minute, 10, 360, 15},   // a fast flick is still one step
      {picker->minute, 59, 120, 0},    // wraps
      {picker->minute, 7, 120, 12},    // steps from a typed minute
      {picker->hour, 5, 0, 4},         // no upward delta counts as down
  };
  for (const auto& c : cases) {
    c.box->setValue(c.start);
    EXPECT_TRUE(wheel(c.box, c.delta));
    EXPECT_EQ(c.box->value(), c.expected) << c.box->objectName().toStdString() << " from " << c.start;
  }
  EXPECT_EQ(area->verticalScrollBar()->value(), bar_before);
  area->takeWidget();
  delete area;
}

TEST(TimePicker, ReadsHoursThenMinutesInRightToLeftWindows) {
  QWidget window;
  window.setLayoutDirection(Qt::RightToLeft);
  auto* col = new QVBoxLayout(&window);
  auto* picker = new TimePicker(QString("20:30"));
  col->addWidget(picker);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_LT(picker->hour->mapTo(&window, QPoint(0, 0)).x(), picker->minute->mapTo(&window, QPoint(0, 0)).x());
}

TEST(TimePicker, TypedMinuteNeedNotBeAMultipleOfFive) {
  TimePicker picker(QString("08:00"));
  picker.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
  picker.minute->setFocus();
  picker.minute->selectAll();
  QTest::keyClicks(picker.minute, "07");
  picker.minute->interpretText();
  EXPECT_EQ(picker.timeString(), "08:07");
}

// A press somewhere on the row, through the window as X delivers it.
void press_at(QWidget* window, QWidget* target, QPoint local) {
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, target->mapTo(window, local));
}

TEST(CheckRow, PressesAnywhereToggleOnceAndTheLabelWraps) {
  QWidget window;
  auto* col = new QVBoxLayout(&window);
  auto* row = new CheckRow(QString(200, QChar('w')).replace(10, 1, ' ').replace(100, 1, ' '));
  col->addWidget(row);
  window.resize(260, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  int toggles = 0;
  QObject::connect(row->box, &QCheckBox::toggled, [&](bool) { ++toggles; });

  press_at(&window, row->label, row->label->rect().center());
  EXPECT_TRUE(row->isChecked());
  EXPECT_EQ(toggles, 1);
  press_at(&window, row->box, row->box->rect().center());
  EXPECT_FALSE(row->isChecked());
  EXPECT_EQ(toggles, 2);
  // The gap to the right of the wrapped text belongs to the row too.
  press_at(&window, row, QPoint(row->width() - 2, row->height() / 2));
  EXPECT_TRUE(row->isChecked());
  EXPECT_EQ(toggles, 3);

  row->setChecked(false);
  EXPECT_FALSE(row->box->isChecked());
  // The long sentence wraps instead of demanding its width.
  EXPECT_LE(row->minimumSizeHint().width(), 20 + 6 + _WRAP_MIN_WIDTH + 4);
  EXPECT_EQ(row->label->minimumWidth(), _WRAP_MIN_WIDTH);
  EXPECT_GT(row->label->height(), row->label->fontMetrics().height() * 2);
}

TEST(AskPassword, AcceptEmptyIsTextCancelIsNothing) {
  struct Case {
    const char* name;
    ModalAnswerer::Handler answer;
    QString title;
    std::optional<QString> expected;
    QString expected_title;
  };
  const QString auth = tr_key("dlg_auth");
  const Case cases[] = {
      {"typed", hw::test::type_and_accept("s3cret"), QString(), QString("s3cret"), auth},
      {"accepted empty", hw::test::type_and_accept(""), QString(), QString(""), auth},
      {"cancelled", hw::test::reject_dialog(), QString("Current password"), std::nullopt, "Current password"},
  };
  for (const auto& c : cases) {
    ModalAnswerer answers;
    bool masked = false;
    answers.then([&](QWidget* w) {
      auto* input = qobject_cast<QInputDialog*>(w);
      ASSERT_NE(input, nullptr);
      masked = input->textEchoMode() == QLineEdit::Password;
      c.answer(w);
    });
    const auto got = ask_password(nullptr, c.title);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    }
    ASSERT_EQ(answers.seen.size(), 1u) << c.name;
    EXPECT_EQ(answers.seen[0].object_name, "passwordPrompt");
    EXPECT_EQ(answers.seen[0].title, c.expected_title) << c.name;
    EXPECT_EQ(answers.seen[0].text, tr_key("dlg_pw_label"));
    EXPECT_TRUE(masked) << c.name;
  }
}

TEST(Card, BorderAroundTheCardNotItsLabels) {
  QFrame* card = _card(10);
  EXPECT_EQ(card->objectName(), "card");
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(30, 30, 30, 30);
  auto* label = new QLabel(" ");
  label->setMinimumSize(80, 30);
  lay->addWidget(label);
  card->resize(200, 120);
  card->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(card));
  const QImage img = card->grab().toImage();
  const int mid_y = card->height() / 2;
  EXPECT_EQ(img.pixelColor(0, mid_y), token(palette::BORDER));
  EXPECT_EQ(img.pixelColor(card->width() - 1, mid_y), token(palette::BORDER));
  EXPECT_EQ(img.pixelColor(15, mid_y), token(palette::SURFACE));
  // The label's own edges show the card's surface, not a border of their own.
  const QRect r = label->geometry();
  for (QPoint p : {QPoint(r.left(), r.center().y()), QPoint(r.center().x(), r.top()),
                   QPoint(r.right(), r.center().y()), QPoint(r.center().x(), r.bottom())}) {
    EXPECT_EQ(img.pixelColor(p), token(palette::SURFACE)) << p.x() << "," << p.y();
  }
  delete card;
}

TEST(SecondaryButton, SheetDrawsItQuieterThanAPrimary) {
  QWidget window;
  window.setStyleSheet(QString::fromStdString(APP_STYLE()));
  auto* col = new QVBoxLayout(&window);
  auto* primary = new QPushButton("Primary");
  QPushButton* secondary = _secondary_btn("Secondary");
  EXPECT_EQ(secondary->text(), "Secondary");
  EXPECT_TRUE(secondary->property("secondary").toBool());
  col->addWidget(primary);
  col->addWidget(secondary);
  window.resize(300, 160);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QImage img = window.grab().toImage();
  auto inside = [&](QPushButton* b) { return img.pixelColor(b->mapTo(&window, QPoint(4, b->height() / 2))); };
  EXPECT_EQ(inside(secondary), token(palette::SURFACE));
  EXPECT_NE(inside(primary), token(palette::SURFACE));

  // A property set after polishing takes effect too.
  set_style_property(primary, "secondary", true);
  EXPECT_EQ(window.grab().toImage().pixelColor(primary->mapTo(&window, QPoint(4, primary->height() / 2))),
            token(palette::SURFACE));
}

TEST(WidthAdjusters, CapCentreAndScroll) {
  auto* button = new QPushButton("Go");
  EXPECT_EQ(_capped(button), button);
  EXPECT_EQ(button->maximumWidth(), BUTTON_MAX_WIDTH);
  EXPECT_EQ(_capped(button, 120), button);
  EXPECT_EQ(button->maximumWidth(), 120);

  QWidget window;
  auto* col = new QVBoxLayout(&window);
  col->setContentsMargins(0, 0, 0, 0);
  QWidget* row = _centred(button);
  EXPECT_EQ(row->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  col->addWidget(row);
  window.resize(800, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_LE(button->width(), 120);
  EXPECT_NEAR(button->mapTo(&window, button->rect().center()).x(), 400, 2);

  auto* wide = new QWidget;
  wide->setMinimumSize(900, 50);
  QScrollArea* area = _scrollable(wide);
  EXPECT_TRUE(area->widgetResizable());
  EXPECT_EQ(area->frameShape(), QFrame::NoFrame);
  area->resize(400, 300);
  area->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(area));
  EXPECT_TRUE(area->horizontalScrollBar()->isVisible());
  area->resize(1000, 300);
  EXPECT_TRUE(hw::test::wait_until([&] { return !area->horizontalScrollBar()->isVisible(); }));
  EXPECT_GE(wide->width(), 990);  // the widget follows the area's size
  delete area;
}

TEST(MessageBoxes, FailedCarriesTheErrorOrUnknownError) {
  struct Case {
    hw::json::Json reply;
    QString shown;
  };
  const Case cases[] = {
      {{{"ok", false}, {"error", "invalid password"}}, tr_key("error_invalid_password")},
      {{{"ok", false}, {"error", "missing profile: weekday"}}, "missing profile: weekday"},
      {{{"ok", false}}, "unknown error"},
      {{{"ok", false}, {"error", ""}}, "unknown error"},
      {{{"ok", false}, {"error", 7}}, "unknown error"},
  };
  for (const auto& c : cases) {
    ModalAnswerer answers;
    answers.then(hw::test::press(QMessageBox::Ok));
    show_failed(nullptr, c.reply);
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].title, "Failed");
    EXPECT_EQ(answers.seen[0].text, c.shown);
    EXPECT_EQ(answers.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answers.seen[0].object_name, "messageBox");
  }
  ModalAnswerer answers;
  answers.then(hw::test::press(QMessageBox::Ok)).then(hw::test::press(QMessageBox::No));
  show_ok(nullptr, "Saved.");
  EXPECT_FALSE(ask_yes_no(nullptr, "Q", "Sure?"));
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(answers.seen[0].title, "OK");
  EXPECT_EQ(answers.seen[0].text, "Saved.");
  EXPECT_TRUE(answers.unexpected.empty());
}

// The tray in another language for one test: its texts, its direction and Qt's own catalogue;
// English and left to right again afterwards.
class InLanguage {
 public:
  explicit InLanguage(const std::string& lang) {
    i18n::set_lang(lang);
    QApplication::setLayoutDirection(i18n::is_rtl() ? Qt::RightToLeft : Qt::LeftToRight);
    qt_loaded = install_qt_translations(lang);
  }
  ~InLanguage() {
    i18n::set_lang("en");
    QApplication::setLayoutDirection(Qt::LeftToRight);
    install_qt_translations("en");
  }
  bool qt_loaded = false;
};

// What a box showed: its title and the texts of the standard buttons it had.
struct SeenBox {
  QString title;
  std::map<QMessageBox::StandardButton, QString> buttons;
};

// Records the box's title and button texts, then presses `button`.
ModalAnswerer::Handler record_and_press(std::vector<SeenBox>& into, QMessageBox::StandardButton button) {
  return [&into, button](QWidget* w) {
    SeenBox seen;
    seen.title = w->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      for (auto b : {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::No})
        if (box->button(b)) seen.buttons[b] = box->button(b)->text();
    }
    into.push_back(seen);
    hw::test::press(button)(w);
  };
}

TEST(MessageBoxes, TitlesAndButtonsInTheTraysLanguage) {
  // Qt ships German and Arabic texts for its buttons but no Indonesian ones: the Indonesian row
  // shows that the tables, not Qt, carry the buttons.
  struct Case {
    std::string lang;
    bool qt_catalogue;
    QString ok, cancel, yes, no;
    QString title_ok, title_failed, title_error;
  };
  const Case cases[] = {
      {"de", true, "OK", "Abbrechen", "Ja", "Nein", "Erledigt", "Fehlgeschlagen", "Fehler"},
      {"ar", true, "موافق", "إلغاء", "نعم", "لا", "تم", "فشلت العملية", "خطأ"},
      {"id", false, "OK", "Batal", "Ya", "Tidak", "Berhasil", "Gagal", "Kesalahan"},
  };
  for (const auto& c : cases) {
    InLanguage in(c.lang);
    EXPECT_EQ(in.qt_loaded, c.qt_catalogue) << c.lang;
    std::vector<SeenBox> seen;
    {  // the five boxes; the answerer must be gone before the password prompt opens
      ModalAnswerer answers;
      answers.then(record_and_press(seen, QMessageBox::Ok))
          .then(record_and_press(seen, QMessageBox::Ok))
          .then(record_and_press(seen, QMessageBox::Ok))
          .then(record_and_press(seen, QMessageBox::Yes))
          .then(record_and_press(seen, QMessageBox::Cancel));
      show_ok(nullptr, "x");
      show_failed(nullptr, hw::json::Json{{"ok", false}, {"error", "invalid password"}});
      show_error(nullptr, "x");
      EXPECT_TRUE(ask_yes_no(nullptr, "Q", "x")) << c.lang;
      EXPECT_EQ(message_box(nullptr, QMessageBox::Question, "Q", "x", QMessageBox::Ok | QMessageBox::Cancel),
                QMessageBox::Cancel)
          << c.lang;
      ASSERT_EQ(seen.size(), 5u) << c.lang;
      EXPECT_TRUE(answers.unexpected.empty()) << c.lang;
      EXPECT_EQ(seen[0].title, c.title_ok) << c.lang;
      EXPECT_EQ(seen[1].title, c.title_failed) << c.lang;
      EXPECT_EQ(seen[2].title, c.title_error) << c.lang;
      EXPECT_EQ(answers.seen[1].text, tr_key("error_invalid_password")) << c.lang;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].buttons[QMessageBox::Ok], c.ok) << c.lang;
      EXPECT_EQ(seen[3].buttons[QMessageBox::Yes], c.yes) << c.lang;
      EXPECT_EQ(seen[3].buttons[QMessageBox::No], c.no) << c.lang;
      EXPECT_EQ(seen[4].buttons[QMessageBox::Ok], c.ok) << c.lang;
      EXPECT_EQ(seen[4].buttons[QMessageBox::Cancel], c.cancel) << c.lang;
    }

    // The password prompt's two buttons as well.
    QStringList prompt_buttons;
    ModalAnswerer prompt;
    prompt.then([&](QWidget* w) {
      for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) prompt_buttons << b->text();
      hw::test::reject_dialog()(w);
    });
    ask_password(nullptr, QString());
    prompt_buttons.sort();
    QStringList expected{c.ok, c.cancel};
    expected.sort();
    EXPECT_EQ(prompt_buttons, expected) << c.lang;
  }
}

TEST(QtTranslations, LoadWhereTheSystemShipsThemAndNeverMixTwoLanguages) {
  // Qt's own text for a Cancel button, as its dialogs look it up.
  const auto qt_cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
  struct Case {
    std::string lang;
    QString catalogue;  // the file's base name
    bool loads;
  };
  const Case cases[] = {
      {"de", "qtbase_de", true},       {"pt", "qtbase_pt_BR", true}, {"zh", "qtbase_zh_CN", true},
      {"ar", "qtbase_ar", true},       {"id", "qtbase_id", false},   {"en", "", false},
      {"xx", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qt_catalogue_name(c.lang), c.catalogue) << c.lang;
    // Each after German, so that a language without a catalogue must also undo the German one.
    ASSERT_TRUE(install_qt_translations("de"));
    ASSERT_NE(qt_cancel(), "Cancel");
    EXPECT_EQ(install_qt_translations(c.lang), c.loads) << c.lang;
    if (c.loads)
      EXPECT_NE(qt_cancel(), "Cancel") << c.lang;
    else
      EXPECT_EQ(qt_cancel(), "Cancel") << c.lang;
  }
  // A directory without catalogues loads none.
  EXPECT_FALSE(install_qt_translations("de", QDir::tempPath() + "/no-such-translations"));
  EXPECT_EQ(qt_cancel(), "Cancel");
}

TEST(ServiceErrors, TheOnesAUserMeetsReadInTheirLanguage) {
  InLanguage in("de");
  struct Case {
    std::string error;
    QString shown;
  };
  const Case cases[] = {
      {"invalid password", "Das Kontrollpasswort ist falsch."},
      {"too many password attempts; try again shortly",
       "Zu viele falsche Passwörter. Warte einen Moment und versuche es noch einmal."},
      {"empty password", "Bitte ein Passwort eingeben."},
      {"service is starting", "Der Hourwarden-Dienst startet noch. Versuche es gleich noch einmal."},
      {"service not reachable (is it running?): Connection refused", "Der Hourwarden-Dienst läuft nicht. Starte ihn und versuche es noch einmal."},
      {"service not reachable (is it running?): ", "Der Hourwarden-Dienst läuft nicht. Starte ihn und versuche es noch einmal."},
      // Near misses stay as they came: only the whole text (or the whole prefix) is known.
      {"invalid password for user", "invalid password for user"},
      {"Invalid password", "Invalid password"},
      {"service not reachable", "service not reachable"},
      {"service is starting up", "service is starting up"},
      {"missing profile: weekend", "missing profile: weekend"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_error_text(c.error), c.shown) << c.error;
    const QString via_reply = reply_error(hw::json::Json{{"ok", false}, {"error", c.error}});
    EXPECT_EQ(via_reply, c.error.empty() ? QString(UNKNOWN_ERROR) : c.shown) << c.error;
  }
}

}  // namespace
}  // namespace hw::gui
