// The update check against a local HTTP origin on 127.0.0.1 (a free port): what each version
// document leads to, failures of every kind, and an origin that never answers, during which the
// GUI thread goes on serving its events.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/version.h"
#include "gui/tabs/settings_tab.h"
#include "gui/update_check.h"
#include "settings_fixture.h"

namespace hw::test {
namespace {

using gui::UpdateCheckOptions;

// A one-file HTTP/1.1 origin on a free loopback port, serving every GET with a fixed status and
// body; or holding every connection open without a word (Hang); or announcing a long body and
// sending it one byte every 100 ms (Trickle). It records the request lines.
enum class Pace { Normal, Hang, Trickle };

class FakeOrigin {
 public:
  FakeOrigin(int status, std::string body, Pace pace = Pace::Normal)
      : status_(status), body_(std::move(body)), pace_(pace) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "fake origin could not listen";
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeOrigin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hw/releases"; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lk(m_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      if (pace_ == Pace::Hang) {
        held_.push_back(c);  // never answered; closed when the origin goes
        continue;
      }
      if (pace_ == Pace::Trickle) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        while (!stop_ && ::send(c, " ", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(c);
        continue;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int status_;
  std::string body_;
  Pace pace_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_app();
    prefs_ = std::make_unique<TempDir>();
    use_test_catalog(prefs_->path());
    opened_.clear();
    open_result_ = true;
    gui::_set_url_opener([this](const QUrl& u) {
      opened_.push_back(u.toString().toStdString());
      return open_result_;
    });
    parent_ = std::make_unique<QWidget>();
    parent_->show();
  }
  void TearDown() override {
    parent_.reset();
    gui::_set_url_opener({});
    i18n::_reset_for_tests(std::nullopt);
  }

  UpdateCheckOptions options(const FakeOrigin& origin, const char* current, Platform platform = Platform::Linux) {
    UpdateCheckOptions o;
    o.base_url = origin.base();
    o.repo = "example-owner/example-repo";
    o.current_version = current;
    o.platform = platform;
    return o;
  }

  // Runs one check to its end and returns what it showed.
  std::vector<SeenModal> run(const UpdateCheckOptions& o, ModalDriver& driver) {
    bool finished = false;
    gui::UpdateCheck* check = gui::start_update_check(parent_.get(), o);
    QObject::connect(check, &gui::UpdateCheck::finished, [&] { finished = true; });
    EXPECT_TRUE(ModalDriver::wait_for([&] { return finished; }));
    return driver.seen();
  }

  std::unique_ptr<TempDir> prefs_;
  std::unique_ptr<QWidget> parent_;
  std::vector<std::string> opened_;
  bool open_result_ = true;
};

// --- The pure rules ----------------------------------------------------------------------------

TEST(UpdateRules, LatestVersionForEachPlatform) {
  const struct {
    const char* doc;
    Platform platform;
    std::optional<std::string> latest;
  } cases[] = {
      {R"({"windows": "1.4.0", "version": "1.3.0"})", Platform::Windows, "1.4.0"},
      {R"({"windows": "1.4.0", "version": "1.3.0"})", Platform::Linux, "1.3.0"},
      {R"({"windows": "1.4.0", "version": "1.3.0"})", Platform::Darwin, "1.3.0"},
      {R"({"macos": " 2.0.1\n", "linux": "1.9.9"})", Platform::Darwin, "2.0.1"},
      {R"({"linux": "", "version": "1.5"})", Platform::Linux, "1.5"},
      {R"({"linux": null, "version": "1.5"})", Platform::Linux, "1.5"},
      {R"({"linux": 2, "version": "1.5"})", Platform::Linux, "1.5"},
      {R"({"linux": "   "})", Platform::Linux, std::nullopt},
      {R"({"windows": "1.4.0"})", Platform::Linux, std::nullopt},
      {R"({})", Platform::Linux, std::nullopt},
      {R"(["1.5.0"])", Platform::Linux, std::nullopt},
      {R"("1.5.0")", Platform::Linux, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " on " + platform_name(c.platform));
    EXPECT_EQ(gui::latest_for(json::parse(c.doc), c.platform), c.latest);
  }
}

TEST(UpdateRules, NewerComparesDottedNumbers) {
  const struct {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.0", true}, {"1.9.0", "1.10.0", false}, {"1.4.1", "1.4.1", false},
      {"v1.4.1", "1.4.1", false}, {"1.4.10", "1.4.9", true}, {"2", "1.99.99", true},
      {"1.4.0", "1.4.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.current);
    EXPECT_EQ(gui::is_newer(c.latest, c.current), c.newer);
  }
  EXPECT_EQ(gui::version_doc_url("https://h.example/base/"), "https://h.example/base/version.json");
  EXPECT_EQ(gui::version_doc_url("https://h.example/base"), "https://h.example/base/version.json");
  EXPECT_EQ(gui::release_page_url("o/r"), "https://github.com/o/r/releases/latest");
}

// --- Against the origin ------------------------------------------------------------------------

TEST_F(UpdateCheckTest, WhatEachDocumentLeadsTo) {
  const std::string page = "https://github.com/example-owner/example-repo/releases/latest";
  const struct {
    const char* name;
    int status;
    const char* body;
    const char* current;
    Platform platform;
    // expected: "latest" (info box), "offer" (question), "error" (network warning)
    const char* outcome;
    std::optional<QMessageBox::StandardButton> answer;  // to the question
    bool opens;
  } cases[] = {
      {"newer, accepted", 200, R"({"linux": "1.5.0"})", "1.4.1", Platform::Linux, "offer", QMessageBox::Yes, true},
      {"newer, declined", 200, R"({"linux": "1.5.0"})", "1.4.1", Platform::Linux, "offer", QMessageBox::No, false},
      {"1.10.0 over 1.9.0", 200, R"({"version": "1.10.0"})", "1.9.0", Platform::Linux, "offer", QMessageBox::No, false},
      {"same", 200, R"({"linux": "1.4.1"})", "1.4.1", Platform::Linux, "latest", std::nullopt, false},
      {"older", 200, R"({"linux": "1.3.9"})", "1.4.1", Platform::Linux, "latest", std::nullopt, false},
      {"windows member for a Windows build", 200, R"({"windows": "1.4.0", "version": "1.3.0"})", "1.3.5",
       Platform::Windows, "offer", QMessageBox::No, false},
      {"version member for a Linux build", 200, R"({"windows": "1.4.0", "version": "1.3.0"})", "1.3.5",
       Platform::Linux, "latest", std::nullopt, false},
      {"not JSON", 200, R"({"linux": "1.5.0")", "1.4.1", Platform::Linux, "error", std::nullopt, false},
      {"not an object", 200, R"(["1.5.0"])", "1.4.1", Platform::Linux, "error", std::nullopt, false},
      {"nothing usable", 200, R"({"linux": "", "version": ""})", "1.4.1", Platform::Linux, "error", std::nullopt, false},
      {"HTTP error status", 404, R"({"linux": "9.9.9"})", "1.4.1", Platform::Linux, "error", std::nullopt, false},
      {"server error", 500, "", "1.4.1", Platform::Linux, "error", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened_.clear();
    FakeOrigin origin(c.status, c.body);
    ModalDriver driver;
    if (c.answer) driver.then(ModalDriver::press(*c.answer));
    else driver.then(ModalDriver::ok());
    const auto seen = run(options(origin, c.current, c.platform), driver);
    EXPECT_TRUE(driver.all_used());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, tq("btn_update"));
    const std::string outcome = c.outcome;
    if (outcome == "offer") {
      EXPECT_EQ(seen[0].icon, QMessageBox::Question);
      const auto doc = json::parse(c.body);
      const std::string latest = *gui::latest_for(doc, c.platform);
      EXPECT_EQ(seen[0].text.toStdString(), i18n::t("update_available", {{"latest", latest}, {"current", c.current}}));
    } else if (outcome == "latest") {
      EXPECT_EQ(seen[0].icon, QMessageBox::Information);
      EXPECT_EQ(seen[0].text.toStdString(), i18n::t("update_latest", {{"version", c.current}}));
    } else {
      EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
      EXPECT_EQ(seen[0].text, tq("update_err_network"));
    }
    EXPECT_EQ(opened_, c.opens ? std::vector<std::string>{page} : std::vector<std::string>{});
    EXPECT_EQ(origin.requests(), std::vector<std::string>{"GET /hw/releases/version.json HTTP/1.1"});
  }
}

TEST_F(UpdateCheckTest, BrowserThatCannotOpenGivesTheWarning) {
  open_result_ = false;
  FakeOrigin origin(200, R"({"linux": "9.0.0"})");
  ModalDriver driver;
  driver.then(ModalDriver::press(QMessageBox::Yes)).then(ModalDriver::ok());
  const auto seen = run(options(origin, "1.4.1"), driver);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].icon, QMessageBox::Warning);
  EXPECT_EQ(seen[1].text, tq("update_err_network"));
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(UpdateCheckTest, NoOriginListeningGivesTheWarning) {
  int port;
  {
    FakeOrigin gone(200, "{}");
    port = std::stoi(gone.base().substr(std::string("http://127.0.0.1:").size()));
  }
  UpdateCheckOptions o;
  o.base_url = "http://127.0.0.1:" + std::to_string(port);
  o.repo = "o/r";
  o.current_version = "1.0.0";
  ModalDriver driver;
  driver.then(ModalDriver::ok());
  const auto seen = run(o, driver);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, tq("update_err_network"));
}

TEST_F(UpdateCheckTest, HangingOriginIsCutOffWhileTheGuiThreadGoesOn) {
  FakeOrigin origin(200, "", Pace::Hang);
  UpdateCheckOptions o = options(origin, "1.4.1");
  o.timeout_ms = 1500;

  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start();

  ModalDriver driver;
  driver.then(ModalDriver::ok());
  bool finished = false;
  gui::UpdateCheck* check = gui::start_update_check(parent_.get(), o);
  QObject::connect(check, &gui::UpdateCheck::finished, [&] { finished = true; });
  // The call came back before any answer could: the request runs while the loop serves events.
  EXPECT_TRUE(driver.seen().empty());
  EXPECT_EQ(ticks, 0);
  ASSERT_TRUE(ModalDriver::wait_for([&] { return !driver.seen().empty(); }));
  const int ticks_before_box = ticks;
  ASSERT_TRUE(ModalDriver::wait_for([&] { return finished; }));
  EXPECT_EQ(driver.seen()[0].text, tq("update_err_network"));
  EXPECT_EQ(origin.requests().size(), 1u);
  // Over the 1.5 s wait a 20 ms timer had ~75 chances; a blocked thread would have given it at
  // most one (missed timer ticks do not pile up).
  EXPECT_GT(ticks_before_box, 10);
}

TEST_F(UpdateCheckTest, TricklingOriginIsCutOffAtTheTimeOut) {
  // Bytes keep coming, so no silence ever lasts the time-out: only the deadline on the whole
  // exchange ends the check.
  FakeOrigin origin(200, "", Pace::Trickle);
  UpdateCheckOptions o = options(origin, "1.4.1");
  o.timeout_ms = 1000;
  ModalDriver driver;
  driver.then(ModalDriver::ok());
  bool finished = false;
  gui::UpdateCheck* check = gui::start_update_check(parent_.get(), o);
  QObject::connect(check, &gui::UpdateCheck::finished, [&] { finished = true; });
  // Long before the announced body could arrive.
  ASSERT_TRUE(ModalDriver::wait_for([&] { return finished; }, 15000));
  ASSERT_EQ(driver.seen().size(), 1u);
  EXPECT_EQ(driver.seen()[0].text, tq("update_err_network"));
}

TEST_F(UpdateCheckTest, ClosingTheParentDropsAPendingCheck) {
  FakeOrigin origin(200, "", Pace::Hang);
  ModalDriver driver;
  QPointer<gui::UpdateCheck> check = gui::start_update_check(parent_.get(), options(origin, "1.4.1"));
  ASSERT_TRUE(ModalDriver::wait_for([&] { return !origin.requests().empty(); }));
  parent_.reset();
  EXPECT_TRUE(check.isNull());
  ModalDriver::wait_for([] { return false; }, 300);
  EXPECT_TRUE(driver.seen().empty()) << "no box for a check whose window is gone";
}

TEST_F(UpdateCheckTest, SettingsButtonWaitsForItsCheck) {
  FakeOrigin origin(200, R"({"linux": "1.0.0"})");
  paths::set_base_dir_for_tests(prefs_->path());
  {
    ScopedEnv base("HOURWARDEN_R2_BASE_URL", origin.base().c_str());
    config::init_constants();
  }
  gui::SettingsTab tab;
  tab.show();
  ModalDriver driver;
  bool enabled_while_box = true;
  driver.then([&](QWidget* w) {
    enabled_while_box = tab.btn_update->isEnabled();
    ModalDriver::ok()(w);
  });
  tab.btn_update->click();
  EXPECT_FALSE(tab.btn_update->isEnabled());
  ASSERT_TRUE(ModalDriver::wait_for([&] { return tab.btn_update->isEnabled(); }));
  EXPECT_FALSE(enabled_while_box);
  ASSERT_EQ(driver.seen().size(), 1u);
  EXPECT_EQ(driver.seen()[0].text.toStdString(), i18n::t("update_latest", {{"version", APP_VERSION}}));
  EXPECT_EQ(origin.requests(), std::vector<std::string>{"GET /hw/releases/version.json HTTP/1.1"});
  config::init_constants();
}

}  // namespace
}  // namespace hw::test
