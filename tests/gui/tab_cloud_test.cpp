// The Cloud tab against real peers: the fake cloud service on a loopback port of its own for the
// pairing, and a real ControlServer over a temporary install for link_account, unlink_account
// and status. The browser is a recorder; nothing else is faked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/device.h"
#include "cloud/pairing.h"
#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "foundation/version.h"
#include "gui/style/palette.h"
#include "gui/tabs/cloud_tab.h"
#include "gui/widgets/text.h"
#include "gui_support.h"
#include "sampler/sampler.h"
#include "support/fake_cloud.h"

namespace hw::gui {
namespace {

using hw::json::Json;
using hw::test::FakeCloud;
using hw::test::ModalAnswerer;
using hw::test::press;
using hw::test::reject_dialog;
using hw::test::type_and_accept;
using hw::test::wait_until;

constexpr const char* RIGHT_PW = "correct horse";
constexpr const char* WRONG_PW = "not the password";
constexpr const char* DEVICE_TOKEN = "device-bearer-token-0123456789";

std::filesystem::path token_file() { return sampler::reporter_token_path(); }

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the tab's poll seam saw: the real poll_pairing, wrapped to note the thread it ran on and
// whether a poll is in flight right now.
struct PollLog {
  std::mutex m;
  std::set<std::thread::id> threads;
  int started = 0;
  int returned = 0;
  std::atomic<bool> in_flight{false};

  int returned_count() {
    std::lock_guard lock(m);
    return returned;
  }
  int started_count() {
    std::lock_guard lock(m);
    return started;
  }
};

_PairingWorker::Poll logged_poll(std::shared_ptr<PollLog> log) {
  return [log](const std::string& code, const std::string& url) {
    {
      std::lock_guard lock(log->m);
      log->threads.insert(std::this_thread::get_id());
      ++log->started;
    }
    log->in_flight = true;
    struct Done {
      PollLog& log;
      ~Done() {
        log.in_flight = false;
        std::lock_guard lock(log.m);
        ++log.returned;
      }
    } done{*log};
    return cloud::poll_pairing(code, url);
  };
}

class CloudTabTest : public hw::test::GuiServerTest {
 protected:
  void SetUp() override {
    GuiServerTest::SetUp();
    cloud_ = std::make_unique<FakeCloud>();
    std::filesystem::remove(token_file());
    // Each test starts as a tray that never paired.
    QSettings(QSettings::IniFormat, QSettings::UserScope, "Hourwarden", "tray").remove("cloud/server");
  }
  void TearDown() override {
    tab_.reset();
    cloud_.reset();
    std::filesystem::remove(token_file());
    if (base_url_overridden_) {
      ::unsetenv("HOURWARDEN_CLOUD_BASE_URL");
      config::init_constants();
    }
    GuiServerTest::TearDown();
  }

  // A tab whose browser is a recorder, whose poll is logged and quick, against the fake cloud.
  CloudTab& make_tab(std::chrono::milliseconds interval = std::chrono::milliseconds(20),
                     std::chrono::milliseconds deadline = std::chrono::seconds(900)) {
    tab_ = std::make_unique<CloudTab>();
    tab_->open_url = [this](const QUrl& url) { opened_.push_back(url.toString().toStdString()); };
    tab_->poll_fn = logged_poll(polls_);
    tab_->poll_timing = {interval, deadline};
    tab_->server_edit->setText(QString::fromStdString(cloud_->base_url()));
    tab_->resize(720, 640);
    tab_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(tab_.get()));
    return *tab_;
  }

  void override_base_url(const std::string& url) {
    ::setenv("HOURWARDEN_CLOUD_BASE_URL", url.c_str(), 1);
    config::init_constants();
    base_url_overridden_ = true;
  }

  std::vector<hw::test::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<hw::test::RecordedRequest> out;
    for (auto& r : cloud_->requests())
      if (r.target == path) out.push_back(r);
    return out;
  }

  // Links through the service directly, as a finished pairing would have.
  void link_directly(const std::string& name = "Desk") {
    Json payload = {{"token", DEVICE_TOKEN}, {"base_url", cloud_->base_url()}, {"device_id", 7}, {"name", name}};
    Json reply = send("link_account", RIGHT_PW, payload);
    ASSERT_EQ(json::member(reply, "ok"), Json(true)) << reply.dump();
    write_file_atomic(token_file(), json::member(reply["data"], "reporter_token").get<std::string>(), false, 0600);
  }

  void expect_linked_state(bool linked) {
    CloudTab& t = *tab_;
    EXPECT_EQ(t.link_button->isEnabled(), !linked);
    EXPECT_EQ(t.server_edit->isEnabled(), !linked);
    EXPECT_EQ(t.allow_unlock_box->isEnabled(), !linked);
    EXPECT_EQ(t.unlink_button->isEnabled(), linked);
    EXPECT_FALSE(t.code_label->isVisible());
    EXPECT_FALSE(t.hint_label->isVisible());
    const QString style = t.status_label->styleSheet();
    EXPECT_TRUE(style.contains("border-radius: 19px; font-weight: bold; font-size: 13px;")) << style.toStdString();
    if (linked) {
      EXPECT_TRUE(style.contains(QString("color:%1;").arg(palette::SUCCESS))) << style.toStdString();
    } else {
      EXPECT_EQ(t.status_label->text(), tr_key("cloud_not_linked"));
      EXPECT_TRUE(style.contains(QString("background:%1;").arg(palette::BORDER))) << style.toStdString();
    }
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<CloudTab> tab_;
  std::shared_ptr<PollLog> polls_ = std::make_shared<PollLog>();
  std::vector<std::string> opened_;
  bool base_url_overridden_ = false;
};

// --- The whole pairing --------------------------------------------------------------------------

struct PairingCase {
  const char* name;
  bool allow_unlock;
  const char* password;
  bool token_unwritable = false;  // a directory stands where the token file goes
};

TEST_F(CloudTabTest, PairingLinksThroughTheServiceOnlyWithTheRightPassword) {
  const PairingCase cases[] = {
      {"remote unlock allowed", true, RIGHT_PW},
      {"remote unlock cleared", false, RIGHT_PW},
      {"wrong password", true, WRONG_PW},
      {"the reporter token cannot be kept", true, RIGHT_PW, true},
  };
  set_password(RIGHT_PW);
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_ = std::make_unique<FakeCloud>();  // a fresh approval state
    cloud::clear_device();
    std::filesystem::remove_all(token_file());
    if (c.token_unwritable) std::filesystem::create_directory(token_file());
    polls_ = std::make_shared<PollLog>();
    opened_.clear();
    CloudTab& tab = make_tab();
    expect_linked_state(false);
    // Surrounding white space is not part of the origin.
    tab.server_edit->setText(QString::fromStdString("  " + cloud_->base_url() + " \t"));
    tab.allow_unlock_box->setChecked(c.allow_unlock);

    ModalAnswerer answers;
    answers.then(type_and_accept(c.password)).then(press(QMessageBox::Ok));
    QTest::mouseClick(tab.link_button, Qt::LeftButton);

    // Started on this thread: the code, the hint and the browser, before any poll answered.
    auto started = requests_to(cloud::PAIRINGS_PATH);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started.back().json, (Json{{"name", _pairing_host_name()},
                                         {"platform", _agent_platform()},
                                         {"agent_version", APP_VERSION}}));
    EXPECT_TRUE(tab.code_label->isVisible());
    EXPECT_EQ(tab.code_label->text().toStdString(), cloud_->last_user_code());
    const std::string uri = cloud_->base_url() + "/pair";
    EXPECT_TRUE(tab.hint_label->isVisible());
    EXPECT_EQ(tab.hint_label->text(), tr_key("cloud_waiting", {{"uri", uri}}));
    EXPECT_FALSE(tab.link_button->isEnabled());
    EXPECT_EQ(opened_, std::vector<std::string>{uri});
    ASSERT_NE(tab.worker(), nullptr);
    EXPECT_EQ(tab.worker()->base_url(), cloud_->base_url());

    // Pending polls go on until the owner approves.
    ASSERT_TRUE(wait_until([&] { return polls_->returned_count() >= 2; }));
    EXPECT_FALSE(tab.code_label->isHidden());
    EXPECT_TRUE(answers.seen.empty());
    cloud_->approve(DEVICE_TOKEN, 42, "Desk");
    ASSERT_TRUE(wait_until([&] { return answers.pending() == 0 && tab.worker() == nullptr; }, 20000));
    ASSERT_TRUE(wait_until([&] { return !tab.status_label->text().isEmpty() && answers.seen.size() == 2; }));
    EXPECT_TRUE(answers.unexpected.empty());

    // Every poll ran on a thread other than this one.
    {
      std::lock_guard lock(polls_->m);
      EXPECT_FALSE(polls_->threads.empty());
      EXPECT_EQ(polls_->threads.count(std::this_thread::get_id()), 0u);
    }

    ASSERT_EQ(answers.seen.size(), 2u);
    EXPECT_EQ(answers.seen[0].object_name, "passwordPrompt");
    const auto device = cloud::load_device();
    if (c.token_unwritable) {
      // Linked all the same, but the user hears that the tray could not keep its token.
      EXPECT_EQ(answers.seen[1].title, "Failed");
      EXPECT_FALSE(answers.seen[1].text.isEmpty());
      EXPECT_NE(answers.seen[1].text, tr_key("cloud_linked_ok"));
      EXPECT_TRUE(device.has_value());
      EXPECT_TRUE(std::filesystem::is_directory(token_file()));
      expect_linked_state(true);
      std::filesystem::remove_all(token_file());
    } else if (c.password == std::string(RIGHT_PW)) {
      EXPECT_EQ(answers.seen[1].title, "OK");
      EXPECT_EQ(answers.seen[1].text, tr_key("cloud_linked_ok"));
      ASSERT_TRUE(device.has_value());
      EXPECT_EQ((*device)["token"], DEVICE_TOKEN);
      EXPECT_EQ((*device)["base_url"], cloud_->base_url());
      EXPECT_EQ((*device)["device_id"], 42);
      EXPECT_EQ((*device)["name"], "Desk");
      EXPECT_EQ((*device)["accept_remote_unlock"], c.allow_unlock);
      // The tray keeps the reporter token the service issued, privately, and nothing else.
      const std::string reporter = (*device)["reporter_token"].get<std::string>();
      EXPECT_EQ(reporter.size(), 64u);
      EXPECT_EQ(read_text(token_file()), reporter);
      struct stat st {};
      ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(tab.status_label->text(), tr_key("cloud_linked", {{"name", "Desk"}}));
      expect_linked_state(true);
    } else {
      EXPECT_EQ(answers.seen[1].title, "Failed");
      EXPECT_EQ(answers.seen[1].text, tr_key("error_invalid_password"));
      EXPECT_FALSE(device.has_value());
      EXPECT_FALSE(std::filesystem::exists(token_file()));
      expect_linked_state(false);
    }
    tab_.reset();
  }
}

TEST_F(CloudTabTest, CancellingThePasswordAfterApprovalLeavesTheMachineUnlinked) {
  set_password(RIGHT_PW);
  CloudTab& tab = make_tab();
  ModalAnswerer answers;
  answers.then(reject_dialog());
  cloud_->approve(DEVICE_TOKEN, 5, "Laptop");
  QTest::mouseClick(tab.link_button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return answers.pending() == 0 && tab.worker() == nullptr; }, 20000));
  // Let anything the cancel might still show come up.
  QCoreApplication::processEvents();
  EXPECT_TRUE(answers.unexpected.empty()) << answers.unexpected.size() << " unexpected dialogs";
  EXPECT_FALSE(cloud::load_device().has_value());
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  expect_linked_state(false);
  // The token was collected once and dropped: a new pairing is needed.
  EXPECT_EQ(requests_to(cloud::PAIRINGS_PATH).size(), 1u);
}

TEST_F(CloudTabTest, UnlinkNeedsThePasswordAndRemovesTheReporterToken) {
  set_password(RIGHT_PW);
  for (const char* pw : {WRONG_PW, RIGHT_PW}) {
    const bool right = pw == std::string(RIGHT_PW);
    SCOPED_TRACE(right ? "right password" : "wrong password");
    link_directly("Study PC");
    CloudTab& tab = make_tab();
    EXPECT_EQ(tab.status_label->text(), tr_key("cloud_linked", {{"name", "Study PC"}}));
    expect_linked_state(true);

    ModalAnswerer answers;
    answers.then(type_and_accept(pw)).then(press(QMessageBox::Ok));
    QTest::mouseClick(tab.unlink_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return answers.pending() == 0; }));
    ASSERT_EQ(answers.seen.size(), 2u);
    if (right) {
      EXPECT_EQ(answers.seen[1].title, "OK");
      EXPECT_EQ(answers.seen[1].text, tr_key("cloud_unlinked"));
      EXPECT_FALSE(cloud::load_device().has_value());
      EXPECT_FALSE(std::filesystem::exists(token_file()));
      expect_linked_state(false);
    } else {
      EXPECT_EQ(answers.seen[1].title, "Failed");
      EXPECT_EQ(answers.seen[1].text, tr_key("error_invalid_password"));
      EXPECT_TRUE(cloud::load_device().has_value());
      EXPECT_TRUE(std::filesystem::exists(token_file()));
      expect_linked_state(true);
    }
    tab_.reset();
  }
}

TEST_F(CloudTabTest, TheStatusNamesTheLinkedDeviceAsPlainText) {
  set_password(RIGHT_PW);
  const std::pair<const char*, const char*> cases[] = {
      {"Study PC", "Study PC"},
      {"", "-"},  // a device without a name
      {"<b>Desk</b>", "<b>Desk</b>"},  // a name from the cloud is never markup
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(name);
    link_directly(name);
    CloudTab& tab = make_tab();
    EXPECT_EQ(tab.status_label->text(), tr_key("cloud_linked", {{"name", shown}}));
    EXPECT_EQ(tab.status_label->textFormat(), Qt::PlainText);
    expect_linked_state(true);
    tab_.reset();
  }
}

TEST_F(CloudTabTest, CancellingTheUnlinkPasswordSendsNothing) {
  set_password(RIGHT_PW);
  link_directly();
  CloudTab& tab = make_tab();
  ModalAnswerer answers;
  answers.then(reject_dialog());
  QTest::mouseClick(tab.unlink_button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return answers.pending() == 0; }));
  EXPECT_TRUE(answers.unexpected.empty());
  EXPECT_TRUE(cloud::load_device().has_value());
  EXPECT_TRUE(std::filesystem::exists(token_file()));
  expect_linked_state(true);
}

// --- A pairing that cannot start --------------------------------------------------------------

struct StartCase {
  const char* name;
  std::function<std::string(FakeCloud&)> server;  // the server field's text
  std::function<void(FakeCloud&)> script;         // what the fake answers first
  std::function<std::string(FakeCloud&)> error;   // the {err} of the box
  size_t requests;                                // what reached the fake
};

TEST_F(CloudTabTest, APairingThatCannotStartShowsTheFailureAndChangesNothing) {
  const auto port = [](FakeCloud& c) { return std::to_string(c.port()); };
  const StartCase cases[] = {
      {"plain HTTP to localhost",
       [&](FakeCloud& c) { return "http://localhost:" + port(c); }, nullptr,
       [&](FakeCloud& c) { return "refusing to use a non-TLS endpoint: http://localhost:" + port(c) + "/api/v1/pairings"; },
       0},
      {"plain HTTP whose host only looks like loopback",
       [&](FakeCloud& c) { return "http://127.0.0.1:" + port(c) + "@localhost:" + port(c); }, nullptr,
       [&](FakeCloud& c) {
         return "refusing to use a non-TLS endpoint: http://127.0.0.1:" + port(c) + "@localhost:" + port(c) +
                "/api/v1/pairings";
       },
       0},
      {"the service refuses", [](FakeCloud& c) { return c.base_url(); },
       [](FakeCloud& c) { c.queue_status(503, "maintenance"); },
       [](FakeCloud&) { return std::string("HTTP 503: maintenance"); }, 1},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_ = std::make_unique<FakeCloud>();
    CloudTab& tab = make_tab();
    tab.server_edit->setText(QString::fromStdString(c.server(*cloud_)));
    if (c.script) c.script(*cloud_);
    ModalAnswerer answers;
    answers.then(press(QMessageBox::Ok));
    QTest::mouseClick(tab.link_button, Qt::LeftButton);
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].title, "Failed");
    EXPECT_EQ(answers.seen[0].text, tr_key("cloud_link_failed", {{"err", c.error(*cloud_)}}));
    EXPECT_EQ(cloud_->requests().size(), c.requests);
    EXPECT_EQ(cloud_->connections(), c.requests);
    EXPECT_EQ(tab.worker(), nullptr);
    EXPECT_TRUE(opened_.empty());
    expect_linked_state(false);
    tab_.reset();
  }
}

TEST_F(CloudTabTest, AnEmptyServerFieldIsRefusedAndNothingIsSent) {
  // There is no built-in server: without an address the tab says so and sends nothing, even when
  // the environment names one and the user blanked the field.
  struct Case {
    const char* name;
    bool configured;
    const char* field;
  };
  const Case cases[] = {
      {"empty, nothing configured", false, ""},
      {"blanks, nothing configured", false, " \t "},
      {"blanked over the configured origin", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_ = std::make_unique<FakeCloud>();
    if (c.configured) override_base_url(cloud_->base_url());
    CloudTab& tab = make_tab();
    tab.server_edit->setText(QString::fromUtf8(c.field));
    ModalAnswerer answers;
    answers.then(press(QMessageBox::Ok));
    QTest::mouseClick(tab.link_button, Qt::LeftButton);
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].title, "Failed");
    EXPECT_EQ(answers.seen[0].text, tr_key("cloud_no_server"));
    EXPECT_TRUE(cloud_->requests().empty());
    EXPECT_EQ(cloud_->connections(), 0u);
    EXPECT_EQ(tab.worker(), nullptr);
    EXPECT_TRUE(opened_.empty());
    expect_linked_state(false);
    tab_.reset();
  }
}

TEST_F(CloudTabTest, TheServerFieldOffersTheOverrideOrTheLastAddressThatAnswered) {
  // A fresh tray: an empty field with the hint, and no built-in address anywhere.
  ASSERT_TRUE(config::constants().CLOUD_BASE_URL.empty()) << "no HOURWARDEN_CLOUD_BASE_URL in the test's environment";
  auto fresh_tab = [this] {
    tab_ = std::make_unique<CloudTab>();
    tab_->open_url = [this](const QUrl& url) { opened_.push_back(url.toString().toStdString()); };
    tab_->poll_fn = logged_poll(polls_);
    return tab_.get();
  };
  CloudTab* tab = fresh_tab();
  EXPECT_EQ(tab->server_edit->text(), "");
  EXPECT_EQ(tab->server_edit->placeholderText(), tr_key("cloud_server_hint"));

  // A pairing that started is remembered, trimmed, for the next tab (the next tray start).
  tab->server_edit->setText(QString::fromStdString(" " + cloud_->base_url() + " "));
  tab->link();
  ASSERT_NE(tab->worker(), nullptr);
  EXPECT_EQ(tab->worker()->base_url(), cloud_->base_url());
  tab_.reset();
  tab = fresh_tab();
  EXPECT_EQ(tab->server_edit->text().toStdString(), cloud_->base_url());

  // One that the server refused, or that never reached a server, does not replace it.
  FakeCloud refusing;
  refusing.queue_status(503, "maintenance");
  for (const std::string& bad : {refusing.base_url(), std::string("http://localhost:1")}) {
    SCOPED_TRACE(bad);
    tab->server_edit->setText(QString::fromStdString(bad));
    ModalAnswerer answers;
    answers.then(press(QMessageBox::Ok));
    tab->link();
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].title, "Failed");
    tab_.reset();
    tab = fresh_tab();
    EXPECT_EQ(tab->server_edit->text().toStdString(), cloud_->base_url());
  }

  // HOURWARDEN_CLOUD_BASE_URL wins over the remembered address, and pairing uses it.
  FakeCloud configured;
  override_base_url(configured.base_url());
  tab_.reset();
  tab = fresh_tab();
  EXPECT_EQ(tab->server_edit->text().toStdString(), configured.base_url());
  tab->link();
  EXPECT_EQ(configured.requests().size(), 1u);
  ASSERT_NE(tab->worker(), nullptr);
  EXPECT_EQ(tab->worker()->base_url(), configured.base_url());
  tab_.reset();
}

TEST_F(CloudTabTest, OnlyAWebAddressIsHandedToTheBrowser) {
  const std::pair<const char*, bool> cases[] = {
      {"https://corvane.example/activate", true},
      {"http://127.0.0.1:9/activate", true},
      {"file:///etc/passwd", false},
      {"x-scheme-handler-app://run", false},
      {"", false},
  };
  for (const auto& [uri, opened] : cases) {
    SCOPED_TRACE(uri);
    opened_.clear();
    CloudTab& tab = make_tab();
    tab.start_pairing_fn = [uri = std::string(uri)](const std::string&, const std::string&,
                                                    const std::optional<std::string>&, const std::string&) {
      return Json{{"device_code", "dc"}, {"user_code", "ABCD-1234"}, {"verification_uri", uri}};
    };
    tab.poll_fn = [](const std::string&, const std::string&) { return std::optional<Json>(); };
    tab.link();
    // The address is shown either way, so the user can open it by hand.
    EXPECT_EQ(tab.hint_label->text(), tr_key("cloud_waiting", {{"uri", uri}}));
    EXPECT_EQ(tab.code_label->text(), "ABCD-1234");
    EXPECT_EQ(opened_.size(), opened ? 1u : 0u);
    tab_.reset();
  }
}

// --- A pairing that fails while waiting ---------------------------------------------------------

struct PollFailure {
  const char* name;
  std::function<void(FakeCloud&)> script;
  const char* error;
};

TEST_F(CloudTabTest, APollFailureOtherThanPendingEndsThePairingWithAFailedBox) {
  const PollFailure cases[] = {
      {"denied", [](FakeCloud& c) { c.deny("access_denied"); }, "HTTP 400: access_denied"},
      {"an error object in a 200 reply",
       [](FakeCloud& c) {
         c.queue_reply({.status = 200, .body = R"({"error": {"code": "expired_token"}})"});
       },
       "pairing refused: expired_token"},
      {"an HTML error page", [](FakeCloud& c) { c.queue_html(502, "<html>bad gateway</html>"); },
       "HTTP 502: <html>bad gateway</html>"},
  };
  for (const PollFailure& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_ = std::make_unique<FakeCloud>();
    CloudTab& tab = make_tab();
    QTest::mouseClick(tab.link_button, Qt::LeftButton);
    ASSERT_NE(tab.worker(), nullptr);
    ModalAnswerer answers;
    answers.then(press(QMessageBox::Ok));
    c.script(*cloud_);
    ASSERT_TRUE(wait_until([&] { return answers.pending() == 0 && tab.worker() == nullptr; }, 20000));
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].title, "Failed");
    EXPECT_EQ(answers.seen[0].text, tr_key("cloud_link_failed", {{"err", c.error}}));
    EXPECT_FALSE(cloud::load_device().has_value());
    expect_linked_state(false);
    tab_.reset();
  }
}

TEST_F(CloudTabTest, AWaitThatRunsOutClearsTheCodeAndOffersLinkAgain) {
  CloudTab& tab = make_tab(std::chrono::milliseconds(10), std::chrono::milliseconds(150));
  ModalAnswerer answers;
  QTest::mouseClick(tab.link_button, Qt::LeftButton);
  ASSERT_NE(tab.worker(), nullptr);
  EXPECT_TRUE(tab.cancel_button->isVisible());
  ASSERT_TRUE(wait_until([&] { return tab.worker() == nullptr; }, 20000)) << "the expired pairing is dropped";
  const int polls = polls_->returned_count();
  EXPECT_GE(polls, 1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(answers.unexpected.empty());
  EXPECT_EQ(polls_->returned_count(), polls);
  EXPECT_FALSE(tab.code_label->isVisible());
  EXPECT_TRUE(tab.code_label->text().isEmpty());
  EXPECT_FALSE(tab.cancel_button->isVisible());
  EXPECT_TRUE(tab.link_button->isEnabled());
  EXPECT_EQ(tab.hint_label->text(), tr_key("cloud_expired"));
}

TEST_F(CloudTabTest, AnUnwantedPairingIsCancelled) {
  CloudTab& tab = make_tab(std::chrono::milliseconds(20));
  ModalAnswerer answers;
  QTest::mouseClick(tab.link_button, Qt::LeftButton);
  ASSERT_NE(tab.worker(), nullptr);
  EXPECT_FALSE(tab.link_button->isEnabled());
  EXPECT_FALSE(tab.server_edit->isEnabled());
  QTest::mouseClick(tab.cancel_button, Qt::LeftButton);
  EXPECT_EQ(tab.worker(), nullptr);
  const int polls = polls_->returned_count();
  QTest::qWait(100);
  EXPECT_LE(polls_->returned_count(), polls + 1) << "no polling after cancel (one may have been in flight)";
  EXPECT_TRUE(answers.unexpected.empty());
  expect_linked_state(false);
}

TEST_F(CloudTabTest, TheStoredOriginAndRemoteUnlockChoiceAreShown) {
  set_password(RIGHT_PW);
  struct Case {
    const char* name;
    Json accept;
    bool ticked;
  } cases[] = {{"refused at linking", false, false}, {"allowed at linking", true, true}};
  for (const auto& c : cases) {
    Json payload = {{"token", DEVICE_TOKEN}, {"base_url", cloud_->base_url()}, {"device_id", 7}, {"name", "Desk"},
                    {"accept_remote_unlock", c.accept}};
    ASSERT_EQ(json::member(send("link_account", RIGHT_PW, payload), "ok"), Json(true)) << c.name;
    tab_ = std::make_unique<CloudTab>();  // no make_tab: it would type the origin into the field
    EXPECT_EQ(tab_->allow_unlock_box->isChecked(), c.ticked) << c.name;
    EXPECT_EQ(tab_->server_edit->text().toStdString(), cloud_->base_url()) << c.name;
    EXPECT_FALSE(tab_->allow_unlock_box->isEnabled()) << c.name;
  }
}

// What a screen reader announces for the two fields without text of their own: the server field
// takes its label's words, the box the sentence beside it.
TEST_F(CloudTabTest, TheServerFieldAndTheUnlockBoxHaveNamesAScreenReaderSays) {
  CloudTab& tab = make_tab();
  struct Case {
    QWidget* widget;
    QString name;
  } cases[] = {{tab.server_edit, tr_key("cloud_server_label")}, {tab.allow_unlock_box, tr_key("cloud_allow_unlock")}};
  for (const auto& c : cases) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(face, nullptr) << c.widget->objectName().toStdString();
    EXPECT_EQ(face->text(QAccessible::Name), c.name) << c.widget->objectName().toStdString();
  }
}

// --- Threads ------------------------------------------------------------------------------------

// From the call on, the fake answers nothing until it is stopped; returns once a poll that was
// sent after the call is waiting for its reply. Polls run one after the other on one thread, so
// that poll is the one in flight.
bool hold_the_next_poll(FakeCloud& cloud, PollLog& log) {
  cloud.hold_replies(std::chrono::hours(1));
  const int before = log.started_count();
  return wait_until([&] { return log.started_count() > before && log.in_flight.load(); }, 20000);
}

TEST_F(CloudTabTest, TheWindowStaysResponsiveWhileAPollIsInFlight) {
  CloudTab& tab = make_tab();
  QTest::mouseClick(tab.link_button, Qt::LeftButton);
  ASSERT_TRUE(hold_the_next_poll(*cloud_, *polls_));
  bool ran = false;
  bool poll_was_in_flight = false;
  QTimer::singleShot(0, &tab, [&] {
    ran = true;
    poll_was_in_flight = polls_->in_flight.load();
  });
  ASSERT_TRUE(wait_until([&] { return ran; }));
  EXPECT_TRUE(poll_was_in_flight);
  EXPECT_TRUE(tab.code_label->isVisible());
  tab_.reset();
  cloud_.reset();
  const std::shared_ptr<PollLog> log = polls_;
  ASSERT_TRUE(wait_until([&] { return !log->in_flight.load(); }, 30000));
}

struct TeardownCase {
  const char* name;
  bool poll_in_flight;  // true: the fake holds the poll's reply; false: the worker waits between polls
};

TEST_F(CloudTabTest, DestroyingTheTabWhileAWorkerPollsNeitherCrashesNorHangs) {
  const TeardownCase cases[] = {{"poll in flight", true}, {"between polls", false}};
  for (const TeardownCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_ = std::make_unique<FakeCloud>();
    polls_ = std::make_shared<PollLog>();
    // Between polls the worker would wait an hour: only a prompt cancel lets the test go on. A
    // held poll is the next one after the first, so the pause is short then.
    CloudTab& tab = make_tab(c.poll_in_flight ? std::chrono::milliseconds(20) : std::chrono::hours(1));
    ModalAnswerer answers;
    QTest::mouseClick(tab.link_button, Qt::LeftButton);
    if (c.poll_in_flight) {
      ASSERT_TRUE(hold_the_next_poll(*cloud_, *polls_));
    } else {
      ASSERT_TRUE(wait_until([&] { return polls_->returned_count() == 1; }, 20000));
    }
    const std::shared_ptr<PollLog> log = polls_;
    tab_.reset();
    const int started = log->started_count();
    if (c.poll_in_flight) {
      // The destructor did not wait for the held request.
      EXPECT_TRUE(log->in_flight.load());
      // The reply that comes now must find nobody: the fake stops, the request fails, and the
      // orphaned thread ends without a signal.
      cloud_.reset();
      ASSERT_TRUE(wait_until([&] { return log->returned_count() == log->started_count(); }, 30000));
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(answers.unexpected.empty());
    EXPECT_EQ(log->started_count(), started) << "no poll after the tab was gone";
  }
}

TEST(PairingWorker, CancelEndsTheWaitAtOnceAndEmitsNothing) {
  std::atomic<int> polls{0};
  _PairingWorker worker("code", "https://cloud.invalid",
                        [&](const std::string&, const std::string&) -> std::optional<Json> {
                          ++polls;
                          return std::nullopt;
                        },
                        {std::chrono::hours(1), std::chrono::hours(2)});
  bool signalled = false;
  QObject::connect(&worker, &_PairingWorker::finished, [&] { signalled = true; });
  QObject::connect(&worker, &_PairingWorker::failed, [&] { signalled = true; });
  EXPECT_FALSE(worker.active());
  worker.start();
  ASSERT_TRUE(wait_until([&] { return polls.load() == 1; }));
  EXPECT_TRUE(worker.active());
  worker.cancel();
  // With an hour's pause ahead, only a cancel that wakes the wait ends the loop.
  ASSERT_TRUE(wait_until([&] { return !worker.active(); }, 20000));
  QCoreApplication::processEvents();
  EXPECT_EQ(polls.load(), 1);
  EXPECT_FALSE(signalled);
}

TEST(PairingWorker, SignalsCarryTheReplyOrTheFailureToTheGuiThread) {
  struct Case {
    const char* name;
    std::function<std::optional<Json>(int call)> answer;  // by call number, from 1
    std::optional<Json> reply;
    std::optional<QString> error;
  };
  const Json approved = {{"token", "t"}, {"device", {{"id", 3}, {"name", "N"}}}};
  const Case cases[] = {
      {"approved on the third poll",
       [&](int call) { return call < 3 ? std::nullopt : std::optional<Json>(approved); }, approved, std::nullopt},
      {"an empty reply counts as pending",
       [&](int call) { return call < 2 ? std::optional<Json>(Json::object()) : std::optional<Json>(approved); },
       approved, std::nullopt},
      {"a failure", [](int) -> std::optional<Json> { throw cloud::CloudError("HTTP 400: access_denied", 400); },
       std::nullopt, QString("HTTP 400: access_denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    _PairingWorker worker("code", "https://cloud.invalid",
                          [&](const std::string&, const std::string&) { return c.answer(++calls); },
                          {std::chrono::milliseconds(1), std::chrono::seconds(60)});
    std::optional<Json> got;
    std::optional<QString> error;
    std::thread::id delivered_on;
    QObject receiver;
    QObject::connect(&worker, &_PairingWorker::finished, &receiver, [&](const Json& r) {
      got = r;
      delivered_on = std::this_thread::get_id();
    });
    QObject::connect(&worker, &_PairingWorker::failed, &receiver, [&](const QString& e) {
      error = e;
      delivered_on = std::this_thread::get_id();
    });
    worker.start();
    ASSERT_TRUE(wait_until([&] { return got || error; }, 20000));
    EXPECT_EQ(got, c.reply);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    ASSERT_TRUE(wait_until([&] { return !worker.active(); }));
  }
}

TEST(AgentPlatform, NamesTheSystemInTheCloudsWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"Windows", "windows"}, {"Windows_NT", "windows"}, {"Darwin", "darwin"},
      {"Linux", "linux"},     {"FreeBSD", "linux"},      {"", "linux"},
  };
  for (const auto& [system, expected] : cases) EXPECT_EQ(_agent_platform(system), expected) << system;
}

TEST_F(CloudTabTest, AnUnreachableServiceIsSaidPlainly) {
  set_password(RIGHT_PW);
  link_directly("Desk");
  CloudTab& tab = make_tab();
  expect_linked_state(true);
  stop_server();
  tab.refresh();
  EXPECT_EQ(tab.status_label->text(), tr_key("status_service_down")) << "not \"Not linked\": nobody can tell";
  EXPECT_FALSE(tab.notice->isHidden());
  EXPECT_FALSE(tab.link_button->isEnabled());
  EXPECT_FALSE(tab.unlink_button->isEnabled());
  // Unlinking then fails with the client's own error text.
  ModalAnswerer answers;
  answers.then(type_and_accept(RIGHT_PW)).then(press(QMessageBox::Ok));
  QTest::mouseClick(tab.unlink_button, Qt::LeftButton);
  EXPECT_FALSE(tab.unlink_button->isEnabled());
  EXPECT_EQ(answers.seen.size(), 0u) << "a disabled button sends nothing";
  tab.unlink();
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(answers.seen[1].title, "Failed");
  EXPECT_EQ(answers.seen[1].text, tr_key("setup_svc_unreachable"));
  EXPECT_TRUE(std::filesystem::exists(token_file())) << "a failed unlink keeps the token";
}

}  // namespace
}  // namespace hw::gui
