// The DNS tab against a real ControlServer on a free loopback port over a temporary install: what
// the blocklist editor sends and what reaches config.json, the refusals that come before any
// password, a list changed by another writer, the lookup counts the service serves, and the
// painting of the domain bars. The redirect's record is a private file of the install; reading the
// machine's resolvers goes through a scripted runner and a private resolver file, so no test here
// runs a resolver command or reads the machine's own settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "control/texts.h"
#include "dns/patterns.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/json_text.h"
#include "gui/style/palette.h"
#include "gui/tabs/dns_tab.h"
#include "gui/widgets/check_row.h"
#include "gui/widgets/domain_bars.h"
#include "gui/widgets/text.h"
#include "gui_support.h"
#include "history/dns_stats_db.h"
#include "support/fake_clock.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace hw::gui {
namespace {

using hw::json::Json;
using hw::test::ModalAnswerer;
using hw::test::press;
using hw::test::reject_dialog;
using hw::test::type_and_accept;
using Strings = std::vector<std::string>;

constexpr const char* RIGHT_PW = "correct horse";
constexpr const char* WRONG_PW = "battery staple";
constexpr const char* TODAY = "2026-12-16";

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

class DnsTabTest : public hw::test::GuiServerTest {
 protected:
  void SetUp() override {
    GuiServerTest::SetUp();
    // The live resolvers, when the tab asks: no systemd-resolved on this fake machine, so the
    // private resolver file is read. Anything else the tab might run is answered by the fake too.
    runner_.on({"resolvectl"}, hw::test::FakeRunner::fail(1));
    resolv_ = etc_.path() / "resolv.conf";
    hw::test::write_text(resolv_, "# written by the test\nnameserver 198.51.100.7\nnameserver 127.0.0.53\n");
    context_.redirect.runner = &runner_;
    context_.redirect.platform = Platform::Linux;
    context_.redirect.resolv_conf = resolv_;
    context_.redirect.hosts_file = etc_.path() / "hosts";
    context_.redirect.search_path = etc_.path().string();
    context_.clock = &clock_;
    set_password(RIGHT_PW);
  }
  void TearDown() override {
    tab_.reset();
    GuiServerTest::TearDown();
    // Whatever the tab ran went to the fake: only the read-only question whether systemd-resolved
    // is there.
    for (const auto& argv : runner_.argvs()) EXPECT_EQ(argv, (Strings{"resolvectl", "status"}));
  }

  // A configuration as the service keeps it, with a key the tab knows nothing of.
  void store(const Strings& blocklist, bool stats = false) {
    Json cfg = config::defaults();
    cfg["DNS_BLOCKLIST"] = blocklist;
    cfg["DNS_STATS"] = stats;
    cfg["custom_key"] = Json{{"kept", 1}};
    write_config_file(cfg);
  }
  Strings stored_list() const {
    Strings out;
    const Json cfg = config_file();
    for (const auto& e : cfg.at("DNS_BLOCKLIST")) out.push_back(e.get<std::string>());
    return out;
  }
  // The redirect's record as the service leaves it while the redirect is in force.
  void arm() {
    hw::test::write_text(dir() / "dns_state.json",
                         R"({"os": "linux", "primary": "127.0.0.1", "links": {"eth0": ["192.0.2.10", "192.0.2.11"]}})");
  }
  void count_lookups() {
    history::DnsStatsDB().bump(TODAY, {{{"busy.example", false}, 30},
                                       {{"busy.example", true}, 10},
                                       {{"quiet.example", false}, 5}});
  }

  DnsTab& make_tab() {
    tab_ = std::make_unique<DnsTab>(context_);
    tab_->resize(760, 1300);
    tab_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(tab_.get()));
    return *tab_;
  }
  void type(const QString& text) {
    // As a person would: the editor's own change signal marks the edit.
    tab_->editor->setFocus();
    tab_->editor->selectAll();
    tab_->editor->insertPlainText(text);
  }
  static void expect_box(const hw::test::SeenModal& m, const QString& title, const QString& text) {
    EXPECT_EQ(m.object_name, "messageBox");
    EXPECT_EQ(m.title, title);
    EXPECT_EQ(m.text, text);
  }

  hw::test::TempDir etc_;
  std::filesystem::path resolv_;
  hw::test::FakeRunner runner_;
  hw::test::FakeClock clock_{hw::test::local_time(2026, 12, 16, 10, 0)};
  DnsTabContext context_;
  std::unique_ptr<DnsTab> tab_;
};

// --- Saving the list ---------------------------------------------------------------------------

struct SaveCase {
  const char* name;
  QString typed;
  bool consent;
  bool stats_switch;
  Strings stored;        // DNS_BLOCKLIST after the save
  QString editor_after;  // what the editor shows once the tab has refreshed
};

TEST_F(DnsTabTest, EnableSavesTheNormalisedListWithTheRightPassword) {
  const std::vector<SaveCase> cases = {
      // Typed in reverse order and twice: the editor follows the service's sorted, unique list.
      {"reverse order and a duplicate", "zeta.example\nalpha.example\nzeta.example\n", true, false,
       {"alpha.example", "zeta.example"}, "alpha.example\nzeta.example"},
      // Capitals and spaces go; an expression keeps its case. Already in stored order, so the
      // editor keeps the text as typed.
      {"case and space; expression case kept", "  Mixed.Example.COM \nre:^Ads\\d+\\.Example$", true, true,
       {"mixed.example.com", "re:^Ads\\d+\\.Example$"}, "  Mixed.Example.COM \nre:^Ads\\d+\\.Example$"},
      // Only blank lines: the empty list, which needs no consent.
      {"blank lines only", "\n   \n\t\n", false, false, {}, "\n   \n\t\n"},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    store({"old.example"});
    const int reloads_before = reloads_;
    DnsTab& tab = make_tab();
    ASSERT_EQ(tab.editor->toPlainText(), "old.example");
    type(c.typed);
    tab.consent->setChecked(c.consent);
    tab.stats->toggle->setChecked(c.stats_switch);

    ModalAnswerer answers;
    answers.then(type_and_accept(RIGHT_PW)).then(press(QMessageBox::Ok));
    tab.btn_enable->click();

    EXPECT_TRUE(answers.unexpected.empty());
    ASSERT_EQ(answers.seen.size(), 2u);
    EXPECT_EQ(answers.seen[0].object_name, "passwordPrompt");
    expect_box(answers.seen[1], "OK", tr_key("msg_saved"));
    EXPECT_EQ(stored_list(), c.stored);
    EXPECT_EQ(config_file().at("DNS_STATS"), c.stats_switch);
    EXPECT_EQ(config_file().at("custom_key"), (Json{{"kept", 1}}));
    EXPECT_EQ(reloads_, reloads_before + 1);
    EXPECT_EQ(tab.editor->toPlainText(), c.editor_after);
    EXPECT_FALSE(tab.edited());
  }
}

TEST_F(DnsTabTest, AWrongPasswordChangesNothingAndKeepsTheEditor) {
  store({"old.example"});
  const Json before = config_file();
  const int reloads_before = reloads_;
  DnsTab& tab = make_tab();
  type("new.example");
  tab.consent->setChecked(true);

  ModalAnswerer answers;
  answers.then(type_and_accept(WRONG_PW)).then(press(QMessageBox::Ok));
  tab.btn_enable->click();

  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_TRUE(answers.unexpected.empty());
  expect_box(answers.seen[1], "Failed", tr_key("error_invalid_password"));
  EXPECT_EQ(answers.seen[1].icon, QMessageBox::Warning);
  EXPECT_EQ(config_file(), before);
  EXPECT_EQ(reloads_, reloads_before);
  EXPECT_EQ(tab.editor->toPlainText(), "new.example");
  EXPECT_TRUE(tab.edited());
}

struct RefusalCase {
  const char* name;
  QString typed;
  bool consent;
  QString title;
  QString text;
};

// Caught before any password is asked: one box, nothing sent, nothing stored.
TEST_F(DnsTabTest, AnInvalidPatternOrMissingConsentIsRefusedBeforeThePassword) {
  const std::vector<RefusalCase> cases = {
      {"no consent", "ads.example\ntracker.example", false, tr_key("tab_dns"), tr_key("dns_consent_required")},
      // The first of two bad lines is the one named; checking comes before consent.
      {"first invalid line", "good.example\nbad domain.example\n*.x.*.y\n", false, tr_key("dns_blocklist"),
       tr_key("dns_blocklist_error",
              {{"pattern", "bad domain.example"}, {"reason", std::string(dns::pattern_text::INNER_SPACE)}})},
      {"invalid expression with consent", "re:(unclosed\nfine.example", true, tr_key("dns_blocklist"),
       tr_key("dns_blocklist_error",
              {{"pattern", "re:(unclosed"}, {"reason", dns::validate_pattern("re:(unclosed").second}})},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    store({"old.example"});
    const Json before = config_file();
    const int reloads_before = reloads_;
    DnsTab& tab = make_tab();
    type(c.typed);
    tab.consent->setChecked(c.consent);

    ModalAnswerer answers;
    answers.then(press(QMessageBox::Ok));
    tab.btn_enable->click();

    EXPECT_TRUE(answers.unexpected.empty()) << "a password prompt or a second box followed";
    ASSERT_EQ(answers.seen.size(), 1u);
    expect_box(answers.seen[0], c.title, c.text);
    EXPECT_EQ(answers.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(config_file(), before);
    EXPECT_EQ(reloads_, reloads_before);
    EXPECT_EQ(tab.editor->toPlainText(), c.typed);
  }
  // The reason named for the expression is the compiler's own complaint.
  EXPECT_THAT(dns::validate_pattern("re:(unclosed").second,
              ::testing::StartsWith(std::string(dns::pattern_text::BAD_REGEX_PREFIX)));
}

// --- A list changed by another writer ------------------------------------------------------------

TEST_F(DnsTabTest, AnUntouchedEditorFollowsTheStoreAndATypedOneIsNeverOverwritten) {
  store({"first.example"});
  DnsTab& tab = make_tab();
  store({"second.example", "third.example"});  // the terminal, the cloud link, another window
  tab.refresh();
  EXPECT_EQ(tab.editor->toPlainText(), "second.example\nthird.example");
  EXPECT_FALSE(tab.edited());

  type("mine.example");
  store({"fourth.example"});
  tab.refresh();
  EXPECT_EQ(tab.editor->toPlainText(), "mine.example");
  EXPECT_TRUE(tab.edited());
}

TEST_F(DnsTabTest, TheConflictQuestionOverwritesOnYesAndRestoresTheStoredListOnNo) {
  for (const bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite ? "yes" : "no");
    store({"first.example"});
    const int reloads_before = reloads_;
    DnsTab& tab = make_tab();
    type("mine.example\nalso-mine.example");
    tab.consent->setChecked(true);
    store({"theirs.example"});

    ModalAnswerer answers;
    if (overwrite) {
      answers.then(press(QMessageBox::Yes)).then(type_and_accept(RIGHT_PW)).then(press(QMessageBox::Ok));
    } else {
      answers.then(press(QMessageBox::No));
    }
    tab.btn_enable->click();

    EXPECT_TRUE(answers.unexpected.empty());
    ASSERT_FALSE(answers.seen.empty());
    expect_box(answers.seen[0], tr_key("tab_dns"),
               tr_key("dns_conflict", {{"current", "theirs.example"}, {"shown", "mine.example, also-mine.example"}}));
    if (overwrite) {
      ASSERT_EQ(answers.seen.size(), 3u);
      EXPECT_EQ(answers.seen[2].title, "OK");
      EXPECT_EQ(stored_list(), (Strings{"also-mine.example", "mine.example"}));
      EXPECT_EQ(reloads_, reloads_before + 1);
      EXPECT_EQ(tab.editor->toPlainText(), "also-mine.example\nmine.example");
    } else {
      EXPECT_EQ(answers.seen.size(), 1u);
      EXPECT_EQ(stored_list(), (Strings{"theirs.example"}));
      EXPECT_EQ(reloads_, reloads_before);
      EXPECT_EQ(tab.editor->toPlainText(), "theirs.example");
      EXPECT_EQ(tab.loaded_list(), (Strings{"theirs.example"}));
      EXPECT_FALSE(tab.edited());
    }
  }
}

// Saving exactly what another writer stored is no conflict: nobody's change is lost.
TEST_F(DnsTabTest, SavingTheListAlreadyStoredAsksNoConflictQuestion) {
  store({"first.example"});
  DnsTab& tab = make_tab();
  type("same.example");
  tab.consent->setChecked(true);
  store({"same.example"});
  ModalAnswerer answers;
  answers.then(type_and_accept(RIGHT_PW)).then(press(QMessageBox::Ok));
  tab.btn_enable->click();
  EXPECT_TRUE(answers.unexpected.empty());
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(answers.seen[0].object_name, "passwordPrompt");
  EXPECT_EQ(stored_list(), (Strings{"same.example"}));
}

// --- Disable -------------------------------------------------------------------------------------

TEST_F(DnsTabTest, DisableAsksFirstAndACancelledPromptLeavesTheStoredListAlone) {
  struct Case {
    const char* name;
    std::vector<ModalAnswerer::Handler> answers;
    QString editor_after;
    bool consent_after;
    Strings stored_after;
  };
  std::vector<Case> cases;
  cases.push_back({"question answered no", {press(QMessageBox::No)}, "old.example", true, {"old.example"}});
  cases.push_back({"password prompt cancelled", {press(QMessageBox::Yes), reject_dialog()}, "", false,
                   {"old.example"}});
  cases.push_back({"saved",
                   {press(QMessageBox::Yes), type_and_accept(RIGHT_PW), press(QMessageBox::Ok)},
                   "",
                   false,
                   {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store({"old.example"});
    arm();
    const int reloads_before = reloads_;
    DnsTab& tab = make_tab();
    tab.consent->setChecked(true);
    ModalAnswerer answers;
    for (const auto& h : c.answers) answers.then(h);
    tab.btn_disable->click();

    EXPECT_TRUE(answers.unexpected.empty());
    ASSERT_EQ(answers.seen.size(), c.answers.size());
    expect_box(answers.seen[0], tr_key("tab_dns"), tr_key("dns_disable_confirm"));
    EXPECT_EQ(tab.editor->toPlainText(), c.editor_after);
    EXPECT_EQ(tab.consent->isChecked(), c.consent_after);
    EXPECT_EQ(stored_list(), c.stored_after);
    EXPECT_EQ(reloads_, reloads_before + (c.stored_after.empty() ? 1 : 0));
    // Only the service takes the redirect away: the tab never touches its record.
    EXPECT_TRUE(std::filesystem::exists(dir() / "dns_state.json"));
  }
}

// --- The redirect's state ------------------------------------------------------------------------

TEST_F(DnsTabTest, TheStateLineAndDetailFollowTheRedirectRecord) {
  store({});
  {
    DnsTab& tab = make_tab();
    EXPECT_EQ(tab.state_line->text(), tr_key("dns_state_off"));
    EXPECT_THAT(tab.state_line->styleSheet().toStdString(), ::testing::HasSubstr(palette::TEXT_SECONDARY));
    // No record: the live resolvers of the (private) resolver file, loopback left out.
    EXPECT_EQ(tab.detail->text(), tr_key("dns_recorded", {{"servers", i18n::t("dns_none")}}) + "\n" +
                                      tr_key("dns_upstream", {{"servers", "198.51.100.7"}}));
    EXPECT_FALSE(runner_.argvs().empty()) << "the live resolvers were read through the scripted runner";
  }
  arm();
  tab_->refresh();
  EXPECT_EQ(tab_->state_line->text(), tr_key("dns_state_on"));
  // Filtering on is good news, never drawn as a warning.
  EXPECT_THAT(tab_->state_line->styleSheet().toStdString(), ::testing::HasSubstr(palette::SUCCESS));
  EXPECT_THAT(tab_->state_line->styleSheet().toStdString(), ::testing::Not(::testing::HasSubstr(palette::WARNING)));
  EXPECT_EQ(tab_->detail->text(), tr_key("dns_recorded", {{"servers", "192.0.2.10, 192.0.2.11"}}) + "\n" +
                                      tr_key("dns_upstream", {{"servers", "192.0.2.10, 192.0.2.11"}}));
}

// --- Lookup counts -------------------------------------------------------------------------------

TEST_F(DnsTabTest, TheServicesCountsAreDrawnAndSurviveAClearWithAWrongPassword) {
  store({"blocked.example"}, true);
  arm();
  count_lookups();
  DnsTab& tab = make_tab();
  const std::vector<history::DomainRow> expected = {{"busy.example", 40, 10}, {"quiet.example", 5, 0}};
  EXPECT_EQ(tab.stats->bars->rows(), expected);
  EXPECT_EQ(tab.stats->message->text(), "");
  EXPECT_EQ(tab.stats->bars->minimumHeight(), 2 * DomainBars::ROW_H + 8);

  {
    ModalAnswerer answers;
    answers.then(press(QMessageBox::Yes)).then(type_and_accept(WRONG_PW)).then(press(QMessageBox::Ok));
    tab.stats->btn_clear->click();
    EXPECT_TRUE(answers.unexpected.empty());
    ASSERT_EQ(answers.seen.size(), 3u);
    expect_box(answers.seen[0], tr_key("dns_stats_group"), tr_key("dns_stats_clear_confirm"));
    expect_box(answers.seen[2], tr_key("dns_stats_group"),
               tr_key("error_invalid_password"));
    EXPECT_EQ(answers.seen[2].icon, QMessageBox::Warning);
    EXPECT_EQ(tab.stats->bars->rows(), expected);
    EXPECT_EQ(history::DnsStatsDB().top(TODAY).size(), 2u);
  }
  {
    ModalAnswerer answers;
    answers.then(press(QMessageBox::Yes)).then(type_and_accept(RIGHT_PW));
    tab.stats->btn_clear->click();
    EXPECT_TRUE(answers.unexpected.empty()) << "a successful clear shows no box";
    EXPECT_TRUE(tab.stats->bars->rows().empty());
    EXPECT_TRUE(history::DnsStatsDB().top(TODAY).empty());
  }
}

TEST_F(DnsTabTest, ShowingCountsFromAStoppedServiceWarnsOnlyWhenAsked) {
  store({"blocked.example"}, true);
  arm();
  count_lookups();
  DnsTab& tab = make_tab();
  ASSERT_EQ(tab.stats->bars->rows().size(), 2u);
  stop_server();
  {
    ModalAnswerer answers;
    tab.refresh();  // the automatic, quiet path
    EXPECT_TRUE(answers.unexpected.empty());
  }
  ModalAnswerer answers;
  answers.then(press(QMessageBox::Ok));
  tab.stats->btn_show->click();
  ASSERT_EQ(answers.seen.size(), 1u);
  EXPECT_EQ(answers.seen[0].title, tr_key("dns_stats_group"));
  EXPECT_FALSE(answers.seen[0].text.isEmpty());
  EXPECT_EQ(tab.stats->bars->rows().size(), 2u) << "a failed request leaves the chart as it was";
}

struct MessageCase {
  const char* name;
  bool armed;
  bool stored_stats;
  bool counted;
  const char* key;  // null: no message
};

TEST_F(DnsTabTest, TheStatisticsMessageTellsWhyNothingIsCounted) {
  const std::vector<MessageCase> cases = {
      // The chart still shows what the service has for today.
      {"disarmed", false, true, true, "dns_stats_disarmed"},
      {"armed, counting off", true, false, false, "dns_stats_off"},
      {"armed, counting on, nothing yet", true, true, false, "dns_stats_empty"},
      {"armed, counting on, counts", true, true, true, nullptr},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir() / "dns_state.json");
    history::DnsStatsDB().clear();
    store({"blocked.example"}, c.stored_stats);
    if (c.armed) arm();
    if (c.counted) count_lookups();
    DnsTab& tab = make_tab();
    EXPECT_EQ(tab.stats->message->text(), c.key ? tr_key(c.key) : QString());
    EXPECT_EQ(tab.stats->message->isVisibleTo(&tab), c.key != nullptr);
    EXPECT_EQ(tab.stats->bars->rows().size(), c.counted ? 2u : 0u);
  }
  // Ticking the switch stores nothing by itself: counting stays off until a save.
  store({"blocked.example"}, false);
  arm();
  DnsTab& tab = make_tab();
  tab.stats->toggle->setChecked(true);
  tab.refresh();
  EXPECT_EQ(tab.stats->message->text(), tr_key("dns_stats_off"));
  EXPECT_EQ(config_file().at("DNS_STATS"), false);
}

// --- Painting the bars ---------------------------------------------------------------------------

class DomainBarsPaint : public ::testing::Test {
 protected:
  static constexpr int WIDTH = 600;
  QImage render(DomainBars& bars) {
    bars.resize(WIDTH, bars.minimumHeight());
    QImage img(bars.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(token(palette::SURFACE));
    bars.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);  // the widget's own painting only
    return img;
  }
  // The middle pixel row of row i's bar.
  static int bar_mid(int i) { return DomainBars::ROW_H * i + 4 + 3 + DomainBars::BAR_HEIGHT / 2; }
};

TEST_F(DomainBarsPaint, TheRefusedShareIsRedFromTheStartAndNeverVanishes) {
  DomainBars bars;
  bars.setData({{"one-in-a-thousand.example", 1000, 1}, {"all-refused.example", 500, 500}, {"none.example", 250, 0}});
  EXPECT_EQ(bars.minimumHeight(), 3 * DomainBars::ROW_H + 8);
  const QImage img = render(bars);
  const int start = DomainBars::bars_start(WIDTH);
  const int longest = DomainBars::longest_bar(WIDTH);
  const QColor red = token(palette::DANGER);
  const QColor ground = token(palette::SURFACE);
  ASSERT_GT(longest, 100);

  // One refused lookup in a thousand: a red head of exactly two pixels on a full-length bar.
  int y = bar_mid(0);
  EXPECT_EQ(img.pixelColor(start, y), red);
  EXPECT_EQ(img.pixelColor(start + 1, y), red);
  EXPECT_NE(img.pixelColor(start + 3, y), red);
  EXPECT_NE(img.pixelColor(start + longest - 2, y), ground);
  EXPECT_EQ(img.pixelColor(start + longest + 2, y), ground) << "the bar ends at its length";

  // Every lookup refused: half the longest bar, red from end to end.
  y = bar_mid(1);
  const int half = longest / 2;
  for (int x = start; x < start + half; ++x) ASSERT_EQ(img.pixelColor(x, y), red) << "x=" << x - start;
  EXPECT_EQ(img.pixelColor(start + half + 1, y), ground);

  // Nothing refused: no red at all in the row.
  y = bar_mid(2);
  for (int x = 0; x < WIDTH; ++x) ASSERT_NE(img.pixelColor(x, y), red) << "x=" << x;
  EXPECT_NE(img.pixelColor(start, y), ground);
}

TEST_F(DomainBarsPaint, ALongNameIsShortenedInTheMiddleKeepingBothEnds) {
  const QString name =
      QStringLiteral("cdn-edge-node-0042.some-very-long-regional-subdomain.tracking-pixels.example-analytics.net");
  DomainBars bars;
  bars.setData({{name.toStdString(), 10, 0}});
  const QImage img = render(bars);
  const int label_w = DomainBars::label_width(WIDTH);
  const QRect label_rect(0, 4, label_w, 16);

  // The same label painted on its own, shortened in the middle and at the end.
  auto painted = [&](Qt::TextElideMode mode) {
    QImage ref(img.size(), img.format());
    ref.fill(token(palette::SURFACE));
    QPainter p(&ref);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(bars.font());
    p.setPen(token(palette::TEXT_SECONDARY));
    const QString shown = p.fontMetrics().elidedText(name, mode, label_w);
    p.drawText(label_rect, Qt::AlignLeft | Qt::AlignVCenter, shown);
    return std::make_pair(shown, ref.copy(label_rect));
  };
  const auto [middle, middle_img] = painted(Qt::ElideMiddle);
  const auto [right, right_img] = painted(Qt::ElideRight);
  ASSERT_LT(middle.size(), name.size()) << "the name must be too long for the label";
  ASSERT_TRUE(middle.startsWith(name.left(4)) && middle.endsWith(name.right(4))) << middle.toStdString();
  ASSERT_NE(middle_img, right_img) << "the two shortenings must look different for this test to tell";

  const QImage label = img.copy(label_rect);
  EXPECT_EQ(label, middle_img);
  // Nothing of the name is painted between the label and the bars.
  const int start = DomainBars::bars_start(WIDTH);
  for (int x = label_w; x < start; ++x)
    for (int y = 4; y < 20; ++y) ASSERT_EQ(img.pixelColor(x, y), token(palette::SURFACE)) << x << "," << y;
}

// Arabic mirrors the window, not the chart: names stay on the left, bars grow to the right.
TEST_F(DomainBarsPaint, ARightToLeftLayoutPaintsTheSameChart) {
  const std::vector<history::DomainRow> rows = {{"busy.example", 40, 10}, {"quiet.example", 5, 0}};
  DomainBars ltr;
  ltr.setData(rows);
  const QImage expected = render(ltr);
  qApp->setLayoutDirection(Qt::RightToLeft);
  DomainBars rtl;
  rtl.setLayoutDirection(Qt::RightToLeft);  // as inside a mirrored window
  rtl.setData(rows);
  const QImage mirrored = render(rtl);
  qApp->setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(mirrored, expected);
  // The first row's name really is painted at the left edge.
  bool ink_at_left = false;
  for (int x = 0; x < 10 && !ink_at_left; ++x)
    for (int y = 4; y < 20 && !ink_at_left; ++y) ink_at_left = expected.pixelColor(x, y) != token(palette::SURFACE);
  EXPECT_TRUE(ink_at_left);
}

TEST_F(DomainBarsPaint, NoRowsPaintNothingAndKeepOneRowOfHeight) {
  DomainBars bars;
  bars.setData({{"a.example", 3, 1}});
  bars.setData({});
  EXPECT_EQ(bars.minimumHeight(), DomainBars::ROW_H);
  const QImage img = render(bars);
  QImage blank(img.size(), img.format());
  blank.fill(token(palette::SURFACE));
  EXPECT_EQ(img, blank);
}

}  // namespace
}  // namespace hw::gui
