// Every read-modify-write of config.json inside the service holds one lock: concurrent saves and
// pauses must not lose each other's changes (each save keeps the keys the file already had).
#include <gtest/gtest.h>

#include <thread>

#include "crypto/password.h"
#include "control/request_handler.h"
#include "control_env.h"

namespace hw::control {
namespace {

class ConfigLockTest : public test::InstallTest {};

TEST_F(ConfigLockTest, ConcurrentSavesAndPausesLoseNothing) {
  crypto::save_secret(crypto::hash_password("pw"));
  RequestHandler handler({}, {});
  const Json profile = {{"DAILY_LIMIT_HOURS", 9}, {"POMODORO_START", 55}, {"BLOCK_START", "20:00"}, {"BLOCK_END", "07:00"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Json cfg = {{"weekday", profile}, {"weekend", profile}};
        cfg["KEY_" + std::to_string(t) + "_" + std::to_string(i)] = i;
        Json r = handler.handle_request({{"action", "save_config"}, {"password", "pw"}, {"payload", {{"config", cfg}}}});
        EXPECT_EQ(r, (Json{{"ok", true}}));
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(handler.handle_request({{"action", i % 2 ? "resume" : "pause"}, {"password", "pw"}}), (Json{{"ok", true}}));
  });
  for (auto& t : threads) t.join();
  Json saved = Json::parse(test::read_text(dir() / "config.json"));
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(saved.contains("KEY_" + std::to_string(t) + "_" + std::to_string(i))) << t << "/" << i;
  EXPECT_EQ(saved["paused"], false);  // the last toggle was a resume
}

}  // namespace
}  // namespace hw::control
