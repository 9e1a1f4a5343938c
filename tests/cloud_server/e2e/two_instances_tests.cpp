// Two `hourwarden-cloud serve` instances on one PostgreSQL database behind a real HAProxy (a
// process of the test, its configuration written here on free loopback ports): what one instance
// starts, the other continues, because sessions, pairings and job runs live in the database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backends.h"
#include "cloud/pairing.h"
#include "e2e/cloud_peer.h"
#include "support/free_port.h"

namespace hw::cloud_server::test {
namespace {

const std::string OWNER_EMAIL = "owner@example.org";
const std::string OWNER_PASSWORD = "owner password long enough";

std::string find_haproxy() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TwoInstances, BehindHaproxyShareSessionsPairingsAndRunThePruneOnce) {
  TestDatabase db(Backend::postgres);
  HW_REQUIRE_BACKEND(db);
  const std::string haproxy = find_haproxy();
  if (haproxy.empty()) {
    if (peers_required()) FAIL() << "haproxy (Debian package haproxy) is required in CI";
    GTEST_SKIP() << "no haproxy (Debian package haproxy)";
  }
  hw::test::TempDir work;
  const auto port_a = static_cast<std::uint16_t>(hw::test::free_loopback_port());
  const auto port_b = static_cast<std::uint16_t>(hw::test::free_loopback_port());
  const auto front = static_cast<std::uint16_t>(hw::test::free_loopback_port());
  ASSERT_NE(port_a, port_b);
  const std::string origin = "http://127.0.0.1:" + std::to_string(front);
  const std::vector<std::string> storage = {"--database", db.target()};
  // Both instances start together; each looks at the nightly prune on start-up.
  auto a = serve(storage, port_a, origin, work.path() / "a.out", {"--trust-proxy"});
  auto b = serve(storage, port_b, origin, work.path() / "b.out", {"--trust-proxy"});

  const auto cfg = work.path() / "haproxy.cfg";
  hw::test::write_text(cfg, "global\n  maxconn 200\n"
                            "defaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                            "frontend hw\n  bind 127.0.0.1:" + std::to_string(front) + "\n  option forwardfor\n"
                            "  default_backend instances\n"
                            "backend instances\n  balance roundrobin\n  option httpchk GET /healthz\n"
                            "  server a 127.0.0.1:" + std::to_string(port_a) + " check inter 1s\n"
                            "  server b 127.0.0.1:" + std::to_string(port_b) + " check inter 1s\n");
  ChildProcess proxy({haproxy, "-db", "-f", cfg.string()}, work.path() / "haproxy.out");
  ASSERT_TRUE(wait_until([&] { return healthy(front) || !proxy.running(); }, 30s) && proxy.running())
      << proxy.output();

  // The prune ran on exactly one of the two.
  ASSERT_TRUE(wait_until([&] { return occurrences(a->output() + b->output(), "Pruned ") >= 1; }, 30s))
      << a->output() << b->output();
  std::this_thread::sleep_for(2s);  // time for a second, wrong run to show up
  EXPECT_EQ(occurrences(a->output(), "Pruned ") + occurrences(b->output(), "Pruned "), 1u)
      << a->output() << b->output();

  // An owner signs up on one instance; the session serves on the other, and through the proxy on both.
  OwnerSession owner(port_a, OWNER_EMAIL, OWNER_PASSWORD, /*signup=*/true);
  owner.use_port(port_b);
  EXPECT_EQ(owner.get("session").status, 200);
  Response other = send_request(port_b, {"GET", "/api/v1/owner/session", "", {{"Cookie", "hw_session=00"}}});
  EXPECT_EQ(other.status, 401);  // a made-up cookie is nobody's session on either
  OwnerSession via_proxy(front, OWNER_EMAIL, OWNER_PASSWORD);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(via_proxy.get("session").status, 200) << i;
  for (ChildProcess* instance : {a.get(), b.get()})
    EXPECT_GE(occurrences(instance->output(), "HTTP GET /api/v1/owner/session 200"), 2u) << instance->output();

  // A pairing started on one instance is approved on the other and collected through the proxy.
  Json pairing = hw::cloud::start_pairing("Den PC", "Linux", "1.0.0", "http://127.0.0.1:" + std::to_string(port_a));
  const std::string code = hw::json::to_text(pairing["user_code"]);
  owner.use_port(port_b);
  Response approved = owner.post("pairings/" + code + "/approve", Json::object());
  ASSERT_EQ(approved.status, 200) << approved.body;
  std::optional<Json> token = hw::cloud::poll_pairing(hw::json::to_text(pairing["device_code"]), origin);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ((*token)["device"].value("id", 0LL), approved.json()["device"].value("id", -1LL));
  // The machine's token works on both instances.
  for (std::uint16_t port : {port_a, port_b, front}) {
    Response sync = send_request(port, {"POST", "/api/v1/sync", R"({"status":{"paused":false}})",
                                        {{"Content-Type", "application/json"},
                                         {"Authorization", "Bearer " + hw::json::to_text((*token)["token"])}}});
    EXPECT_EQ(sync.status, 200) << port << " " << sync.body;
  }
  Json devices = owner.json("devices")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(hw::json::to_text(devices[0]["name"]), "Den PC");

  EXPECT_NE(proxy.stop(SIGTERM), -1) << proxy.output();  // haproxy ends a hard stop with 143
  EXPECT_EQ(a->stop(SIGTERM), 0);
  EXPECT_EQ(b->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace hw::cloud_server::test
