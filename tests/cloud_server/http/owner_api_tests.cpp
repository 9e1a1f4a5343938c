// The owner API over real HTTP: accounts, sessions and their cookies, CSRF and Origin checks, the
// limits on guessing, and that one owner can never reach another's machines.
#include <gtest/gtest.h>

#include <regex>

#include "cloud_server/app/secrets.h"
#include "test_server.h"

namespace hw::cloud_server::test {
namespace {

std::string dump(const Json& j) { return hw::json::dump(j); }

TEST(OwnerAccounts, SignupLoginSessionLogout) {
  TestServer s;
  OwnerSession a = signup(s, "Ann@Example.org ");
  EXPECT_EQ(a.email, "Ann@Example.org ");
  ASSERT_EQ(a.cookie.size(), std::string("hw_session=").size() + 64);

  Response session = owner_call(s, a, "GET", "/api/v1/owner/session");
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(session.json()["owner"]["email"], "ann@example.org");  // stored trimmed, lower case
  EXPECT_EQ(session.json()["csrf_token"], a.csrf);
  EXPECT_EQ(session.header("cache-control"), "no-store");

  // The same e-mail again, in another case: taken.
  Response again = s.call("POST", "/api/v1/owner/signup", dump({{"email", "ANN@example.org"}, {"password", "another long one"}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error_code(), "conflict");

  struct Row {
    const char* what;
    Json body;
    int status;
    const char* code;
  };
  const Row logins[] = {
      {"right", {{"email", "ann@example.org"}, {"password", "correct horse battery"}}, 200, ""},
      {"wrong password", {{"email", "ann@example.org"}, {"password", "correct horse batterY"}}, 401, "invalid_credentials"},
      {"unknown e-mail", {{"email", "bob@example.org"}, {"password", "correct horse battery"}}, 401, "invalid_credentials"},
      {"password not text", {{"email", "ann@example.org"}, {"password", 12345678901}}, 400, "bad_request"},
  };
  for (const auto& row : logins) {
    Response r = s.call("POST", "/api/v1/owner/login", dump(row.body));
    EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
    if (row.status != 200) {
      EXPECT_EQ(r.error_code(), row.code) << row.what;
      EXPECT_TRUE(session_cookie_of(r).empty()) << row.what;
    }
  }

  // Logout ends that session for good; the cookie is cleared.
  Response out = owner_call(s, a, "POST", "/api/v1/owner/logout");
  EXPECT_EQ(out.status, 204);
  ASSERT_EQ(out.set_cookies.size(), 1u);
  EXPECT_NE(out.set_cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(owner_call(s, a, "GET", "/api/v1/owner/session").status, 401);
  EXPECT_EQ(owner_call(s, a, "GET", "/api/v1/owner/session").error_code(), "not_signed_in");
}

TEST(OwnerAccounts, SignupRefusesWeakInputAndCanBeSwitchedOff) {
  TestServer s;
  struct Row {
    const char* what;
    std::string body;
    std::string content_type;
    int status;
    const char* code;
  };
  const Row rows[] = {
      {"short password", dump({{"email", "a@b.c"}, {"password", "nine char"}}), "application/json", 400, "bad_request"},
      // Counted in characters, not bytes: five two-byte letters are five.
      {"short in characters", dump({{"email", "a@b.c"}, {"password", "ééééé"}}), "application/json", 400, "bad_request"},
      {"not an e-mail", dump({{"email", "nobody"}, {"password", "long enough pass"}}), "application/json", 400, "bad_request"},
      {"not JSON", "{email", "application/json", 400, "bad_request"},
      {"an array", "[1,2]", "application/json", 400, "bad_request"},
      {"form body", "email=a&password=b", "application/x-www-form-urlencoded", 415, "unsupported_media_type"},
  };
  for (const auto& row : rows) {
    Request r{"POST", "/api/v1/owner/signup", row.body, {{"Content-Type", row.content_type}}};
    Response res = send_request(s.port(), r);
    EXPECT_EQ(res.status, row.status) << row.what << ": " << res.body;
    EXPECT_EQ(res.error_code(), row.code) << row.what;
  }
  EXPECT_EQ(s.call("POST", "/api/v1/owner/signup", dump({{"email", "z@b.c"}, {"password", "ééééééééééé"}})).status, 201);

  TestServerSetup closed;
  closed.signup = false;
  TestServer t(closed);
  Response r = t.call("POST", "/api/v1/owner/signup", dump({{"email", "a@b.c"}, {"password", "long enough pass"}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error_code(), "signup_disabled");
  // An account made on the command line still signs in.
  ASSERT_TRUE(t.storage().create_owner("root@b.c", hash_password("long enough pass", 2000), t.now()));
  EXPECT_EQ(t.call("POST", "/api/v1/owner/login", dump({{"email", "root@b.c"}, {"password", "long enough pass"}})).status, 200);
}

TEST(OwnerAccounts, SessionCookieFlags) {
  struct Row {
    const char* scheme;
    const char* base_path;
    bool secure;
    const char* path;
  };
  const Row rows[] = {{"http", "", false, "Path=/;"}, {"https", "/hw", true, "Path=/hw/;"}};
  for (const auto& row : rows) {
    TestServerSetup setup;
    setup.public_scheme = row.scheme;
    setup.base_path = row.base_path;
    TestServer s(setup);
    Response r = s.call("POST", "/api/v1/owner/signup", dump({{"email", "a@b.c"}, {"password", "long enough pass"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(r.set_cookies.size(), 1u);
    const std::string& c = r.set_cookies[0];
    EXPECT_NE(c.find("; HttpOnly"), std::string::npos) << c;
    EXPECT_NE(c.find("; SameSite=Strict"), std::string::npos) << c;
    EXPECT_NE(c.find(row.path), std::string::npos) << c;
    EXPECT_EQ(c.find("; Secure") != std::string::npos, row.secure) << c;
    // The session lives in storage only as a hash of the cookie.
    std::string value = session_cookie_of(r).substr(std::string("hw_session=").size());
    EXPECT_TRUE(s.storage().touch_session(sha256_hex(value), s.now(), 60).has_value());
    EXPECT_FALSE(s.storage().touch_session(value, s.now(), 60).has_value());
  }
}

TEST(OwnerAccounts, SessionsExpireWhenIdle) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  s.advance(29 * 86400);
  EXPECT_EQ(owner_call(s, a, "GET", "/api/v1/owner/session").status, 200);  // use moves the expiry on
  s.advance(29 * 86400);
  EXPECT_EQ(owner_call(s, a, "GET", "/api/v1/owner/session").status, 200);
  s.advance(31 * 86400);
  EXPECT_EQ(owner_call(s, a, "GET", "/api/v1/owner/session").status, 401);
}

TEST(OwnerCsrf, StateChangesNeedTheTokenAndOurOrigin) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  Json linked = link_device(s, a);
  std::string device = "/api/v1/owner/devices/" + std::to_string(linked["device"]["id"].get<std::int64_t>());
  Json unlock = {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}};
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Row> rows = {
      {"no token", {{"Cookie", a.cookie}, {"Origin", s.origin()}}, 403},
      {"wrong token", {{"Cookie", a.cookie}, {"X-CSRF-Token", std::string(64, 'a')}, {"Origin", s.origin()}}, 403},
      {"another origin", {{"Cookie", a.cookie}, {"X-CSRF-Token", a.csrf}, {"Origin", "http://evil.example"}}, 403},
      {"origin on another port", {{"Cookie", a.cookie}, {"X-CSRF-Token", a.csrf}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"null origin", {{"Cookie", a.cookie}, {"X-CSRF-Token", a.csrf}, {"Origin", "null"}}, 403},
      {"token, no origin (not a browser)", {{"Cookie", a.cookie}, {"X-CSRF-Token", a.csrf}}, 201},
      {"token and our origin", {{"Cookie", a.cookie}, {"X-CSRF-Token", a.csrf}, {"Origin", s.origin()}}, 201},
  };
  for (const auto& row : rows) {
    Response r = s.call("POST", device + "/commands", dump(unlock), row.headers);
    EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
    if (row.status == 403) EXPECT_EQ(r.error_code(), "csrf_failed") << row.what;
  }
  // Only the two accepted requests queued a command.
  EXPECT_EQ(owner_call(s, a, "GET", device + "/commands").json()["commands"].size(), 2u);
  // Login from another site is refused before the password is looked at; DELETE needs the token too.
  Response login = s.call("POST", "/api/v1/owner/login", dump({{"email", "a@b.c"}, {"password", "correct horse battery"}}),
                          {{"Origin", "https://evil.example"}});
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(s.call("DELETE", device, "", {{"Cookie", a.cookie}}).status, 403);
  EXPECT_EQ(owner_call(s, a, "GET", device).json()["device"]["revoked"], false);
}

TEST(OwnerRateLimits, LoginGuessingIsCutOffPerEmailAndPerAddress) {
  TestServerSetup setup;
  setup.limits.login_per_email = {900, 5};
  setup.limits.login_per_address = {900, 8};
  TestServer s(setup);
  signup(s, "a@b.c");
  auto login = [&](const std::string& email, const std::string& password) {
    return s.call("POST", "/api/v1/owner/login", dump({{"email", email}, {"password", password}}));
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("a@b.c", "guess " + std::to_string(i)).status, 401);
  Response limited = login("a@b.c", "correct horse battery");  // even the right password now waits
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error_code(), "rate_limited");
  EXPECT_GT(std::stoi(limited.header("retry-after")), 0);
  // Other e-mails from the same address until the address's own limit (8 attempts in all).
  EXPECT_EQ(login("c@b.c", "x").status, 401);
  EXPECT_EQ(login("d@b.c", "x").status, 401);
  EXPECT_EQ(login("e@b.c", "x").status, 429);
  // The window passes: the owner gets in.
  s.advance(901);
  EXPECT_EQ(login("a@b.c", "correct horse battery").status, 200);
}

TEST(OwnerRateLimits, UserCodeGuessingIsCutOff) {
  TestServerSetup setup;
  setup.limits.user_code_per_owner = {600, 6};
  TestServer s(setup);
  OwnerSession a = signup(s, "a@b.c");
  Response started = s.call("POST", "/api/v1/pairings", dump({{"name", "pc"}, {"platform", "linux"}, {"agent_version", nullptr}}));
  std::string code = started.json()["user_code"].get<std::string>();
  int misses = 0;
  for (const char* guess : {"BBBB-BBBB", "CCCCCCCC", "dddd-dddd", "not-a-code", "FFFF-FFFF"}) {
    Response r = owner_call(s, a, "GET", std::string("/api/v1/owner/pairings/") + guess);
    misses += r.status == 404;
  }
  EXPECT_EQ(misses, 5);
  // The sixth look is still allowed (and works, any case, without the dash) ...
  std::string plain = code.substr(0, 4) + code.substr(5);
  std::transform(plain.begin(), plain.end(), plain.begin(), [](unsigned char c) { return std::tolower(c); });
  Response found = owner_call(s, a, "GET", "/api/v1/owner/pairings/" + plain);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json()["pairing"]["user_code"], code);
  EXPECT_EQ(found.json()["pairing"]["name"], "pc");
  EXPECT_EQ(found.json()["pairing"]["address"], "127.0.0.1");
  // ... the seventh, and approving by guess, are not.
  EXPECT_EQ(owner_call(s, a, "GET", "/api/v1/owner/pairings/" + code).status, 429);
  EXPECT_EQ(owner_call(s, a, "POST", "/api/v1/owner/pairings/" + code + "/approve", Json::object()).status, 429);
  // The request log shows the route, never the code looked up.
  int lines = 0;
  for (const auto& line : s.log()) {
    if (line.rfind("HTTP ", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(line.find(code.substr(0, 4)), std::string::npos) << line;
    EXPECT_EQ(line.find("BBBB"), std::string::npos) << line;
  }
  EXPECT_GE(lines, 8);
}

TEST(OwnerIsolation, AnotherOwnersMachineLooksLikeNone) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  OwnerSession b = signup(s, "b@b.c");
  Json linked = link_device(s, a, "ann's pc");
  std::int64_t id = linked["device"]["id"].get<std::int64_t>();
  Response queued = owner_call(s, a, "POST", "/api/v1/owner/devices/" + std::to_string(id) + "/commands",
                               {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}});
  ASSERT_EQ(queued.status, 201) << queued.body;
  std::int64_t cid = queued.json()["command"]["id"].get<std::int64_t>();
  std::string d = "/api/v1/owner/devices/" + std::to_string(id);
  struct Route {
    const char* method;
    std::string path;
    Json body;
  };
  const std::vector<Route> routes = {
      {"GET", d, nullptr},
      {"DELETE", d, nullptr},
      {"GET", d + "/usage?from=2026-01-01&to=2026-01-31", nullptr},
      {"GET", d + "/apps?date=2026-01-02", nullptr},
      {"GET", d + "/domains?date=2026-01-02&limit=10", nullptr},
      {"GET", d + "/events?limit=10", nullptr},
      {"GET", d + "/commands", nullptr},
      {"POST", d + "/commands", {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", true}}}}},
      {"POST", d + "/commands/" + std::to_string(cid) + "/cancel", nullptr},
  };
  for (const auto& route : routes) {
    Response r = owner_call(s, b, route.method, route.path, route.body);
    EXPECT_EQ(r.status, 404) << route.method << " " << route.path << ": " << r.body;
    EXPECT_EQ(r.error_code(), "not_found") << route.path;
    // The same as a device that does not exist at all.
    std::string none = "/api/v1/owner/devices/999999" + route.path.substr(d.size());
    EXPECT_EQ(owner_call(s, b, route.method, none, route.body).body, r.body) << route.path;
  }
  EXPECT_TRUE(owner_call(s, b, "GET", "/api/v1/owner/devices").json()["devices"].empty());
  // Nothing B tried changed A's machine: one command, still queued, device linked.
  Json cmds = owner_call(s, a, "GET", d + "/commands").json()["commands"];
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["state"], "queued");
  EXPECT_EQ(owner_call(s, a, "GET", d).json()["device"]["revoked"], false);
  // A's command ids under B's own machine are not found either.
  Json b_linked = link_device(s, b, "bob's pc");
  std::string bd = "/api/v1/owner/devices/" + std::to_string(b_linked["device"]["id"].get<std::int64_t>());
  EXPECT_EQ(owner_call(s, b, "POST", bd + "/commands/" + std::to_string(cid) + "/cancel").status, 404);
}

TEST(OwnerIsolation, APairingDecidedByOneOwnerIsInvisibleToAnother) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  OwnerSession b = signup(s, "b@b.c");
  Json st = s.call("POST", "/api/v1/pairings", dump({{"name", "pc"}, {"platform", "linux"}, {"agent_version", "1"}})).json();
  std::string code = st["user_code"].get<std::string>();
  ASSERT_EQ(owner_call(s, a, "POST", "/api/v1/owner/pairings/" + code + "/approve", Json::object()).status, 200);
  EXPECT_EQ(owner_call(s, b, "GET", "/api/v1/owner/pairings/" + code).status, 404);
  EXPECT_EQ(owner_call(s, b, "POST", "/api/v1/owner/pairings/" + code + "/deny").status, 404);
  // For A it is decided: a second decision is a conflict.
  EXPECT_EQ(owner_call(s, a, "POST", "/api/v1/owner/pairings/" + code + "/deny").status, 409);
}

TEST(OwnerData, MachinesReportsArriveAndCommandsLiveTheirLife) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  Json linked = link_device(s, a, "desk");
  std::string token = linked["token"].get<std::string>();
  std::string d = "/api/v1/owner/devices/" + std::to_string(linked["device"]["id"].get<std::int64_t>());
  auto sync = [&](const Json& acks) {
    Json body = {{"status", {{"paused", false}, {"ntp_state", "synced"}, {"agent_version", "1.0"},
                             {"policy", {{"mode", "normal"}, {"DNS_BLOCKLIST", Json::array()}}}}},
                 {"usage_days", Json::array({{{"date", "2026-01-02"}, {"time_zone", "Europe/Berlin"}, {"used_seconds", 600},
                                              {"limit_seconds", 3600}, {"profile", "weekday"}, {"clock_verified", true}}})},
                 {"app_days", Json::array({{{"date", "2026-01-02"}, {"app", "firefox"}, {"exe_path", "/usr/bin/firefox"}, {"seconds", 500}},
                                           {{"date", "2026-01-02"}, {"app", "vim"}, {"exe_path", ""}, {"seconds", 900}}})},
                 {"domain_days", Json::array({{{"date", "2026-01-02"}, {"domain", "example.org"}, {"queries", 9}, {"blocked", 1}}})},
                 {"events", Json::array({{{"client_event_id", "e1"}, {"kind", "paused"}, {"occurred_at", "2026-01-02T10:00:00Z"},
                                          {"detail", {{"by", "tray"}}}}})},
                 {"acks", acks}};
    return s.call("POST", "/api/v1/sync", dump(body), {{"Authorization", "Bearer " + token}});
  };
  ASSERT_EQ(sync(Json::array()).status, 200);
  ASSERT_EQ(sync(Json::array()).status, 200);  // a resend changes nothing

  Json device = owner_call(s, a, "GET", d).json()["device"];
  EXPECT_EQ(device["status"]["ntp_state"], "synced");
  EXPECT_EQ(device["time_zone"], "Europe/Berlin");
  EXPECT_EQ(device["last_address"], "127.0.0.1");
  Json days = owner_call(s, a, "GET", d + "/usage?from=2026-01-01&to=2026-01-31").json()["days"];
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0]["used_seconds"], 600);
  Json apps = owner_call(s, a, "GET", d + "/apps?date=2026-01-02").json()["apps"];
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["app"], "vim");  // most seconds first
  EXPECT_EQ(owner_call(s, a, "GET", d + "/domains?date=2026-01-02").json()["domains"][0]["queries"], 9);
  EXPECT_EQ(owner_call(s, a, "GET", d + "/events").json()["events"].size(), 1u);

  for (const char* q : {"/usage?from=2026-13-01&to=2026-01-31", "/usage?from=2024-01-01&to=2026-01-31",
                        "/usage?from=2026-02-01&to=2026-01-01", "/apps?date=yesterday", "/domains?limit=501",
                        "/events?limit=0", "/events?before=x", "/commands?limit=-1"}) {
    Response r = owner_call(s, a, "GET", d + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.error_code(), "bad_request") << q;
  }

  // An unlock: queued, delivered, applied.
  Response queued = owner_call(s, a, "POST", d + "/commands",
                               {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}, {"expires_in", 3600}});
  ASSERT_EQ(queued.status, 201) << queued.body;
  Json cmd = queued.json()["command"];
  EXPECT_EQ(cmd["state"], "queued");
  EXPECT_FALSE(cmd.contains("mac"));
  Json delivered = sync(Json::array()).json()["commands"];
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(owner_call(s, a, "GET", d + "/commands").json()["commands"][0]["state"], "delivered");
  ASSERT_EQ(sync(Json::array({{{"id", cmd["id"]}, {"result", "ok"}}})).status, 200);
  Json after = owner_call(s, a, "GET", d + "/commands").json()["commands"][0];
  EXPECT_EQ(after["state"], "applied");
  EXPECT_EQ(after["result"], "ok");
  EXPECT_EQ(owner_call(s, a, "POST", d + "/commands/" + std::to_string(cmd["id"].get<std::int64_t>()) + "/cancel").status, 409);

  // Refused shapes never reach the machine.
  for (const Json& bad : {Json{{"action", "reboot"}}, Json{{"action", "unlock"}, {"payload", {{"pause", "yes"}}}},
                          Json{{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}, {"expires_in", 8 * 86400}},
                          Json{{"action", "set_policy"}, {"nonce", "short"}, {"expires_at", s.now() + 60}, {"payload", Json::object()},
                               {"mac", std::string(64, 'a')}}}) {
    Response r = owner_call(s, a, "POST", d + "/commands", bad);
    EXPECT_EQ(r.status, 400) << dump(bad) << " " << r.body;
  }
  EXPECT_TRUE(sync(Json::array()).json()["commands"].empty());

  // Unlinking: the machine's token answers 401 from then on.
  EXPECT_EQ(owner_call(s, a, "DELETE", d).status, 204);
  Response revoked = sync(Json::array());
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.error_code(), "invalid_token");
}

TEST(OwnerPasswords, RecordsNameTheirCostAndTheCostIsMeasured) {
  std::string rec = hash_password("a password", 1000);
  EXPECT_TRUE(std::regex_match(rec, std::regex("pbkdf2-sha256\\$1000\\$[0-9a-f]{32}\\$[0-9a-f]{64}"))) << rec;
  EXPECT_NE(hash_password("a password", 1000), rec);  // a fresh salt each time
  EXPECT_TRUE(verify_password("a password", rec));
  EXPECT_EQ(password_record_iterations(rec), 1000);
  for (std::string bad : {"a passworD", "", "a password "}) EXPECT_FALSE(verify_password(bad, rec)) << bad;
  for (std::string broken : {std::string(""), std::string("pbkdf2-sha256$0$00$") + std::string(64, '0'),
                             std::string("md5$1000$00$") + std::string(64, '0'), rec.substr(0, rec.size() - 1)})
    EXPECT_FALSE(verify_password("a password", broken)) << broken;
  // The measured cost never drops below the floor, however fast the machine.
  EXPECT_GE(calibrate_password_iterations(std::chrono::milliseconds(1)), PASSWORD_MIN_ITERATIONS);
}

TEST(OwnerPasswords, AWeakerRecordIsRehashedAtLogin) {
  TestServer s;
  ASSERT_TRUE(s.storage().create_owner("old@b.c", hash_password("long enough pass", 1000), s.now()));
  ASSERT_EQ(s.call("POST", "/api/v1/owner/login", dump({{"email", "old@b.c"}, {"password", "long enough pass"}})).status, 200);
  auto owner = s.storage().find_owner_by_email("old@b.c");
  ASSERT_TRUE(owner);
  EXPECT_EQ(password_record_iterations(owner->password_hash), s.app().settings().password_iterations);
  EXPECT_TRUE(verify_password("long enough pass", owner->password_hash));
}

}  // namespace
}  // namespace hw::cloud_server::test
