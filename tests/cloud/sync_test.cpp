// The sync thread's exchange and loop, against a scripted transport (the loop's waits and the
// cloud's answers under the test's control) and, for the wire, the fake cloud service over HTTP.
#include "cloud/sync_fixture.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace hw::cloud {
namespace {

class SyncTest : public SyncFixture {};

TEST_F(SyncTest, RequestBodyCarriesEveryMemberInOrder) {
  set_password("owner-pw");
  history::UsageDB usage(dir() / "usage_history.db", &clock);
  for (int day = 1; day <= 9; ++day) {
    usage.record(fmt::format("2024-03-{:02d}", day), day * 100, day == 9 ? std::optional<long long>() : 7200,
                 day == 9 ? std::optional<std::string>() : "weekday");
  }
  history::DnsStatsDB dns(dir() / "dns_stats.db", &clock);
  dns.bump("2024-03-10", {{{"example.com", false}, 5}, {{"ads.net", true}, 9}, {{"example.com", true}, 1}});
  dns.bump("2024-03-09", {{{"yesterday.org", false}, 50}});
  auto sync = make(&usage, nullptr, &dns);
  sync->outbox().replace_app_day("2024-03-10", Json::array({{{"app", "firefox"}, {"exe_path", "/usr/bin/firefox"},
                                                             {"seconds", 120}, {"title", "never sent"}}}));
  sync->enqueue("limit_reached");
  clock.sleep(1s);
  sync->enqueue("paused", {{"by", "tray"}});

  sync->sync_once(device);
  ASSERT_EQ(bodies.size(), 1u);
  const Json& body = bodies[0];
  EXPECT_EQ(urls[0], "https://cloud.example/api/v1/sync");
  EXPECT_EQ(tokens[0], std::optional<std::string>("tok-1"));
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"status", "usage_days", "app_days", "domain_days", "events", "acks"}));

  EXPECT_EQ(keys_of(body["status"]), (std::vector<std::string>{"paused", "ntp_state", "agent_version", "policy",
                                                               "control_salt", "control_iterations"}));
  EXPECT_EQ(body["status"]["control_salt"], crypto::load_secret()->at("salt"));
  EXPECT_EQ(body["status"]["control_iterations"], test::TEST_PBKDF2_ITERATIONS);

  // The seven newest days, newest first.
  ASSERT_EQ(body["usage_days"].size(), 7u);
  EXPECT_EQ(body["usage_days"][0], (Json{{"date", "2024-03-09"}, {"time_zone", "Europe/Berlin"}, {"used_seconds", 900},
                                         {"limit_seconds", nullptr}, {"profile", nullptr}, {"clock_verified", true}}));
  EXPECT_EQ(body["usage_days"][6]["date"], "2024-03-03");
  EXPECT_EQ(body["usage_days"][6]["limit_seconds"], 7200);
  EXPECT_EQ(body["usage_days"][6]["profile"], "weekday");

  EXPECT_EQ(body["app_days"], Json::array({{{"date", "2024-03-10"}, {"app", "firefox"},
                                            {"exe_path", "/usr/bin/firefox"}, {"seconds", 120}}}));
  EXPECT_EQ(body["domain_days"],
            Json::array({{{"date", "2024-03-10"}, {"domain", "ads.net"}, {"queries", 9}, {"blocked", 9}},
                         {{"date", "2024-03-10"}, {"domain", "example.com"}, {"queries", 6}, {"blocked", 1}}}));

  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(keys_of(body["events"][0]), (std::vector<std::string>{"client_event_id", "kind", "occurred_at", "detail"}));
  EXPECT_EQ(body["events"][0]["kind"], "limit_reached");
  EXPECT_EQ(body["events"][0]["detail"], Json::object());
  EXPECT_EQ(body["events"][1]["detail"], (Json{{"by", "tray"}}));
  EXPECT_EQ(body["acks"], Json::array());

  // Accepted: the sent events are gone.
  EXPECT_TRUE(sync->outbox().take_events().empty());
}

TEST_F(SyncTest, WithoutStoresTheHistoryListsAreEmptyAndAnUnsyncedClockIsReported) {
  status["ntp_state"] = "unknown";
  auto sync = make();
  sync->sync_once(device);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["usage_days"], Json::array());
  EXPECT_EQ(bodies[0]["app_days"], Json::array());
  EXPECT_EQ(bodies[0]["domain_days"], Json::array());
  // No password: no signing parameters.
  EXPECT_EQ(keys_of(bodies[0]["status"]), (std::vector<std::string>{"paused", "ntp_state", "agent_version", "policy"}));

  history::UsageDB usage(dir() / "usage_history.db", &clock);
  usage.record("2024-03-10", 60, 3600, "weekend");
  auto with_usage = make(&usage);
  with_usage->sync_once(device);
  EXPECT_EQ(bodies[1]["usage_days"][0]["clock_verified"], false);
}

TEST_F(SyncTest, AGivenPerApplicationStoreReportsTodayInsteadOfTheOutbox) {
  std::vector<std::string> asked;
  AppSource apps = std::function<std::vector<AppDayRow>(const std::string&)>([&](const std::string& date) {
    asked.push_back(date);
    std::vector<AppDayRow> rows;
    for (int i = 0; i < 501; ++i) rows.push_back({"", "app" + std::to_string(i), i == 0 ? "/bin/app0" : "", 10 + i});
    return rows;
  });
  auto sync = make(nullptr, apps, nullptr);
  sync->outbox().replace_app_day("2024-03-10", Json::array({{{"app", "from-outbox"}, {"seconds", 5}}}));
  sync->sync_once(device);
  EXPECT_EQ(asked, (std::vector<std::string>{"2024-03-10"}));
  const Json& days = bodies[0]["app_days"];
  ASSERT_EQ(days.size(), 500u);
  EXPECT_EQ(days[0], (Json{{"date", "2024-03-10"}, {"app", "app0"}, {"exe_path", "/bin/app0"}, {"seconds", 10}}));
  EXPECT_EQ(days[1]["exe_path"], "");
  EXPECT_EQ(days[499]["app"], "app499");
}

TEST_F(SyncTest, AFailingDomainStoreIsLoggedAndSendsNoDomains) {
  DomainSource failing = std::function<std::vector<history::DomainRow>(const std::string&, long long)>(
      [](const std::string&, long long) -> std::vector<history::DomainRow> {
        throw std::runtime_error("database disk image is malformed");
      });
  auto sync = make(nullptr, nullptr, failing);
  sync->enqueue("limit_reached");
  sync->sync_once(device);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["domain_days"], Json::array());
  EXPECT_EQ(bodies[0]["events"].size(), 1u);  // the exchange itself went on
  EXPECT_EQ(log_count("Failed to read domain counts for sync: database disk image is malformed"), 1);
}

TEST_F(SyncTest, CommandsAreAcknowledgedInOrderInTheNextRequest) {
  device["accept_remote_unlock"] = false;
  auto sync = make();
  steps.push_back([] {
    return reply_with({{{"id", "c-1"}, {"action", "reboot"}},
                       {{"id", 2}, {"action", "unlock"}, {"nonce", "n-1"}, {"expires_at", 9999999999LL},
                        {"payload", {{"pause", true}, {"clear_password", true}}}}});
  });
  set_password("owner-pw");
  sync->sync_once(device);
  const Json expected = Json::array({{{"id", "c-1"}, {"result", "rejected: unknown action"}},
                                     {{"id", 2}, {"result", "rejected: remote unlock disabled on this device"}}});
  EXPECT_EQ(Json(sync->pending_acks()), expected);
  EXPECT_EQ(log_count("Refusing unknown command action: reboot"), 1);

  // The refused unlock changed nothing.
  EXPECT_TRUE(fs::exists(crypto::secret_file()));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(sync->outbox().take_events().empty());

  // A failed exchange keeps them pending; the next accepted one carries them and empties the list.
  steps.push_back([]() -> Json { throw CloudError("HTTP 502: bad_gateway", 502, "bad_gateway"); });
  EXPECT_THROW(sync->sync_once(device), CloudError);
  EXPECT_EQ(bodies[1]["acks"], expected);
  sync->sync_once(device);
  EXPECT_EQ(bodies[2]["acks"], expected);
  EXPECT_TRUE(sync->pending_acks().empty());
  sync->sync_once(device);
  EXPECT_EQ(bodies[3]["acks"], Json::array());
}

TEST_F(SyncTest, NotLinkedSendsNothingAndEventsWaitForTheLink) {
  std::unique_ptr<CloudSync> sync;
  sync = make(nullptr, nullptr, nullptr, stop_after(3, sync));
  for (int i = 0; i < 250; ++i) {
    sync->enqueue("limit_reached");
    clock.sleep(1s);
  }
  sync->_run();
  EXPECT_TRUE(bodies.empty());
  EXPECT_EQ(waits, (std::vector<int>{60, 60, 60}));

  save_device(device);
  waits.clear();
  std::unique_ptr<CloudSync> linked;
  linked = make(nullptr, nullptr, nullptr, stop_after(2, linked));
  linked->_run();
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_EQ(bodies[0]["events"].size(), 200u);
  ASSERT_EQ(bodies[1]["events"].size(), 50u);
  // Oldest first across both exchanges.
  std::vector<std::string> times;
  for (const auto& b : bodies)
    for (const auto& e : b["events"]) times.push_back(e["occurred_at"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(std::set<std::string>(times.begin(), times.end()).size(), 250u);
}

TEST_F(SyncTest, FailuresBackOffUpToHalfAnHourAndASuccessResets) {
  save_device(device);
  auto cloud_down = []() -> Json { throw CloudError("HTTP 503: unavailable", 503, "unavailable"); };
  for (int i = 0; i < 7; ++i) steps.push_back(cloud_down);
  steps.push_back([] { return Json::object(); });
  steps.push_back([]() -> Json { throw std::runtime_error("the cloud service's reply is not JSON: <html>"); });
  steps.push_back([]() -> Json { throw CloudError("network error: Connection refused"); });
  std::unique_ptr<CloudSync> sync;
  sync = make(nullptr, nullptr, nullptr, stop_after(10, sync));
  sync->enqueue("night_block");
  sync->_run();
  EXPECT_EQ(waits, (std::vector<int>{60, 120, 240, 480, 960, 1800, 1800, 60, 60, 120}));
  EXPECT_EQ(log_count("Cloud sync failed (HTTP 503: unavailable); retrying in 60s"), 1);
  EXPECT_EQ(log_count("Cloud sync failed (HTTP 503: unavailable); retrying in 1800s"), 2);
  EXPECT_EQ(log_count("Cloud sync error (the cloud service's reply is not JSON: <html>); retrying in 60s"), 1);
  EXPECT_EQ(log_count("Cloud sync failed (network error: Connection refused); retrying in 120s"), 1);
  // The failed exchanges all carried the one event; the success dropped it.
  EXPECT_EQ(bodies[0]["events"].size(), 1u);
  EXPECT_EQ(bodies[7]["events"].size(), 1u);
  EXPECT_EQ(bodies[8]["events"].size(), 0u);
  EXPECT_TRUE(fs::exists(device_file_path()));
}

TEST_F(SyncTest, ARecordWithoutAnOriginSendsNothingUntilOneIsConfigured) {
  // There is no built-in server: a record that names none (and no HOURWARDEN_CLOUD_BASE_URL) is
  // never sent anywhere. The loop backs off as for any failure, keeps the link and the events.
  ASSERT_TRUE(config::constants().CLOUD_BASE_URL.empty());
  const std::pair<const char*, Json> cases[] = {{"absent", Json()}, {"empty", ""}, {"null", nullptr}};
  for (const auto& [name, base] : cases) {
    SCOPED_TRACE(name);
    Json rec = device;
    if (std::string(name) == "absent") rec.erase("base_url");
    else rec["base_url"] = base;
    save_device(rec);
    waits.clear();
    const long before = log_count("Cloud sync failed (no Hourwarden Cloud server address is set); retrying in 60s");
    std::unique_ptr<CloudSync> sync;
    sync = make(nullptr, nullptr, nullptr, stop_after(2, sync));
    sync->enqueue("limit_reached");
    sync->_run();
    EXPECT_TRUE(bodies.empty());
    EXPECT_EQ(waits, (std::vector<int>{60, 120}));
    EXPECT_EQ(log_count("Cloud sync failed (no Hourwarden Cloud server address is set); retrying in 60s"), before + 1);
    EXPECT_TRUE(fs::exists(device_file_path())) << "a missing origin is no revocation";
    EXPECT_EQ(event_kinds(*sync), std::vector<std::string>{"limit_reached"});
  }

  // Once the environment names a server, the same record syncs there.
  {
    test::ScopedEnv env("HOURWARDEN_CLOUD_BASE_URL", "https://cloud.example.org");
    config::init_constants();
    std::unique_ptr<CloudSync> sync;
    sync = make(nullptr, nullptr, nullptr, stop_after(1, sync));
    sync->enqueue("limit_reached");
    sync->_run();
  }
  config::init_constants();
  ASSERT_EQ(urls, std::vector<std::string>{"https://cloud.example.org/api/v1/sync"});
  EXPECT_EQ(bodies[0]["events"].size(), 1u);
}

TEST_F(SyncTest, RevokedLinkDeletesTheDeviceAtOnceWithoutBackOff) {
  save_device(device);
  steps.push_back([]() -> Json { throw CloudError("HTTP 503: unavailable", 503, "unavailable"); });
  steps.push_back([]() -> Json { throw CloudError("HTTP 401: invalid_token", 401, "invalid_token"); });
  std::unique_ptr<CloudSync> sync;
  sync = make(nullptr, nullptr, nullptr, stop_after(3, sync));
  sync->enqueue("paused");
  sync->_run();
  EXPECT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(fs::exists(device_file_path()));
  // One back-off for the 503; after the 401 the unlinked machine just idles, never 120 s.
  EXPECT_EQ(waits, (std::vector<int>{60, 60, 60}));
  EXPECT_EQ(log_count("Cloud link revoked by the server; clearing the device token"), 1);
  EXPECT_EQ(log_->count_prefix("Cloud sync failed"), 1);  // the 503 only
  EXPECT_EQ(event_kinds(*sync), (std::vector<std::string>{"paused"}));
}

TEST_F(SyncTest, StopEndsAHalfHourBackOffPromptly) {
  save_device(device);
  std::promise<void> long_wait;
  std::atomic<bool> signalled{false};
  std::unique_ptr<CloudSync> sync;
  CloudSyncOptions o = options();
  o.transport = [](const std::string&, const std::string&, const Json&, const std::optional<std::string>&) -> Json {
    throw CloudError("HTTP 500: oops", 500);
  };
  o.waiter = [&](std::chrono::seconds d) {
    if (d < std::chrono::seconds(BACKOFF_MAX_SEC)) return;  // the short steps pass at once
    if (!signalled.exchange(true)) long_wait.set_value();
    sync->_wait(d);
  };
  sync = std::make_unique<CloudSync>([this] { return status; }, nullptr, nullptr, nullptr, nullptr, o);
  sync->start();
  EXPECT_EQ(log_count("Cloud sync thread started"), 1);
  ASSERT_EQ(long_wait.get_future().wait_for(30s), std::future_status::ready);

  // The thread carries its name.
  bool named = false;
#ifdef _WIN32
  // The description of one of this process's threads (SetThreadDescription's counterpart).
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  ASSERT_NE(get, nullptr) << "this system has no thread descriptions";
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID);
    if (!thread) continue;
    PWSTR text = nullptr;
    if (SUCCEEDED(get(thread, &text)) && text) {
      if (std::wstring(text) == L"cloud-sync") named = true;
      ::LocalFree(text);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snap);
#else
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (file_text(task.path() / "comm") == "cloud-sync\n") named = true;
  }
#endif
  EXPECT_TRUE(named);

  auto stopped = std::async(std::launch::async, [&] { sync->stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "stop() waited for the back-off";
  stopped.wait();
  sync.reset();
}

// --- over HTTP --------------------------------------------------------------------------------

class SyncOverHttpTest : public SyncFixture {
 protected:
  test::FakeCloud cloud;
  // The real HTTP client, the test's clock.
  std::unique_ptr<CloudSync> make_http(Waiter waiter = nullptr) {
    CloudSyncOptions o;
    o.clock = &clock;
    o.time_zone = [] { return std::string("Europe/Berlin"); };
    o.waiter = std::move(waiter);
    return std::make_unique<CloudSync>([this] { return status; }, [this] { ++reloads; }, nullptr, nullptr, nullptr, o);
  }
};

TEST_F(SyncOverHttpTest, EventsPolicyAndAcknowledgementTravelOverTheWire) {
  set_password("owner-pw");
  cloud.accept_token("tok-http");
  const Json dev = {{"token", "tok-http"}, {"base_url", cloud.base_url()}, {"device_id", 7}};
  auto sync = make_http();
  sync->enqueue("limit_reached");

  // A 2xx page that is not JSON fails the exchange before anything is dropped.
  cloud.queue_html(200, "<html>down for maintenance</html>");
  EXPECT_THROW(sync->sync_once(dev), std::runtime_error);

  const Json payload = {{"weekday", profile(2)}, {"weekend", profile(3)}, {"DNS_BLOCKLIST_ADD", {"Ads.Example.NET"}}};
  cloud.queue_sync_reply(reply_with({signed_policy("h-1", payload, now_unix() + 120, "cmd-1"),
                                     signed_policy("h-1", payload, now_unix() + 120, "cmd-2")}));
  sync->sync_once(dev);
  sync->sync_once(dev);

  const auto syncs = cloud.syncs();
  ASSERT_EQ(syncs.size(), 3u);
  for (const auto& r : syncs) EXPECT_TRUE(r.authorized);
  EXPECT_EQ(syncs[0].json["events"], syncs[1].json["events"]);
  ASSERT_EQ(syncs[1].json["events"].size(), 1u);
  EXPECT_EQ(syncs[1].json["events"][0]["kind"], "limit_reached");
  EXPECT_EQ(syncs[2].json["events"], Json::array());
  EXPECT_EQ(syncs[2].json["acks"], Json::array({{{"id", "cmd-1"}, {"result", "ok"}},
                                                {{"id", "cmd-2"}, {"result", "rejected: replayed nonce"}}}));
  EXPECT_EQ(config::read_raw(config_file())["DNS_BLOCKLIST"], Json({"ads.example.net"}));
  EXPECT_EQ(reloads, 1);
}

TEST_F(SyncOverHttpTest, ARefusedTokenUnlinksTheMachine) {
  cloud.accept_token("the-real-token");
  save_device({{"token", "a-revoked-token"}, {"base_url", cloud.base_url()}, {"device_id", 7}});
  std::unique_ptr<CloudSync> sync;
  sync = make_http(stop_after(1, sync));
  sync->_run();
  EXPECT_EQ(cloud.syncs().size(), 1u);
  EXPECT_FALSE(fs::exists(device_file_path()));
  EXPECT_EQ(waits, (std::vector<int>{60}));
  EXPECT_EQ(log_count("Cloud link revoked by the server; clearing the device token"), 1);
}

}  // namespace
}  // namespace hw::cloud
