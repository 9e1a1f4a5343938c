// `hourwarden gui` from a temporary installation on the test's X server under a real window
// manager: its own window in front, it records its own seconds in the user's app_usage.db, and
// reports them to the control server standing in for the service, which queues them for the cloud.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/outbox.h"
#include "control/client.h"
#include "control/control_env.h"
#include "control/server.h"
#include "foundation/clock.h"
#include "foundation/paths.h"
#include "gui_support.h"
#include "history/app_usage_db.h"
#include "sampler_window_manager.h"
#include "support/install_fixture.h"
#include "support/temp_dir.h"

namespace hw::sampler {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;

// The recording fake runs the real tool afterwards: the tray's calls are on the record.
std::string pass_through(const std::string& tool) {
  return "#!/bin/sh\nexec " + test::tool_output({"sh", "-c", "command -v " + tool}) + " \"$@\"\n";
}

TEST(TraySampling, TheTrayRecordsItsFocusedWindowAndTheServiceQueuesTheReport) {
  if (!test::WindowManager::available() || test::tool_output({"sh", "-c", "command -v xprintidle"}).empty())
    GTEST_SKIP() << "needs X11, openbox, xprop and xprintidle";
  test::use_test_constants();
  test::WindowManager wm;
  ASSERT_TRUE(wm.running());
  test::Installation inst;
  paths::set_base_dir_for_tests(inst.dir());
  inst.fake_script("xprop", pass_through("xprop"));
  inst.fake_script("xprintidle", pass_through("xprintidle"));

  control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  control::ControlServer server([] {}, [](const std::string&) {}, o);
  server.start();
  ASSERT_TRUE(server.running());
  ASSERT_EQ(control::send_command("set_password", "", Json{{"new_password", "pw"}}, 15.0, server.port()),
            (Json{{"ok", true}}));
  ASSERT_EQ(control::send_command("start_enforcement", "pw", std::nullopt, 15.0, server.port()), (Json{{"ok", true}}));

  // Linked: the service's record and the tray's copy hold the same reporter token.
  test::write_text(inst.dir() / "device.json", Json{{"reporter_token", "5a5a5a5a"}}.dump());
  const fs::path user_dir = inst.data_home() / "hourwarden";
  fs::create_directories(user_dir);
  test::write_text(user_dir / "reporter_token", "5a5a5a5a\n");
  ::chmod((user_dir / "reporter_token").c_str(), 0600);

  QProcess tray;
  QProcessEnvironment env;
  for (const auto& [k, v] : inst.base_env()) env.insert(QString::fromStdString(k), QString::fromStdString(v));
  env.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
  env.insert("HOURWARDEN_CONTROL_PORT", QString::number(server.port()));
  env.insert("LANG", "en_US.UTF-8");
  tray.setProcessEnvironment(env);
  tray.setProgram(QString::fromStdString(inst.exe().string()));
  tray.setArguments({"gui"});
  tray.start();
  ASSERT_TRUE(tray.waitForStarted(10000));

  // Its window comes up in front; within 15 s its own seconds are in the store.
  const std::string today = local_date(system_clock().now());
  history::AppUsageDB store(user_dir / "app_usage.db");
  auto own_row = [&]() -> std::optional<history::AppRow> {
    if (!fs::exists(user_dir / "app_usage.db")) return std::nullopt;
    for (const history::AppRow& r : store.fetch_apps(today))
      if (r.app == "hourwarden") return r;
    return std::nullopt;
  };
  const bool recorded = test::wait_until([&] { return own_row().has_value(); }, 15000);
  std::string out = tray.readAllStandardOutput().toStdString();
  ASSERT_TRUE(recorded) << out;
  EXPECT_EQ(own_row()->exe_path, fs::canonical(inst.exe()).string());
  EXPECT_GE(own_row()->seconds, 5);
  EXPECT_LE(own_row()->seconds, 15);

  // The same tick reported it: the service's outbox holds the row for the cloud.
  std::vector<cloud::AppDayRow> queued;
  EXPECT_TRUE(test::wait_until([&] {
    queued = cloud::Outbox().take_app_days();
    return !queued.empty();
  }, 10000));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].date, today);
  EXPECT_EQ(queued[0].app, "hourwarden");
  EXPECT_GE(queued[0].seconds, 5);

  // It asked the X server itself: neither xprop nor xprintidle was started, not once.
  for (const std::string& call : inst.calls()) {
    EXPECT_NE(call.rfind("xprop", 0), 0u) << call;
    EXPECT_NE(call.rfind("xprintidle", 0), 0u) << call;
  }

  tray.kill();  // the tray this test started, by its PID
  tray.waitForFinished(10000);
}

}  // namespace
}  // namespace hw::sampler
