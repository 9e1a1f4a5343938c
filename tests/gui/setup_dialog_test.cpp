// The first-launch dialog's paths against a real control server: what it sends, in which order,
// and when it stays open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/paths.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/style/palette.h"
#include "gui/widgets/text.h"
#include "gui_support.h"
#include "support/fake_clock.h"

namespace hw::gui {
namespace {

namespace fs = std::filesystem;
using hw::json::Json;
using hw::test::ModalAnswerer;

class SetupDialogTest : public hw::test::GuiServerTest {
 protected:
  void SetUp() override {
    GuiServerTest::SetUp();
    i18n::set_lang("en");
    Json cfg = config::defaults();  // block window 20:00-07:00, break from :55
    cfg[config::ENFORCEMENT_STARTED] = false;
    write_config_file(cfg);
    at(10, 0);
  }
  void TearDown() override {
    dialog_.reset();
    i18n::set_lang("en");
    GuiServerTest::TearDown();
  }
  void at(int hour, int minute) { clock_.set(hw::test::local_time(2026, 12, 16, hour, minute)); }
  SetupDialog& open(bool password_set) {
    dialog_ = std::make_unique<SetupDialog>(nullptr, password_set, &clock_);
    dialog_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    return *dialog_;
  }
  template <class W>
  W* find(const char* name) {
    return dialog_->findChild<W*>(name);
  }
  void type(const char* field, const QString& text) {
    auto* f = find<QLineEdit>(field);
    ASSERT_NE(f, nullptr) << field;
    f->setText(text);
  }
  void click(const char* button) {
    auto* b = find<QPushButton>(button);
    ASSERT_NE(b, nullptr) << button;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  bool has_password() const { return fs::exists(dir() / "auth.json"); }
  bool started() const { return config::enforcement_started(config_file()); }

  hw::test::FakeClock clock_;
  std::unique_ptr<SetupDialog> dialog_;
};

// An empty password field shows nothing in it: a hint drawn there reads as a password already typed.
TEST_F(SetupDialogTest, EmptyPasswordFieldsLookEmpty) {
  open(false);
  for (const char* name : {"passwordField", "passwordConfirmField"}) {
    SCOPED_TRACE(name);
    auto* f = find<QLineEdit>(name);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->text().isEmpty());
    EXPECT_TRUE(f->placeholderText().isEmpty());
    f->clearFocus();  // no cursor in the picture
    const QImage img = f->grab().toImage();
    const QRect inside = f->contentsRect().adjusted(4, 4, -4, -4);
    const QColor ground = img.pixelColor(inside.topLeft());
    int marked = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) + std::abs(c.blue() - ground.blue()) > 40)
          ++marked;
      }
    EXPECT_EQ(marked, 0);
    // Typed text does show, so the picture above could have shown it.
    f->setText(QStringLiteral("hunter22"));
    const QImage typed = f->grab().toImage();
    EXPECT_NE(typed, img);
    f->clear();
  }
}

TEST_F(SetupDialogTest, NewPasswordAndStartSetsThenStarts) {
  SetupDialog& d = open(false);
  EXPECT_EQ(d.windowTitle(), tr_key("setup_title"));
  EXPECT_NE(find<QLineEdit>("passwordConfirmField"), nullptr);
  EXPECT_NE(find<QLabel>("passwordWarning"), nullptr);
  EXPECT_GE(d.width(), 620);
  type("passwordField", "hunter22");
  type("passwordConfirmField", "hunter22");
  ModalAnswerer answers;  // nothing stops at 10:00: no question
  click("startButton");
  EXPECT_TRUE(answers.unexpected.empty());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.choice(), SetupDialog::START);
  EXPECT_TRUE(has_password());
  EXPECT_TRUE(started());
  // The same password now opens the service.
  EXPECT_EQ(send("pause", "hunter22").value("ok", false), true);
}

TEST_F(SetupDialogTest, ReviewSetsThePasswordOnly) {
  SetupDialog& d = open(false);
  type("passwordField", "hunter22");
  type("passwordConfirmField", "hunter22");
  click("reviewButton");
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.choice(), SetupDialog::REVIEW);
  EXPECT_TRUE(has_password());
  EXPECT_FALSE(started());
}

TEST_F(SetupDialogTest, EntryMistakesKeepItOpenAndSendNothing) {
  struct Case {
    const char* name;
    QString pw, again;
    const char* button;
    QString box_text;
  };
  const Case cases[] = {
      {"empty password", "", "", "startButton", tr_key("setup_pw_empty")},
      {"empty password, review", "", "x", "reviewButton", tr_key("setup_pw_empty")},
      {"mismatch", "hunter22", "hunter23", "startButton", tr_key("setup_pw_mismatch")},
      {"mismatch, review", "hunter22", "", "reviewButton", tr_key("setup_pw_mismatch")},
  };
  for (const auto& c : cases) {
    SetupDialog& d = open(false);
    type("passwordField", c.pw);
    type("passwordConfirmField", c.again);
    ModalAnswerer answers;
    answers.then(hw::test::press(QMessageBox::Ok));
    click(c.button);
    ASSERT_EQ(answers.seen.size(), 1u) << c.name;
    EXPECT_EQ(answers.seen[0].title, tr_key("setup_title")) << c.name;
    EXPECT_EQ(answers.seen[0].text, c.box_text) << c.name;
    EXPECT_EQ(answers.seen[0].icon, QMessageBox::Warning) << c.name;
    EXPECT_TRUE(d.isVisible()) << c.name;
    EXPECT_TRUE(d.choice().isEmpty()) << c.name;
    EXPECT_FALSE(has_password()) << c.name;
    EXPECT_FALSE(started()) << c.name;
  }
}

TEST_F(SetupDialogTest, ExistingPasswordOneFieldAndStartSendsOnlyStart) {
  set_password("right one");
  SetupDialog& d = open(true);
  EXPECT_EQ(find<QLineEdit>("passwordConfirmField"), nullptr);
  EXPECT_EQ(find<QLabel>("passwordWarning"), nullptr);
  auto forms = d.findChildren<QFormLayout*>();
  ASSERT_EQ(forms.size(), 1);
  EXPECT_EQ(forms[0]->rowCount(), 2);  // the language and the one password
  auto* label = qobject_cast<QLabel*>(forms[0]->labelForField(find<QLineEdit>("passwordField")));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), tr_key("dlg_pw_label"));
  type("passwordField", "wrong one");
  ModalAnswerer answers;
  answers.then(hw::test::press(QMessageBox::Ok));
  click("startButton");
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_EQ(answers.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(answers.seen[0].title, tr_key("setup_title"));
  EXPECT_EQ(answers.seen[0].text, tr_key("error_invalid_password"));
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(started());

  type("passwordField", "right one");
  click("startButton");
  EXPECT_EQ(d.choice(), SetupDialog::START);
  EXPECT_TRUE(started());
  EXPECT_TRUE(answers.unexpected.empty());
}

TEST_F(SetupDialogTest, ExistingPasswordReviewSendsNothing) {
  set_password("right one");
  SetupDialog& d = open(true);
  type("passwordField", "anything at all");
  click("reviewButton");
  EXPECT_EQ(d.choice(), SetupDialog::REVIEW);
  EXPECT_FALSE(started());
  // The stored password is untouched.
  EXPECT_EQ(send("pause", "right one").value("ok", false), true);
}

TEST_F(SetupDialogTest, NowPanelAndSecondQuestionFollowTheClock) {
  struct Case {
    const char* name;
    int hour, minute;
    const char* severity;
    const char* tone;
    int weight;
  };
  const Case cases[] = {
      {"inside the block window", 21, 0, "block", palette::DANGER, QFont::DemiBold},
      {"inside the hourly break", 10, 57, "pomodoro", palette::WARNING, QFont::DemiBold},
      {"nothing stops", 10, 0, "ok", palette::SUCCESS, QFont::Normal},
  };
  for (const auto& c : cases) {
    at(c.hour, c.minute);
    open(false);
    auto* now = find<QFrame>("now");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->property("severity").toString(), c.severity) << c.name;
    // The panel's edge is drawn in its tone.
    const QImage img = now->grab().toImage();
    EXPECT_EQ(img.pixelColor(1, img.height() / 2), QColor(QString::fromLatin1(c.tone))) << c.name;
    EXPECT_EQ(find<QLabel>("nowText")->font().weight(), c.weight) << c.name;
  }

  // Inside the block window Start asks again; No keeps the dialog open with nothing sent.
  at(21, 0);
  SetupDialog& d = open(false);
  type("passwordField", "hunter22");
  type("passwordConfirmField", "hunter22");
  ModalAnswerer answers;
  answers.then(hw::test::press(QMessageBox::No));
  click("startButton");
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_THAT(answers.seen[0].text.toStdString(), ::testing::EndsWith("\n\n" + i18n::t("confirm_start_now")));
  EXPECT_THAT(answers.seen[0].text.toStdString(), ::testing::StartsWith(i18n::t("welcome_now_block")));
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(has_password());

  answers.then(hw::test::press(QMessageBox::Yes));
  click("startButton");
  EXPECT_EQ(d.choice(), SetupDialog::START);
  EXPECT_TRUE(started());
}

TEST_F(SetupDialogTest, FailedStartAfterSetPasswordRetriesOnlyTheStart) {
  // config.json as a folder: the service can read nothing from it and cannot write it.
  fs::remove(config::config_path());
  fs::create_directory(config::config_path());
  SetupDialog& d = open(false);
  type("passwordField", "hunter22");
  type("passwordConfirmField", "hunter22");
  ModalAnswerer answers;
  answers.then(hw::test::press(QMessageBox::Ok));
  click("startButton");
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_EQ(answers.seen[0].icon, QMessageBox::Critical);
  EXPECT_FALSE(answers.seen[0].text.isEmpty());
  EXPECT_TRUE(has_password());
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.password_set());

  // Repaired: a second set_password would be refused, so success shows it was not sent again.
  fs::remove(config::config_path());
  Json cfg = config::defaults();
  cfg[config::ENFORCEMENT_STARTED] = false;
  write_config_file(cfg);
  type("passwordConfirmField", "no longer compared");
  click("startButton");
  EXPECT_EQ(d.choice(), SetupDialog::START);
  EXPECT_TRUE(started());
  EXPECT_TRUE(answers.unexpected.empty());
}

TEST_F(SetupDialogTest, UnreachableServiceSaysSo) {
  stop_server();
  SetupDialog& d = open(false);
  type("passwordField", "hunter22");
  type("passwordConfirmField", "hunter22");
  ModalAnswerer answers;
  answers.then(hw::test::press(QMessageBox::Ok));
  click("reviewButton");
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_EQ(answers.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(answers.seen[0].text, tr_key("setup_svc_unreachable"));
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(d.password_set());
}

TEST_F(SetupDialogTest, CancelSendsNothing) {
  SetupDialog& d = open(false);
  type("passwordField", "hunter22");
  type("passwordConfirmField", "hunter22");
  click("cancelButton");
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_TRUE(d.choice().isEmpty());
  EXPECT_FALSE(has_password());
  EXPECT_FALSE(started());
}

TEST_F(SetupDialogTest, ArabicMirrorsAtOnceAndKeepsTypedPasswords) {
  SetupDialog& d = open(false);
  type("passwordField", "hunter22");
  type("passwordConfirmField", "hunter2x");
  auto* box = find<QComboBox>("languageBox");
  ASSERT_NE(box, nullptr);
  const int ar = box->findData("ar");
  ASSERT_GE(ar, 0);
  box->setCurrentIndex(ar);
  EXPECT_EQ(i18n::get_lang(), "ar");
  EXPECT_EQ(d.layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(d.windowTitle(), tr_key("setup_title"));
  EXPECT_NE(d.windowTitle(), "Welcome to Hourwarden");
  EXPECT_EQ(find<QLineEdit>("passwordField")->text(), "hunter22");
  EXPECT_EQ(find<QLineEdit>("passwordConfirmField")->text(), "hunter2x");
  EXPECT_EQ(find<QComboBox>("languageBox")->currentData().toString(), "ar");
  // The preference is saved for the next start.
  const Json prefs = hw::json::parse(hw::test::read_text(paths::get_user_data_dir() / i18n::PREFS_FILE));
  EXPECT_THAT(prefs.dump(), ::testing::HasSubstr("\"ar\""));
  // Mirrored: Cancel, at the leading edge, is now on the right.
  QTest::qWait(50);
  auto* cancel = find<QPushButton>("cancelButton");
  auto* start = find<QPushButton>("startButton");
  EXPECT_GT(cancel->mapTo(&d, QPoint(0, 0)).x(), start->mapTo(&d, QPoint(0, 0)).x());
}

}  // namespace
}  // namespace hw::gui

namespace hw::gui {
namespace {

// The "now" panel's thick coloured edge is where its lines start: left in English, right in Arabic
// (a style sheet's named side does not mirror by itself). Read from the drawn pixels: the 1 px
// border has the accent colour on both sides, the thick edge only on the leading one.
TEST_F(SetupDialogTest, NowPanelAccentSitsOnTheLeadingEdge) {
  struct Case {
    std::string lang;
    bool thick_on_left;
  };
  const Case cases[] = {{"en", true}, {"de", true}, {"ar", false}};
  for (const auto& c : cases) {
    i18n::set_lang(c.lang);
    open(false);
    auto* now = find<QFrame>("now");
    ASSERT_NE(now, nullptr) << c.lang;
    QTest::qWait(50);
    const QImage img = now->grab().toImage();
    const int y = img.height() / 2;
    const int w = img.width();
    const QColor accent = img.pixelColor(0, y);
    ASSERT_EQ(img.pixelColor(w - 1, y), accent) << c.lang;  // the thin border all round
    const bool left_thick = img.pixelColor(2, y) == accent;
    const bool right_thick = img.pixelColor(w - 3, y) == accent;
    EXPECT_NE(left_thick, right_thick) << c.lang << ": exactly one thick edge";
    EXPECT_EQ(left_thick, c.thick_on_left) << c.lang;
  }
}

TEST_F(SetupDialogTest, LongRuleTextWidensInsteadOfClipping) {
  Json cfg = config::defaults();
  cfg[config::ENFORCEMENT_STARTED] = false;
  cfg["weekend"]["BLOCK_START"] = std::string(60, 'W') + " written by hand into config.json";
  write_config_file(cfg);
  SetupDialog& d = open(false);
  QLabel* cell = find<QLabel>("rule_weekend_1");
  ASSERT_NE(cell, nullptr);
  EXPECT_THAT(cell->text().toStdString(), ::testing::HasSubstr("written by hand"));
  EXPECT_GT(d.width(), 620);
  EXPECT_GE(cell->width(), cell->sizeHint().width());
  const QRect in_dialog(cell->mapTo(&d, QPoint(0, 0)), cell->size());
  EXPECT_TRUE(d.rect().contains(in_dialog));
}

}  // namespace
}  // namespace hw::gui
