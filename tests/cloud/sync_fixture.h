#pragma once
// The sync tests' shared fixture: a temporary install, a clock that stands still, and a scripted
// transport that records each request body and answers as the test queued it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "cloud/device.h"
#include "cloud/http.h"
#include "cloud/signing.h"
#include "cloud/sync.h"
#include "control/control_env.h"
#include "crypto/password.h"
#include "foundation/config_lock.h"
#include "history/dns_stats_db.h"
#include "history/usage_db.h"
#include "support/fake_clock.h"
#include "support/fake_cloud.h"

namespace hw::cloud {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SyncFixture : public test::InstallTest {
 protected:
  // What the transport is asked to do for one request.
  using Step = std::function<Json()>;

  test::FakeClock clock{test::local_time(2024, 3, 10, 12, 0, 0)};
  std::vector<Json> bodies;
  std::vector<std::string> urls;
  std::vector<std::optional<std::string>> tokens;
  std::deque<Step> steps;  // empty: the cloud accepts with no commands
  std::vector<int> waits;
  Json status = {{"paused", false},
                 {"ntp_state", "synced"},
                 {"agent_version", "1.4.1"},
                 {"policy", {{"mode", "normal"}, {"DNS_BLOCKLIST", Json::array()}}}};
  Json device = {{"token", "tok-1"}, {"base_url", "https://cloud.example"}, {"device_id", 7}, {"name", "pc"}};
  int reloads = 0;

  CloudSyncOptions options(Waiter waiter = nullptr) {
    CloudSyncOptions o;
    o.clock = &clock;
    o.time_zone = [] { return std::string("Europe/Berlin"); };
    o.transport = [this](const std::string& base, const std::string& path, const Json& payload,
                         const std::optional<std::string>& token) {
      bodies.push_back(payload);
      urls.push_back(base + path);
      tokens.push_back(token);
      if (steps.empty()) return Json::object();
      Step step = std::move(steps.front());
      steps.pop_front();
      return step();
    };
    o.waiter = std::move(waiter);
    return o;
  }

  std::unique_ptr<CloudSync> make(UsageSource usage = nullptr, AppSource apps = nullptr, DomainSource domains = nullptr,
                                  Waiter waiter = nullptr) {
    return std::make_unique<CloudSync>([this] { return status; }, [this] { ++reloads; }, std::move(usage),
                                       std::move(apps), std::move(domains), options(std::move(waiter)));
  }

  // A waiter that records each wait and stops the loop after `n` of them.
  Waiter stop_after(int n, std::unique_ptr<CloudSync>& sync) {
    return [this, n, &sync](std::chrono::seconds d) {
      waits.push_back(static_cast<int>(d.count()));
      if (static_cast<int>(waits.size()) >= n) sync->stop();
    };
  }

  long long now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }

  void set_password(const std::string& pw) { crypto::save_secret(crypto::hash_password(pw)); }

  Json signed_policy(const std::string& nonce, const Json& payload, long long expires_at, const Json& id = 1,
                     const std::string& password = "owner-pw") {
    Json params = signing_parameters();
    return test::sign_set_policy(password, params["control_salt"].get<std::string>(),
                                 params["control_iterations"].get<int>(), 7, nonce, expires_at, payload, id);
  }

  static Json profile(int hours, const char* start = "21:00", const char* end = "07:00") {
    return {{"DAILY_LIMIT_HOURS", hours}, {"POMODORO_START", 0}, {"BLOCK_START", start}, {"BLOCK_END", end}};
  }

  static Json reply_with(std::vector<Json> commands) { return {{"commands", Json(std::move(commands))}}; }

  fs::path config_file() const { return dir() / "config.json"; }
  std::string file_text(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> event_kinds(CloudSync& sync) {
    std::vector<std::string> out;
    for (const auto& e : sync.outbox().take_events(100000)) out.push_back(e.kind);
    return out;
  }
};

inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

inline Json unlock(const std::string& nonce, bool pause, bool clear, Json id = 1) {
  return {{"id", id}, {"action", "unlock"}, {"nonce", nonce}, {"expires_at", 9999999999LL},
          {"payload", {{"pause", pause}, {"clear_password", clear}}}};
}

}  // namespace hw::cloud
