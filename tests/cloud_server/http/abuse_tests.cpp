// What a hostile or broken client can do to the server over the wire: too-big and too-deep bodies,
// heads that trickle in, connections that never speak, garbage and floods. After each, the server
// must still answer a normal request, and answer it without waiting for the bad ones.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "test_server.h"

namespace hw::cloud_server::test {
namespace {

using namespace std::chrono_literals;

// The server answers /healthz right away (within the limit; generous, the machine is shared).
void expect_serving(TestServer& s, std::chrono::milliseconds limit = 3000ms) {
  auto t0 = std::chrono::steady_clock::now();
  Conn c(s.port());
  c.send(render({"GET", s.base_path() + "/healthz", "", {}}));
  Response r = c.read(limit);
  EXPECT_EQ(r.status, 200) << "the server stopped answering";
  EXPECT_EQ(r.body, "ok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, limit);
}

TestServerSetup short_timeouts() {
  TestServerSetup setup;
  setup.http.header_timeout = 1500ms;
  setup.http.body_timeout = 1500ms;
  return setup;
}

TEST(Abuse, OversizedBodiesAre413BeforeTheyAreRead) {
  TestServer s;
  std::string token = link_device(s, signup(s, "a@b.c"))["token"].get<std::string>();
  struct Row {
    const char* path;
    size_t declared;  // Content-Length announced; only a little of it is ever sent
  };
  const Row rows[] = {
      {"/api/v1/sync", 8 * 1024 * 1024 + 1},
      {"/api/v1/owner/login", 256 * 1024 + 1},
      {"/api/v1/pairings", 256 * 1024 + 1},
      {"/api/v1/sync", std::size_t{1} << 40},
  };
  for (const auto& row : rows) {
    Conn c(s.port());
    std::string head = "POST " + std::string(row.path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                       "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(row.declared) + "\r\n\r\n";
    c.send(head + "{\"status\":");  // the server must not wait for the rest
    Response r = c.read(5s);
    EXPECT_EQ(r.status, 413) << row.path << " " << row.declared;
    EXPECT_EQ(r.error_code(), "payload_too_large");
    EXPECT_TRUE(c.closed_within(3s)) << "the connection stays open after a 413";
  }
  // Chunked bodies have no length up front: cut off once they pass the limit.
  Conn c(s.port());
  c.send("POST /api/v1/owner/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(64 * 1024, ' ');
  bool refused = false;
  for (int i = 0; i < 8 && !refused; ++i) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    if (!c.send(std::string(size) + chunk + "\r\n")) refused = true;
  }
  Response r = c.read(5s);
  EXPECT_EQ(r.status, 413);
  // A body under the limit on the same path is fine, and the largest legal sync body is taken.
  Json big = {{"status", {{"paused", false}}}, {"usage_days", Json::array()}, {"app_days", Json::array()},
              {"domain_days", Json::array()}, {"events", Json::array()}, {"acks", Json::array()}};
  for (int i = 0; i < 500; ++i)
    big["app_days"].push_back({{"date", "2026-01-02"}, {"app", "app" + std::to_string(i) + std::string(3000, 'x')},
                               {"exe_path", std::string(1000, 'p')}, {"seconds", i}});
  std::string body = hw::json::dump(big);
  ASSERT_GT(body.size(), 1'900'000u);
  Response ok = s.call("POST", "/api/v1/sync", body, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  expect_serving(s);
}

TEST(Abuse, DeepAndMalformedJsonIs400) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  std::string token = link_device(s, a)["token"].get<std::string>();
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const std::string deep_obj = [] {
    std::string t;
    for (int i = 0; i < 60000; ++i) t += "{\"a\":";
    return t + "1" + std::string(60000, '}');
  }();
  struct Row {
    const char* what;
    std::string path;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"deep array on sync", "/api/v1/sync", "{\"status\":" + deep + "}"},
      {"deep object on sync", "/api/v1/sync", deep_obj},
      {"deep on login", "/api/v1/owner/login", deep},
      {"65 levels", "/api/v1/pairings", "{\"name\":" + std::string(64, '[') + std::string(64, ']') + "}"},
      {"truncated", "/api/v1/pairings", "{\"name\": \"pc\""},
      {"not UTF-8", "/api/v1/pairings", "{\"name\": \"\xff\xfe\"}"},
      {"a bare string", "/api/v1/pairings/token", "\"code\""},
      {"empty", "/api/v1/sync", ""},
  };
  for (const auto& row : rows) {
    Request r{"POST", row.path, row.body,
              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}};
    Response res = send_request(s.port(), r);
    EXPECT_EQ(res.status, 400) << row.what << ": " << res.body;
    EXPECT_EQ(res.error_code(), "bad_request") << row.what;
  }
  expect_serving(s);
}

TEST(Abuse, SlowHeadsAreDroppedWhileOthersAreServed) {
  TestServer s(short_timeouts());
  // Eight clients send their heads one byte every 200 ms: never finishing within the time-out.
  std::atomic<int> dropped{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      Conn c(s.port());
      std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
      for (char ch : head) {
        if (!c.send(std::string(1, ch))) {
          ++dropped;
          return;
        }
        std::this_thread::sleep_for(200ms);
        if (c.closed_within(1ms)) {
          ++dropped;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  expect_serving(s, 1000ms);  // while they trickle
  for (auto& t : slow) t.join();
  EXPECT_EQ(dropped.load(), 8);
  expect_serving(s);
}

TEST(Abuse, SilentAndStalledConnectionsAreClosed) {
  TestServer s(short_timeouts());
  std::vector<Conn> silent;
  for (int i = 0; i < 20; ++i) silent.emplace_back(s.port());
  // A body that stops half-way.
  Conn stalled(s.port());
  stalled.send("POST /api/v1/pairings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na");
  expect_serving(s, 1000ms);
  for (auto& c : silent) EXPECT_TRUE(c.closed_within(5s));
  EXPECT_TRUE(stalled.closed_within(5s));
  expect_serving(s);
}

TEST(Abuse, ConnectionsBeyondTheCapAreClosedAtOnce) {
  TestServerSetup setup = short_timeouts();
  setup.http.max_connections = 6;
  setup.http.header_timeout = 4000ms;
  TestServer s(setup);
  std::vector<Conn> held;
  for (int i = 0; i < 6; ++i) held.emplace_back(s.port());
  // Let the server take them all in before the next one knocks.
  for (int i = 0; i < 50 && s.http().open_connections() < 6; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(s.http().open_connections(), 6u);
  Conn extra(s.port());
  EXPECT_TRUE(extra.closed_within(2s)) << "a connection over the cap was kept waiting";
  held.clear();  // the held ones go; the server takes new ones again
  for (int i = 0; i < 100 && s.http().open_connections() > 0; ++i) std::this_thread::sleep_for(20ms);
  expect_serving(s);
}

TEST(Abuse, GarbageAndFloodsLeaveTheServerServing) {
  TestServer s(short_timeouts());
  const std::vector<std::string> garbage = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello on plain HTTP
      "GET\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\n" + std::string(40000, 'A') + ": b\r\n\r\n",
      std::string(1, '\0') + std::string(5000, '\xff'),
  };
  for (const auto& g : garbage) {
    Conn c(s.port());
    c.send(g);
    EXPECT_TRUE(c.closed_within(5s)) << "still open after: " << g.substr(0, 30);
  }
  // A flood of pairing starts from one address: capped, and the server still answers.
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    Response r = s.call("POST", "/api/v1/pairings",
                        hw::json::dump(Json{{"name", "pc"}, {"platform", "linux"}, {"agent_version", nullptr}}));
    if (r.status == 429) {
      ++refused;
      EXPECT_FALSE(r.header("retry-after").empty());
    }
  }
  EXPECT_EQ(refused, 12 - 5);
  expect_serving(s);
}

TEST(StorageOutage, EveryPathAnswers503NeverA401AndRecovers) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  Json linked = link_device(s, a);
  std::string token = linked["token"].get<std::string>();
  std::string d = "/api/v1/owner/devices/" + std::to_string(linked["device"]["id"].get<std::int64_t>());
  auto sync = [&] { return s.call("POST", "/api/v1/sync", "{}", {{"Authorization", "Bearer " + token}}); };
  s.break_storage();
  Response health = s.call("GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  struct Row {
    const char* what;
    std::function<Response()> call;
  };
  const std::vector<Row> rows = {
      {"sync", sync},
      {"pairing start", [&] { return s.call("POST", "/api/v1/pairings", R"({"name":"x","platform":"linux","agent_version":null})"); }},
      {"pairing poll", [&] { return s.call("POST", "/api/v1/pairings/token", R"({"device_code":"00"})"); }},
      {"login", [&] { return s.call("POST", "/api/v1/owner/login", R"({"email":"a@b.c","password":"correct horse battery"})"); }},
      {"session", [&] { return owner_call(s, a, "GET", "/api/v1/owner/session"); }},
      {"device", [&] { return owner_call(s, a, "GET", d); }},
  };
  for (const auto& row : rows) {
    Response r = row.call();
    EXPECT_EQ(r.status, 503) << row.what << ": " << r.body;
    EXPECT_EQ(r.error_code(), "unavailable") << row.what;
  }
  s.repair_storage();
  EXPECT_EQ(sync().status, 200);
  EXPECT_EQ(owner_call(s, a, "GET", d).status, 200);
  expect_serving(s);
}

TEST(Abuse, ApiNeverRedirectsAndUnknownPathsAre404) {
  TestServerSetup setup;
  setup.base_path = "/hw";
  TestServer s(setup);
  struct Row {
    std::string method, path;
    int status;
  };
  const std::vector<Row> rows = {
      {"GET", "/hw/api/v1/owner/devices/", 401},  // a trailing slash is no redirect
      {"GET", "/hw/api/v1/sync", 405},
      {"POST", "/hw/api/v1/sync/", 404},
      {"GET", "/hw/api/v2/anything", 404},
      {"POST", "/api/v1/sync", 404},  // outside the prefix
      {"GET", "/hw/healthz", 200},
      {"GET", "/hw/assets/../../etc/passwd", 404},
      {"GET", "/hw/assets/%2e%2e/%2e%2e/etc/passwd", 404},
  };
  for (const auto& row : rows) {
    Response r = send_request(s.port(), {row.method, row.path, "", {}});
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path;
    EXPECT_TRUE(r.header("location").empty());
  }
}

TEST(StaticPage, ServedWithItsHeadersOrSaysItIsNotBuilt) {
  TestServer s;
  Response missing = s.call("GET", "/");
  EXPECT_EQ(missing.status, 503);
  EXPECT_NE(missing.body.find("not built"), std::string::npos);
  std::filesystem::create_directories(s.web_root() / "assets");
  hw::test::write_text(s.web_root() / "index.html", "<!doctype html><title>owner</title>");
  hw::test::write_text(s.web_root() / "assets" / "app.js", "console.log(1)");
  hw::test::write_text(s.web_root().parent_path() / "secret.txt", "outside");
  std::filesystem::create_symlink(s.web_root().parent_path() / "secret.txt", s.web_root() / "assets" / "link.txt");
  struct Row {
    std::string path;
    int status;
    std::string type;
  };
  const std::vector<Row> rows = {{"/", 200, "text/html; charset=utf-8"},
                                 {"/pair", 200, "text/html; charset=utf-8"},
                                 {"/assets/app.js", 200, "text/javascript; charset=utf-8"},
                                 {"/assets/none.js", 404, ""},
                                 {"/assets/link.txt", 404, ""},
                                 {"/assets/.hidden", 404, ""}};
  for (const auto& row : rows) {
    Response r = s.call("GET", row.path);
    EXPECT_EQ(r.status, row.status) << row.path;
    if (row.status != 200) continue;
    EXPECT_EQ(r.header("content-type"), row.type);
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; script-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  }
}

TEST(RequestLog, OneLinePerRequestWithoutSecrets) {
  TestServer s;
  OwnerSession a = signup(s, "a@b.c");
  std::string token = link_device(s, a)["token"].get<std::string>();
  s.call("POST", "/api/v1/sync", "{}", {{"Authorization", "Bearer " + token}});
  s.call("GET", "/api/v1/owner/devices?secret=hunter2", "", {{"Cookie", a.cookie}});
  auto log = s.log();
  std::string cookie_value = a.cookie.substr(a.cookie.find('=') + 1);
  bool saw_sync = false;
  for (const auto& line : log) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(cookie_value), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    if (line.find("HTTP POST /api/v1/sync 200 ") == 0) saw_sync = true;
  }
  EXPECT_TRUE(saw_sync);
}

}  // namespace
}  // namespace hw::cloud_server::test
