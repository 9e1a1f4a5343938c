// The device API's handlers as the machine's client reads them (status and error code exactly),
// on both storage backends.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "backends.h"
#include "cloud_server/device_api.h"
#include "cloud_server/storage/secrets.h"
#include "cloud_server/storage/views.h"

namespace hw::cloud_server::test {
namespace {

constexpr std::int64_t T0 = 1'800'000'000;
const std::string PUBLIC_URL = "https://hw.example/hw";
const std::string ADDRESS = "198.51.100.7";

std::string code_of(const Reply& r) {
  if (!r.body.is_object() || !r.body.contains("error")) return "";
  return r.body["error"].value("code", "");
}

Json profile(int hours) { return {{"DAILY_LIMIT_HOURS", hours}, {"BLOCK_START", "22:00"}, {"BLOCK_END", "06:00"}}; }

class DeviceApiTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    HW_REQUIRE_BACKEND(*db_);
    auto driver = std::make_unique<OutageDriver>(db_->driver());
    breakable_ = driver.get();
    st_ = std::make_unique<Storage>(std::move(driver));
    settings_.public_url = PUBLIC_URL;
    settings_.log = [this](std::string_view line) { log_.emplace_back(line); };
    owner_ = *st_->create_owner("owner@example.org", "hash", T0);
  }

  Json start_body(const std::string& name = "laptop") {
    return {{"name", name}, {"platform", "linux"}, {"agent_version", "1.4.1"}};
  }

  // Starts a pairing and returns {device_code, user_code as shown}.
  std::pair<std::string, std::string> start(std::int64_t now = T0, const std::string& address = ADDRESS) {
    Reply r = pairings_start(*st_, start_body(), address, now, settings_);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return {r.body.value("device_code", ""), r.body.value("user_code", "")};
  }

  std::int64_t approve(const std::string& shown_code, std::int64_t now = T0 + 10) {
    auto p = st_->find_pairing_by_user_code(*normalize_user_code(shown_code), now);
    auto a = st_->approve_pairing(p->id, owner_.id, std::nullopt, now);
    EXPECT_EQ(a.outcome, Outcome::ok);
    return a.device->id;
  }

  // A linked machine: {token, device id}.
  std::pair<std::string, std::int64_t> link() {
    auto [device_code, user_code] = start();
    const std::int64_t id = approve(user_code);
    Reply r = pairings_token(*st_, {{"device_code", device_code}}, T0 + 15, settings_);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return {r.body.value("token", ""), id};
  }

  std::unique_ptr<TestDatabase> db_;
  OutageDriver* breakable_ = nullptr;
  std::unique_ptr<Storage> st_;
  DeviceApiSettings settings_;
  std::vector<std::string> log_;
  Owner owner_;
};

TEST_P(DeviceApiTest, PairingStartAnswersWhatTheClientReadsAndStoresOnlyHashes) {
  Reply r = pairings_start(*st_, start_body(), ADDRESS, T0, settings_);
  ASSERT_EQ(r.status, 200);
  const std::string device_code = r.body["device_code"];
  const std::string user_code = r.body["user_code"];
  EXPECT_TRUE(std::regex_match(device_code, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(user_code, std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")));
  EXPECT_EQ(r.body["verification_uri"], PUBLIC_URL + "/pair");
  EXPECT_EQ(r.body["verification_uri_complete"], PUBLIC_URL + "/pair?code=" + user_code);
  EXPECT_EQ(r.body["expires_in"], 900);
  EXPECT_EQ(r.body["interval"], 5);
  EXPECT_FALSE(st_->find_pairing_by_device_code(device_code, T0).has_value());  // never in clear
  auto p = st_->find_pairing_by_device_code(sha256_hex(device_code), T0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->expires_at, T0 + 900);
  EXPECT_EQ(p->address, ADDRESS);
  EXPECT_EQ(pairing_view(*p)["user_code"], user_code);
  // Two pairings never share a device code or a user code.
  auto [other_code, other_user] = start();
  EXPECT_NE(other_code, device_code);
  EXPECT_NE(other_user, user_code);
}

TEST_P(DeviceApiTest, PairingStartChecksItsBody) {
  struct Case {
    const char* what;
    Json body;
    int status;
  };
  const std::vector<Case> cases = {
      {"not an object", Json::array({"laptop"}), 400},
      {"no name", {{"platform", "linux"}, {"agent_version", "1"}}, 400},
      {"name a number", {{"name", 5}, {"platform", "linux"}}, 400},
      {"no platform", {{"name", "pc"}, {"agent_version", "1"}}, 400},
      {"agent_version a number", {{"name", "pc"}, {"platform", "linux"}, {"agent_version", 1}}, 400},
      {"agent_version null", {{"name", "pc"}, {"platform", "linux"}, {"agent_version", nullptr}}, 200},
      {"agent_version absent", {{"name", "pc"}, {"platform", "windows"}}, 200},
  };
  for (const Case& c : cases) {
    Reply r = pairings_start(*st_, c.body, ADDRESS, T0, settings_);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 400) EXPECT_EQ(code_of(r), "bad_request") << c.what;
  }
}

TEST_P(DeviceApiTest, LongNamesAreCutToAHundredCharacters) {
  std::string name;
  for (int i = 0; i < 150; ++i) name += "é";
  Reply r = pairings_start(*st_, start_body(name), ADDRESS, T0, settings_);
  ASSERT_EQ(r.status, 200);
  auto p = st_->find_pairing_by_device_code(sha256_hex(r.body["device_code"].get<std::string>()), T0);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "é";
  EXPECT_EQ(p->name, expected);
}

TEST_P(DeviceApiTest, PendingPairingsAreCappedPerAddress) {
  for (int i = 0; i < MAX_PENDING_PAIRINGS_PER_ADDRESS; ++i) start(T0 + i);
  Reply r = pairings_start(*st_, start_body(), ADDRESS, T0 + 10, settings_);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(code_of(r), "rate_limited");
  ASSERT_TRUE(r.retry_after.has_value());
  EXPECT_GT(*r.retry_after, 0);
  EXPECT_EQ(pairings_start(*st_, start_body(), "198.51.100.8", T0 + 10, settings_).status, 200);
  // Once the first ones expire, the address may ask again.
  EXPECT_EQ(pairings_start(*st_, start_body(), ADDRESS, T0 + 900, settings_).status, 200);
}

// Every answer of the token poll, as the tray reads it: authorization_pending keeps it polling,
// the other codes end it.
TEST_P(DeviceApiTest, TokenPollAnswersEveryStateOfAPairing) {
  struct Case {
    const char* what;
    std::function<Json()> body;  // prepares the pairing, returns the poll's body
    std::int64_t at;
    int status;
    const char* code;  // "" for a 200
  };
  const std::vector<Case> cases = {
      {"unknown device code", [&] { return Json{{"device_code", random_hex(32)}}; }, T0, 400, "invalid_grant"},
      {"no device_code member", [&] { return Json{{"code", "x"}}; }, T0, 400, "bad_request"},
      {"device_code not text", [&] { return Json{{"device_code", 5}}; }, T0, 400, "bad_request"},
      {"pending", [&] { return Json{{"device_code", start().first}}; }, T0 + 5, 400, "authorization_pending"},
      {"approved",
       [&] {
         auto [code, user] = start();
         approve(user);
         return Json{{"device_code", code}};
       },
       T0 + 15, 200, ""},
      {"collected already",
       [&] {
         auto [code, user] = start();
         approve(user);
         EXPECT_EQ(pairings_token(*st_, {{"device_code", code}}, T0 + 15, settings_).status, 200);
         return Json{{"device_code", code}};
       },
       T0 + 20, 400, "expired_token"},
      {"denied",
       [&] {
         auto [code, user] = start();
         auto p = st_->find_pairing_by_user_code(*normalize_user_code(user), T0);
         st_->deny_pairing(p->id, owner_.id, T0 + 10);
         return Json{{"device_code", code}};
       },
       T0 + 15, 400, "access_denied"},
      {"pending past 900 s", [&] { return Json{{"device_code", start().first}}; }, T0 + 900, 400, "expired_token"},
      {"approved but collected after 900 s",
       [&] {
         auto [code, user] = start();
         approve(user);
         return Json{{"device_code", code}};
       },
       T0 + 900, 400, "expired_token"},
  };
  for (const Case& c : cases) {
    const Json body = c.body();
    Reply r = pairings_token(*st_, body, c.at, settings_);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.dump();
    EXPECT_EQ(code_of(r), c.code) << c.what;
    EXPECT_NE(code_of(r), "slow_down");
    if (c.status == 200) {
      EXPECT_TRUE(std::regex_match(r.body["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
      EXPECT_EQ(r.body["device"]["name"], "laptop");
      EXPECT_TRUE(r.body["device"]["id"].is_number_integer());
    } else {
      EXPECT_TRUE(r.body["error"]["message"].is_string()) << c.what;
    }
  }
}

// A 401 makes the machine unlink for good: only an unknown or revoked token gets one.
TEST_P(DeviceApiTest, SyncAnswers401OnlyForAnUnknownOrRevokedToken) {
  auto [token, id] = link();
  auto [revoked_token, revoked_id] = link();
  ASSERT_TRUE(st_->revoke_device(owner_.id, revoked_id, T0 + 20));
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string token;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "", 401},
      {"not a token", "Bearer", 401},
      {"unknown token", random_hex(32), 401},
      {"the token in upper case", upper, 401},
      {"revoked token", revoked_token, 401},
      {"the device's token", token, 200},
  };
  for (const Case& c : cases) {
    Reply r = sync(*st_, c.token, Json::object(), ADDRESS, T0 + 60, settings_);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) EXPECT_EQ(code_of(r), "invalid_token") << c.what;
  }
  Reply ok = sync(*st_, token, Json::object(), ADDRESS, T0 + 60, settings_);
  EXPECT_EQ(ok.body["commands"], Json::array());
  EXPECT_EQ(ok.body["server_time"], T0 + 60);
}

TEST_P(DeviceApiTest, StorageFailureIsA503AndNeverA401) {
  auto [token, id] = link();
  auto [device_code, user_code] = start();
  breakable_->break_now();
  const std::vector<std::pair<const char*, std::function<Reply()>>> calls = {
      {"sync", [&] { return sync(*st_, token, Json::object(), ADDRESS, T0 + 60, settings_); }},
      {"pairing start", [&] { return pairings_start(*st_, start_body(), ADDRESS, T0, settings_); }},
      {"token poll", [&] { return pairings_token(*st_, {{"device_code", device_code}}, T0 + 5, settings_); }},
  };
  for (const auto& [what, call] : calls) {
    Reply r = call();
    EXPECT_EQ(r.status, 503) << what;
    EXPECT_EQ(code_of(r), "unavailable") << what;
  }
  EXPECT_FALSE(st_->healthy());
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("Storage failed"), std::string::npos) << log_.back();
  breakable_->mend();
  EXPECT_EQ(sync(*st_, token, Json::object(), ADDRESS, T0 + 120, settings_).status, 200);
}

// The same on a real outage: PostgreSQL's connections cut under the server.
using DeviceApiOutageTest = DeviceApiTest;
TEST_P(DeviceApiOutageTest, ARealDatabaseOutageIsA503) {
  auto [token, id] = link();
  db_->cut_off();
  for (int attempt = 0; attempt < 3; ++attempt) {
    Reply r = sync(*st_, token, Json::object(), ADDRESS, T0 + 60, settings_);
    EXPECT_EQ(r.status, 503) << attempt;
  }
  db_->restore();
  EXPECT_EQ(sync(*st_, token, Json::object(), ADDRESS, T0 + 120, settings_).status, 200);
}

Json good_sync_body() {
  return {{"status", {{"paused", false}, {"ntp_state", "synced"}, {"agent_version", "1.4.1"}, {"policy", {{"mode", "normal"}}}}},
          {"usage_days",
           {{{"date", "2027-01-15"}, {"time_zone", "Europe/Berlin"}, {"used_seconds", 3600}, {"limit_seconds", 7200},
             {"profile", "weekday"}, {"clock_verified", true}}}},
          {"app_days", {{{"date", "2027-01-15"}, {"app", "firefox"}, {"exe_path", "/usr/bin/firefox"}, {"seconds", 1200}}}},
          {"domain_days", {{{"date", "2027-01-15"}, {"domain", "example.org"}, {"queries", 40}, {"blocked", 0}}}},
          {"events",
           {{{"client_event_id", "paused-2027-01-15T09:00:00Z"}, {"kind", "paused"}, {"occurred_at", "2027-01-15T09:00:00Z"},
             {"detail", {{"by", "remote unlock"}}}}}},
          {"acks", Json::array()}};
}

// One bad item is dropped with a log line; the rest is kept and the reply is still 200 (a 4xx
// would make the machine resend the same body for ever).
TEST_P(DeviceApiTest, SyncDropsMalformedItemsOneByOne) {
  auto [token, id] = link();
  Json body = good_sync_body();
  body["usage_days"].push_back({{"date", "2027-13-01"}, {"used_seconds", 5}});
  body["usage_days"].push_back("not an object");
  body["usage_days"].push_back({{"date", "2027-01-14"}, {"used_seconds", 9007199254740992LL}});  // past 2^53 - 1
  body["usage_days"].push_back({{"date", "2027-01-13"}, {"used_seconds", -1}});
  body["app_days"].push_back({{"date", "2027-01-15"}, {"app", "x"}, {"seconds", 1.5}});
  body["app_days"].push_back({{"date", "2027-01-15"}, {"app", ""}, {"seconds", 1}});
  body["domain_days"].push_back({{"date", "2027-01-15"}, {"domain", "a.example"}, {"queries", "7"}, {"blocked", 0}});
  body["events"].push_back({{"kind", "paused"}, {"occurred_at", "x"}});
  body["events"].push_back({{"client_event_id", "e2"}, {"kind", "paused"}, {"occurred_at", "x"}, {"detail", "text"}});
  body["acks"] = Json::array({Json{{"id", "abc"}, {"result", "ok"}}, Json{{"result", "ok"}}});
  for (int round = 0; round < 2; ++round) {  // the same body again: nothing doubles
    Reply r = sync(*st_, token, body, ADDRESS, T0 + 60 + round, settings_);
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  EXPECT_EQ(st_->usage_days(owner_.id, id, "2000-01-01", "2100-01-01").size(), 1u);
  EXPECT_EQ(st_->app_days(owner_.id, id, "2027-01-15").size(), 1u);
  EXPECT_EQ(st_->domain_days(owner_.id, id, "2027-01-15", 500).size(), 1u);
  EXPECT_EQ(st_->events(owner_.id, id, std::nullopt, 200).size(), 1u);
  const auto dev = st_->get_device(owner_.id, id);
  EXPECT_EQ(dev->status["ntp_state"], "synced");
  EXPECT_EQ(dev->last_address, ADDRESS);
  const std::vector<std::string> expected = {"4 malformed usage_days", "2 malformed app_days",
                                             "1 malformed domain_days", "2 malformed events", "2 malformed acks"};
  for (const std::string& part : expected) {
    const bool found = std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    EXPECT_TRUE(found) << "no log line with '" << part << "'";
  }
  // A member of the wrong type is ignored as a whole, the others still count.
  Json odd = good_sync_body();
  odd["usage_days"] = "yesterday";
  odd["status"] = 5;
  EXPECT_EQ(sync(*st_, token, odd, ADDRESS, T0 + 200, settings_).status, 200);
  EXPECT_EQ(sync(*st_, token, Json::array(), ADDRESS, T0 + 200, settings_).status, 400);
}

// An owner's unlock and set_policy reach the machine as it reads them, and its acks close them.
TEST_P(DeviceApiTest, CommandsTravelToTheMachineAndBack) {
  auto [token, id] = link();
  const Json unlock_body = {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}};
  CommandCheck unlock = check_owner_command(unlock_body, nullptr, PUBLIC_URL, T0 + 30);
  ASSERT_TRUE(unlock.command.has_value()) << unlock.error;
  // The policy's members in an order the server must keep exactly (the MAC covers the payload).
  const Json payload = {{"weekend", profile(3)}, {"weekday", profile(2)}};
  const std::string mac(64, 'c');
  const Json policy_body = {{"action", "set_policy"}, {"nonce", "n0nce_from-the-browser"}, {"expires_at", T0 + 3600},
                            {"payload", payload}, {"mac", mac}};
  CommandCheck policy = check_owner_command(policy_body, nullptr, PUBLIC_URL, T0 + 30);
  ASSERT_TRUE(policy.command.has_value()) << policy.error;
  const auto u = st_->queue_command(owner_.id, id, *unlock.command, T0 + 30);
  const auto p = st_->queue_command(owner_.id, id, *policy.command, T0 + 31);
  ASSERT_EQ(u.outcome, Outcome::ok);
  ASSERT_EQ(p.outcome, Outcome::ok);

  Reply r = sync(*st_, token, good_sync_body(), ADDRESS, T0 + 60, settings_);
  ASSERT_EQ(r.status, 200);
  const Json& commands = r.body["commands"];
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["id"], u.command->id);
  EXPECT_EQ(commands[0]["action"], "unlock");
  EXPECT_TRUE(std::regex_match(commands[0]["nonce"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(commands[0]["expires_at"], T0 + 30 + 86400);
  EXPECT_EQ(commands[0]["payload"], (Json{{"pause", true}, {"clear_password", false}}));
  EXPECT_FALSE(commands[0].contains("mac"));
  EXPECT_EQ(commands[1]["nonce"], "n0nce_from-the-browser");
  EXPECT_EQ(commands[1]["expires_at"], T0 + 3600);
  EXPECT_EQ(commands[1]["payload"].dump(), payload.dump());
  EXPECT_EQ(commands[1]["mac"], mac);
  EXPECT_FALSE(command_view(*st_->get_command(owner_.id, id, p.command->id)).contains("mac"));

  // The machine echoes ids as it got them; acks apply before anything is chosen.
  Json next = good_sync_body();
  next["acks"] = Json::array({Json{{"id", commands[0]["id"]}, {"result", "ok"}},
                              Json{{"id", std::to_string(p.command->id)}, {"result", "rejected: bad signature"}}});
  Reply r2 = sync(*st_, token, next, ADDRESS, T0 + 120, settings_);
  EXPECT_EQ(r2.body["commands"], Json::array());
  EXPECT_EQ(st_->get_command(owner_.id, id, u.command->id)->state, COMMAND_APPLIED);
  auto rejected = st_->get_command(owner_.id, id, p.command->id);
  EXPECT_EQ(rejected->state, COMMAND_REJECTED);
  EXPECT_EQ(rejected->result, "rejected: bad signature");
  EXPECT_FALSE(rejected->mac.has_value());
}

// --- owner-side rules (no storage) --------------------------------------------------------------

TEST(UserCode, NormalisesWhatAPersonTypes) {
  struct Case {
    std::string typed;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"BCDF-GHJK", "BCDFGHJK"}, {"bcdf-ghjk", "BCDFGHJK"}, {"BCDFGHJK", "BCDFGHJK"}, {" bcdfGHJK \n", "BCDFGHJK"},
      {"BCDF GHJK", std::nullopt},   // only a dash separates
      {"BCD-FGHJK", std::nullopt},   // the dash after the fourth letter only
      {"BCDF--GHJK", std::nullopt},  {"BCDFGHJ", std::nullopt},  {"BCDFGHJKL", std::nullopt},
      {"ABCDEFGH", std::nullopt},    // vowels are not in the alphabet
      {"BCDF-GHJ1", std::nullopt},   {"", std::nullopt},         {"BCDF-GHJ\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_user_code(c.typed), c.code) << "'" << c.typed << "'";
  EXPECT_EQ(format_user_code("BCDFGHJK"), "BCDF-GHJK");
}

TEST(OwnerCommand, ChecksShapeAndCapsBeforeQueueing) {
  const Json policy = {{"weekday", profile(2)}, {"weekend", profile(3)}};
  auto set_policy = [&](std::function<void(Json&)> change) {
    Json b = {{"action", "set_policy"}, {"nonce", "abcdefghijklmnop"}, {"expires_at", T0 + 3600},
              {"payload", policy}, {"mac", std::string(64, 'f')}};
    change(b);
    return b;
  };
  const Json status_with_list = {{"policy", {{"DNS_BLOCKLIST", {"ads.example"}}}}};
  struct Case {
    const char* what;
    Json body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"unlock pause", {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}}, true},
      {"unlock clear with expiry",
       {{"action", "unlock"}, {"payload", {{"pause", false}, {"clear_password", true}}}, {"expires_in", 600}}, true},
      {"unlock that does nothing", {{"action", "unlock"}, {"payload", {{"pause", false}, {"clear_password", false}}}}, false},
      {"unlock without booleans", {{"action", "unlock"}, {"payload", {{"pause", 1}, {"clear_password", false}}}}, false},
      {"unlock with more members",
       {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}, {"x", 1}}}}, false},
      {"unlock past seven days",
       {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}, {"expires_in", 7 * 86400 + 1}}, false},
      {"unknown action", {{"action", "wipe"}}, false},
      {"set_policy", set_policy([](Json&) {}), true},
      {"nonce too short", set_policy([](Json& b) { b["nonce"] = "short"; }), false},
      {"nonce with a space", set_policy([](Json& b) { b["nonce"] = "abcdefgh ijklmnop"; }), false},
      {"nonce of 129", set_policy([](Json& b) { b["nonce"] = std::string(129, 'a'); }), false},
      {"mac in upper case", set_policy([](Json& b) { b["mac"] = std::string(64, 'F'); }), false},
      {"mac too short", set_policy([](Json& b) { b["mac"] = std::string(63, 'f'); }), false},
      {"expired", set_policy([](Json& b) { b["expires_at"] = T0; }), false},
      {"31 days ahead", set_policy([](Json& b) { b["expires_at"] = T0 + 31 * 86400; }), true},
      {"past 31 days", set_policy([](Json& b) { b["expires_at"] = T0 + 31 * 86400 + 1; }), false},
      {"below the daily minimum", set_policy([](Json& b) { b["payload"]["weekday"]["DAILY_LIMIT_HOURS"] = 0; }), false},
      {"block window of 24 h",
       set_policy([](Json& b) { b["payload"]["weekend"]["BLOCK_END"] = "22:00"; }), false},
      {"no weekend", set_policy([](Json& b) { b["payload"].erase("weekend"); }), false},
      {"additions", set_policy([](Json& b) { b["payload"]["DNS_BLOCKLIST_ADD"] = {"games.example", "*.video.example"}; }), true},
      {"an addition blocking this server",
       set_policy([](Json& b) { b["payload"]["DNS_BLOCKLIST_ADD"] = {"hw.example"}; }), false},
      {"an addition blocking time",
       set_policy([](Json& b) { b["payload"]["DNS_BLOCKLIST_ADD"] = {"pool.ntp.org"}; }), false},
      {"a regular expression", set_policy([](Json& b) { b["payload"]["DNS_BLOCKLIST_ADD"] = {"re:.*"}; }), false},
      {"payload over 64 KiB", set_policy([](Json& b) { b["payload"]["filler"] = std::string(70000, 'x'); }), false},
      {"not_before before expiry", set_policy([](Json& b) { b["not_before"] = T0 + 60; }), true},
      {"not_before at expiry", set_policy([](Json& b) { b["not_before"] = T0 + 3600; }), false},
      {"restore_of not an id", set_policy([](Json& b) { b["restore_of"] = "7"; }), false},
      {"signed_salt", set_policy([](Json& b) { b["signed_salt"] = "00112233445566778899aabbccddeeff"; }), true},
      {"signed_salt null", set_policy([](Json& b) { b["signed_salt"] = nullptr; }), true},
      {"signed_salt of 128", set_policy([](Json& b) { b["signed_salt"] = std::string(128, 'A'); }), true},
      {"signed_salt of 130", set_policy([](Json& b) { b["signed_salt"] = std::string(130, 'a'); }), false},
      {"signed_salt odd", set_policy([](Json& b) { b["signed_salt"] = "abc"; }), false},
      {"signed_salt empty", set_policy([](Json& b) { b["signed_salt"] = ""; }), false},
      {"signed_salt not hex", set_policy([](Json& b) { b["signed_salt"] = "00112233445566778899aabbccddeefg"; }), false},
      {"signed_salt with markup", set_policy([](Json& b) { b["signed_salt"] = "<b>00</b>"; }), false},
      {"signed_salt a number", set_policy([](Json& b) { b["signed_salt"] = 1234; }), false},
  };
  for (const Case& c : cases) {
    CommandCheck r = check_owner_command(c.body, status_with_list, PUBLIC_URL, T0);
    EXPECT_EQ(r.command.has_value(), c.accepted) << c.what << ": " << r.error;
    EXPECT_EQ(r.error.empty(), c.accepted) << c.what;
  }
  // A set_policy is kept exactly as sent.
  CommandCheck kept = check_owner_command(set_policy([](Json& b) { b["not_before"] = T0 + 60; b["restore_of"] = 7; }),
                                          status_with_list, PUBLIC_URL, T0);
  ASSERT_TRUE(kept.command.has_value());
  EXPECT_EQ(kept.command->payload.dump(), policy.dump());
  EXPECT_EQ(kept.command->nonce, "abcdefghijklmnop");
  EXPECT_EQ(kept.command->mac, std::string(64, 'f'));
  EXPECT_EQ(kept.command->not_before, T0 + 60);
  EXPECT_EQ(kept.command->restore_of, 7);
  EXPECT_EQ(kept.command->signed_salt, std::nullopt);
  EXPECT_EQ(check_owner_command(set_policy([](Json& b) { b["signed_salt"] = "a0B1"; }), status_with_list, PUBLIC_URL, T0)
                .command->signed_salt,
            "a0B1");
  // Additions count against the machine's reported list: 400 entries in all at most.
  Json full = Json::array();
  for (int i = 0; i < 399; ++i) full.push_back("host" + std::to_string(i) + ".example");
  const Json status_full = {{"policy", {{"DNS_BLOCKLIST", full}}}};
  EXPECT_FALSE(check_owner_command(set_policy([](Json& b) { b["payload"]["DNS_BLOCKLIST_ADD"] = {"a.example", "b.example"}; }),
                                   status_full, PUBLIC_URL, T0)
                   .command.has_value());
  EXPECT_TRUE(check_owner_command(set_policy([](Json& b) { b["payload"]["DNS_BLOCKLIST_ADD"] = {"a.example"}; }),
                                  status_full, PUBLIC_URL, T0)
                  .command.has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceApiTest, testing::Values(Backend::sqlite, Backend::postgres), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, DeviceApiOutageTest, testing::Values(Backend::postgres), backend_name);

}  // namespace
}  // namespace hw::cloud_server::test
