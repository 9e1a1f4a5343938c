// A person links a machine from the tray's Cloud tab, end to end: the real `hourwarden-cloud`
// started as the README says (add-owner, then serve; SQLite with `--data`, PostgreSQL with
// `--database`), the installed `hourwarden service` in the service's end-to-end sandbox, and the
// installed tray (`hourwarden gui`) on a desktop of the test's own (Xvfb, openbox, a session bus
// with the accessibility bus). The person's hands are xdotool: a click on the Cloud tab, the
// server's address typed into the server field, a click on Link, the control password typed into
// the prompt the tray shows. The person's eyes are what a screen reader reads from the window
// (AT-SPI): the user code the tab shows, the message after linking, the tab's state. The owner
// approves that code through the owner API (cookie and CSRF token, as the page holds them) and
// then finds the machine in the list, with the status its sync sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "backends.h"
#include "e2e/cloud_peer.h"
#include "e2e/desktop_session.h"
#include "foundation/i18n.h"
#include "integration/e2e_sandbox.h"
#include "support/free_port.h"

namespace hw::cloud_server::test {
namespace {

namespace sb = hw::test::sandbox;

const std::string OWNER_EMAIL = "owner@example.org";
const std::string OWNER_PASSWORD = "owner password long enough";
const std::string CONTROL_PASSWORD = "control password 7";

// The name the tray gives the machine when it asks to pair: the host's name.
std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "PC";
  return buf;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

class CloudTab : public testing::TestWithParam<Backend> {};

TEST_P(CloudTab, APersonLinksTheMachineFromTheTrayAndItsOwnerSeesIt) {
  const std::string lacking = Desktop::missing();
  if (!lacking.empty()) {
    ASSERT_FALSE(in_ci()) << "the desktop for the tray needs: " << lacking;
    GTEST_SKIP() << "the desktop for the tray needs: " << lacking;
  }
  TestDatabase db(GetParam());
  HW_REQUIRE_BACKEND(db);
  const std::vector<std::string> storage = {GetParam() == Backend::sqlite ? "--data" : "--database", db.target()};
  hw::test::TempDir logs;
  hw::i18n::set_lang("en");

  // The server, as the README starts it: the owner's account first, then serve.
  std::vector<std::string> add_owner = {"add-owner"};
  add_owner.insert(add_owner.end(), storage.begin(), storage.end());
  add_owner.insert(add_owner.end(), {"--email", OWNER_EMAIL});
  ASSERT_EQ(run_cloud(add_owner, OWNER_PASSWORD + "\n"), 0);
  const auto port = static_cast<std::uint16_t>(hw::test::free_loopback_port());
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto server = serve(storage, port, origin, logs.path() / "server.out");
  OwnerSession owner(port, OWNER_EMAIL, OWNER_PASSWORD);

  // The machine: the installed service with its control password set, its clock verified. Its
  // cloud address stays the sandbox's stand-in: the server it syncs with is the one the tab links.
  sb::E2E machine;
  hw::test::write_text(machine.clock_ok, "");
  auto service = machine.start("service");
  ASSERT_TRUE(sb::until([&] { return sb::serving(machine.control_port); }, 60s)) << service->output();
  Json set = sb::control(machine.control_port,
                         Json{{"action", "set_password"}, {"payload", {{"new_password", CONTROL_PASSWORD}}}});
  ASSERT_TRUE(set.value("ok", false)) << hw::json::dump(set);

  // The person's desktop, and the tray on it with a home of its own, pointed at the service.
  Desktop desktop(logs.path());
  const fs::path home = logs.path() / "home";
  for (const char* d : {"", ".config", ".local/share", ".cache", "runtime"}) fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> tray_env = machine.inst.base_env();
  for (const auto& [k, v] : desktop.session()) tray_env[k] = v;
  tray_env["HOME"] = home.string();
  tray_env["XDG_CONFIG_HOME"] = (home / ".config").string();
  tray_env["XDG_DATA_HOME"] = (home / ".local/share").string();
  tray_env["XDG_CACHE_HOME"] = (home / ".cache").string();
  tray_env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
  tray_env["HOURWARDEN_CONTROL_PORT"] = std::to_string(machine.control_port);
  tray_env["LANG"] = "en_US.UTF-8";
  ChildProcess tray({machine.inst.exe().string(), "gui"}, logs.path() / "tray.out", tray_env);
  const int pid = tray.pid();

  // The window opens at a launch by hand; the person clicks the Cloud tab.
  auto cloud_tab = desktop.find(pid, "page tab", hw::i18n::t("tab_cloud"));
  ASSERT_TRUE(cloud_tab) << "no Cloud tab on the screen\n" << desktop.describe(pid) << tray.output();
  desktop.click(*cloud_tab);

  // The server field (the one beside its label), the address typed in, then Link.
  auto field = desktop.find_beside(pid, "text", hw::i18n::t("cloud_server_label"));
  ASSERT_TRUE(field) << "no server field on the screen\n" << desktop.describe(pid);
  desktop.click(*field);
  desktop.key("ctrl+a");
  desktop.type(origin);
  auto link = desktop.find(pid, "button", hw::i18n::t("cloud_link_btn"));
  ASSERT_TRUE(link) << desktop.describe(pid);
  desktop.click(*link);

  // The code the tab shows, read off the screen; the owner looks it up, as the page does
  // when the owner types it: a pending pairing from this machine, under its host's name.
  const std::regex code_shape("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}");
  auto code = desktop.find(pid, "label", code_shape);
  ASSERT_TRUE(code) << "no user code on the screen\n" << desktop.describe(pid) << tray.output() << server->output();
  const std::string user_code = code->name;
  EXPECT_TRUE(desktop.find(pid, "label", hw::i18n::t("cloud_waiting", {{"uri", origin + "/pair"}}), 5s))
      << desktop.describe(pid);
  Response looked = owner.get("pairings/" + user_code);
  ASSERT_EQ(looked.status, 200) << looked.body;
  const Json pairing = looked.json()["pairing"];
  EXPECT_EQ(hw::json::to_text(pairing["state"]), "pending");
  EXPECT_EQ(hw::json::to_text(pairing["name"]), host_name());
  EXPECT_EQ(hw::json::to_text(pairing["platform"]), "linux");
  EXPECT_EQ(hw::json::to_text(pairing["address"]), "127.0.0.1");
  // Nothing is linked before the owner says yes.
  EXPECT_FALSE(sb::control(machine.control_port, Json{{"action", "status"}})["data"].value("linked", true));

  Response approved = owner.post("pairings/" + user_code + "/approve", Json::object());
  ASSERT_EQ(approved.status, 200) << approved.body;
  const long long device = approved.json()["device"].value("id", 0LL);
  ASSERT_GT(device, 0);

  // The tray collects the approval and asks for the control password; the person types it.
  // The prompt's field masks what is typed: a screen reader tells it as a password field.
  ASSERT_TRUE(desktop.find(pid, "label", hw::i18n::t("dlg_pw_label"))) << desktop.describe(pid) << tray.output();
  auto password = desktop.find(pid, "password text", std::regex(".*"), 10s);
  ASSERT_TRUE(password) << "no password prompt\n" << desktop.describe(pid) << tray.output();
  desktop.click(*password);
  desktop.type(CONTROL_PASSWORD);
  desktop.key("Return");

  // The tray says it is linked; the person closes the message.
  auto done = desktop.find(pid, "label", hw::i18n::t("cloud_linked_ok"));
  ASSERT_TRUE(done) << desktop.describe(pid) << tray.output() << service->output();
  auto ok = desktop.find(pid, "button", hw::i18n::t("btn_ok"));
  ASSERT_TRUE(ok) << desktop.describe(pid);
  desktop.click(*ok);

  // The tab now reads as linked, under the name the owner approved.
  const std::string linked_text = hw::i18n::t("cloud_linked", {{"name", host_name()}});
  auto linked = desktop.find(pid, "label", linked_text);
  ASSERT_TRUE(linked) << desktop.describe(pid);
  EXPECT_TRUE(sb::until([&] { return desktop.find(pid, "label", hw::i18n::t("cloud_linked_ok"), 0s) == std::nullopt; },
                        30s))
      << "the message stayed open\n" << desktop.describe(pid);
  const fs::path shot = fs::path(testing::TempDir()) / ("cloud_tab_linked_" + backend_name({GetParam(), 0}) + ".png");
  EXPECT_TRUE(desktop.screenshot(shot));
  RecordProperty("screenshot", shot.string());

  // The service holds the link to this server, and the tray kept the reporter token it handed
  // back: the service takes the tray's reports with it.
  const Json status = sb::control(machine.control_port, Json{{"action", "status"}})["data"];
  EXPECT_TRUE(status.value("linked", false)) << hw::json::dump(status);
  EXPECT_EQ(hw::json::to_text(status["linked_base_url"]), origin) << hw::json::dump(status);
  const fs::path token_file = home / ".local/share" / "hourwarden" / "reporter_token";
  const std::string reporter = hw::test::read_text(token_file);
  ASSERT_FALSE(reporter.empty()) << token_file;

  // The owner finds the machine, with the status and the day its sync sent.
  ASSERT_TRUE(wait_until(
      [&] {
        const Json d = owner.json("devices/" + std::to_string(device))["device"];
        return d["status"].is_object() && !d["today"].is_null();
      },
      90s))
      << hw::json::dump(owner.json("devices/" + std::to_string(device))) << service->output();
  const Json devices = owner.json("devices")["devices"];
  ASSERT_EQ(devices.size(), 1u) << hw::json::dump(devices);
  EXPECT_EQ(devices[0].value("id", 0LL), device);
  EXPECT_EQ(hw::json::to_text(devices[0]["name"]), host_name());
  const Json dev = owner.json("devices/" + std::to_string(device))["device"];
  EXPECT_EQ(dev["status"].value("paused", true), false) << hw::json::dump(dev);
  EXPECT_TRUE(dev["status"].contains("control_salt")) << hw::json::dump(dev["status"]);
  EXPECT_GT(dev.value("last_seen_at", 0LL), 0) << hw::json::dump(dev);

  const std::string today = hw::json::to_text(dev["today"]["date"]);
  Json reported = sb::control(
      machine.control_port,
      Json{{"action", "report_app_usage"},
           {"payload",
            {{"reporter_token", reporter},
             {"date", today},
             {"rows", Json::array({Json{{"app", "Sketchbook"}, {"exe_path", "/opt/sk/sk"}, {"seconds", 600}}})}}}});
  EXPECT_TRUE(reported.value("ok", false)) << hw::json::dump(reported);
  EXPECT_TRUE(wait_until(
      [&] {
        return hw::json::dump(owner.json("devices/" + std::to_string(device) + "/apps?date=" + today))
                   .find("Sketchbook") != std::string::npos;
      },
      60s))
      << service->output();

  EXPECT_NE(tray.stop(SIGTERM), -1) << tray.output();
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->output();
}

INSTANTIATE_TEST_SUITE_P(Backends, CloudTab, testing::Values(Backend::sqlite, Backend::postgres), backend_name);

}  // namespace
}  // namespace hw::cloud_server::test
