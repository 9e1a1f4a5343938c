// The unlock and set_policy commands: every check in its order, what each writes and what it
// leaves alone.
#include "cloud/sync_fixture.h"

namespace hw::cloud {
namespace {

class SyncCommandTest : public SyncFixture {};

// --- unlock -----------------------------------------------------------------------------------

TEST_F(SyncCommandTest, UnlockPausesClearsThePasswordAndRefusesAReplay) {
  set_password("owner-pw");
  test::write_text(config_file(), "{\"mode\": \"fullscreen\", \"paused\": false}");
  auto sync = make();
  EXPECT_EQ(sync->_apply(device, unlock("u-1", true, true)), "ok");
  EXPECT_TRUE(config::read_raw(config_file())["paused"].get<bool>());
  EXPECT_EQ(config::read_raw(config_file())["mode"], "fullscreen");
  EXPECT_FALSE(fs::exists(crypto::secret_file()));
  auto events = sync->outbox().take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "paused");
  EXPECT_EQ(events[0].detail, (Json{{"by", "remote unlock"}}));
  EXPECT_EQ(log_count("Remote unlock applied: paused, password cleared"), 1);

  struct Case {
    Json command;
    const char* result;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {unlock("u-1", true, true), "rejected: replayed nonce", nullptr},
      {unlock("u-2", false, true), "ok", "Remote unlock applied: password already unset"},
      {unlock("u-3", false, false), "ok", "Remote unlock applied: nothing"},
  };
  for (const auto& c : cases) {
    log_->clear();
    EXPECT_EQ(sync->_apply(device, c.command), c.result) << c.command.dump();
    if (c.log_line) {
      EXPECT_EQ(log_count(c.log_line), 1) << c.command.dump();
    } else {
      EXPECT_EQ(log_->count_prefix("Remote unlock applied"), 0);
    }
  }
  EXPECT_EQ(sync->outbox().take_events().size(), 1u);  // no event but the first pause
}

TEST_F(SyncCommandTest, UnlockDisabledOnTheDeviceChangesNothing) {
  set_password("owner-pw");
  test::write_text(config_file(), "{\"paused\": false}");
  const std::string before = file_text(config_file());
  device["accept_remote_unlock"] = false;
  auto sync = make();
  EXPECT_EQ(sync->_apply(device, unlock("u-9", true, true)), "rejected: remote unlock disabled on this device");
  EXPECT_EQ(file_text(config_file()), before);
  EXPECT_TRUE(fs::exists(crypto::secret_file()));
  EXPECT_TRUE(sync->outbox().take_events().empty());
  // The nonce was not spent on the refusal: the same unlock is accepted once allowed.
  device["accept_remote_unlock"] = true;
  EXPECT_EQ(sync->_apply(device, unlock("u-9", false, false)), "ok");
}

// --- set_policy -------------------------------------------------------------------------------

TEST_F(SyncCommandTest, SignedPolicyReplacesProfilesAppendsPatternsAndKeepsTheRest) {
  set_password("owner-pw");
  const std::string original =
      "{\n  \"mode\": \"fullscreen\",\n  \"note\": \"caf\xc3\xa9 \xe2\x98\x95\",\n"
      "  \"weekday\": {\"DAILY_LIMIT_HOURS\": 9, \"BLOCK_START\": \"23:00\", \"BLOCK_END\": \"06:00\", \"X\": 1},\n"
      "  \"DNS_BLOCKLIST\": [\"old.example\", \"*.Ads.Example\"],\n  \"ENFORCEMENT_STARTED\": true,\n"
      "  \"nested\": {\"list\": [1, 2.5, null]}\n}\n";
  test::write_text(config_file(), original);
  const Json before = json::parse(original);

  const Json payload = {{"weekday", profile(2)},
                        {"weekend", profile(4, "22:30", "08:00")},
                        {"DNS_BLOCKLIST_ADD", {" New.Example.COM", "OLD.example", "*.Tracker.NET", "third.example.org"}},
                        {"ignored", "member"}};
  auto sync = make();
  EXPECT_EQ(sync->_apply(device, signed_policy("p-1", payload, now_unix() + 300)), "ok");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(log_count("Remote policy applied (signature verified)"), 1);

  const std::string text = file_text(config_file());
  const Json after = json::parse(text);
  EXPECT_EQ(keys_of(after), (std::vector<std::string>{"mode", "note", "weekday", "DNS_BLOCKLIST",
                                                      "ENFORCEMENT_STARTED", "nested", "weekend", "paused"}));
  EXPECT_EQ(after["weekday"], profile(2));  // replaced whole: the old "X" is gone
  EXPECT_EQ(after["weekend"], profile(4, "22:30", "08:00"));
  EXPECT_EQ(after["DNS_BLOCKLIST"],
            Json({"old.example", "*.Ads.Example", "new.example.com", "*.tracker.net", "third.example.org"}));
  EXPECT_EQ(after["paused"], false);
  for (const char* key : {"mode", "note", "ENFORCEMENT_STARTED", "nested"}) EXPECT_EQ(after[key], before[key]) << key;
  // Four-space layout, non-ASCII text as it is.
  EXPECT_NE(text.find("\n    \"note\": \"caf\xc3\xa9 \xe2\x98\x95\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"weekend\": {\n        \"DAILY_LIMIT_HOURS\": 4,"), std::string::npos) << text;
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::others_read, fs::perms::others_read);

  // The same signed command again: refused, and nothing is written.
  const std::string applied = file_text(config_file());
  EXPECT_EQ(sync->_apply(device, signed_policy("p-1", payload, now_unix() + 300)), "rejected: replayed nonce");
  EXPECT_EQ(file_text(config_file()), applied);
  EXPECT_EQ(reloads, 1);
}

TEST_F(SyncCommandTest, PolicyWithoutAdditionsLeavesTheBlocklistAndCreatesAMissingFile) {
  set_password("owner-pw");
  auto sync = make();
  const Json payload = {{"weekday", profile(3)}, {"weekend", profile(5)}, {"DNS_BLOCKLIST_ADD", nullptr}};
  EXPECT_EQ(sync->_apply(device, signed_policy("p-2", payload, now_unix())), "ok");  // expiring this second
  EXPECT_EQ(json::parse(file_text(config_file())),
            (Json{{"weekday", profile(3)}, {"weekend", profile(5)}, {"paused", false}}));
}

TEST_F(SyncCommandTest, PolicyChecksRefuseInOrder) {
  set_password("owner-pw");
  const std::string original = "{\"DNS_BLOCKLIST\": [\"a.example\"], \"paused\": true}";
  test::write_text(config_file(), original);
  const Json good = {{"weekday", profile(2)}, {"weekend", profile(2)}};
  Json over_caps = good;
  over_caps["weekend"]["DAILY_LIMIT_HOURS"] = 0;
  Json protected_add = good;
  protected_add["DNS_BLOCKLIST_ADD"] = {"ok.example", "ntp.org"};
  Json origin_add = good;
  origin_add["DNS_BLOCKLIST_ADD"] = {"cloud.example"};
  Json regex_add = good;
  regex_add["DNS_BLOCKLIST_ADD"] = {"re:.*"};
  const long long later = now_unix() + 600;

  struct Case {
    const char* what;
    Json command;
    std::string result;
    const char* log_line;  // exact line logged, or null for none
  };
  Json bad_mac = signed_policy("c-3", good, later);
  bad_mac["mac"] = std::string(64, '0');
  Json tampered = signed_policy("c-4", good, later);
  tampered["payload"]["weekday"]["DAILY_LIMIT_HOURS"] = 20;
  Json wrong_password = signed_policy("c-5", good, later, 1, "guess");
  Json malformed_expiry = signed_policy("c-6", good, later);
  malformed_expiry["expires_at"] = "soon";

  const std::vector<Case> cases = {
      {"expired a second ago", signed_policy("c-1", good, now_unix() - 1), "rejected: expired", nullptr},
      {"expired even with a wrong mac", [&] { Json c = bad_mac; c["expires_at"] = 5; return c; }(), "rejected: expired",
       nullptr},
      {"wrong mac", bad_mac, "rejected: bad signature", "Refusing a policy command with an invalid signature"},
      {"payload changed after signing", tampered, "rejected: bad signature",
       "Refusing a policy command with an invalid signature"},
      {"signed with another password", wrong_password, "rejected: bad signature",
       "Refusing a policy command with an invalid signature"},
      {"profile outside the caps", signed_policy("c-7", over_caps, later), "rejected: exceeds caps",
       "Refusing a signed policy that exceeds the built-in caps"},
      {"addition covering a time server", signed_policy("c-8", protected_add, later), "rejected: exceeds caps",
       "Refusing signed blocklist additions that exceed the built-in caps"},
      {"addition covering the cloud origin", signed_policy("c-9", origin_add, later), "rejected: exceeds caps",
       "Refusing signed blocklist additions that exceed the built-in caps"},
      {"expression from the network", signed_policy("c-10", regex_add, later), "rejected: exceeds caps",
       "Refusing signed blocklist additions that exceed the built-in caps"},
      {"malformed expiry", malformed_expiry, "error: ", "Command 1 failed: "},
  };
  auto sync = make();
  for (const auto& c : cases) {
    log_->clear();
    const std::string result = sync->_apply(device, c.command);
    EXPECT_TRUE(result.starts_with(c.result)) << c.what << ": " << result;
    if (c.log_line) {
      EXPECT_EQ(log_->count_prefix(c.log_line), 1) << c.what;
    } else {
      EXPECT_EQ(log_->count_prefix("Refusing"), 0) << c.what;
    }
    EXPECT_EQ(file_text(config_file()), original) << c.what;
  }
  EXPECT_EQ(reloads, 0);

  // A nonce spent on a command refused by the caps stays spent.
  Json fixed = good;
  EXPECT_EQ(sync->_apply(device, signed_policy("c-7", fixed, later)), "rejected: replayed nonce");
  // Without a password no policy verifies.
  fs::remove(crypto::secret_file());
  EXPECT_EQ(sync->_apply(device, bad_mac), "rejected: bad signature");
}

TEST_F(SyncCommandTest, AFailedPolicyWriteIsAnErrorResult) {
  set_password("owner-pw");
  test::write_text(config_file(), "[1, 2]");
  auto sync = make();
  const std::string result =
      sync->_apply(device, signed_policy("w-1", {{"weekday", profile(2)}, {"weekend", profile(2)}}, now_unix() + 60, "w"));
  EXPECT_EQ(result, "error: config.json does not hold a JSON object");
  EXPECT_EQ(log_count("Command w failed: config.json does not hold a JSON object"), 1);
  EXPECT_EQ(file_text(config_file()), "[1, 2]");
  EXPECT_EQ(reloads, 0);
}


TEST_F(SyncCommandTest, RemoteWritesOfConfigWaitForTheServiceWideLock) {
  set_password("owner-pw");
  const std::string original = "{\"paused\": false}";
  struct Case {
    const char* what;
    Json command;
  };
  const std::vector<Case> cases = {
      {"signed policy", signed_policy("l-1", {{"weekday", profile(2)}, {"weekend", profile(2)}}, now_unix() + 60)},
      {"unlock with pause", unlock("l-2", true, false)},
  };
  auto sync = make();
  for (const auto& c : cases) {
    test::write_text(config_file(), original);
    std::unique_lock<std::mutex> held(config::config_lock());
    auto applied = std::async(std::launch::async, [&] { return sync->_apply(device, c.command); });
    // While a control handler holds the lock, the command must not write.
    EXPECT_EQ(applied.wait_for(300ms), std::future_status::timeout) << c.what;
    EXPECT_EQ(file_text(config_file()), original) << c.what;
    held.unlock();
    EXPECT_EQ(applied.get(), "ok") << c.what;
    EXPECT_NE(file_text(config_file()), original) << c.what;
  }
}

}  // namespace
}  // namespace hw::cloud
