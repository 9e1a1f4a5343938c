// The fake cloud service that the sync and service tests lean on: its sync bookkeeping, its
// scripted and held replies, and its signing helper checked against the openssl tool and
// against the machine's own verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "cloud/http.h"
#include "cloud/signing.h"
#include "control/control_env.h"
#include "crypto/password.h"
#include "foundation/process.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace hw::cloud {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;

std::string tool_hex(const proc::RunResult& r) {
  // "openssl kdf" prints AA:BB:..., "openssl mac" prints AABB...; both in upper case.
  std::string out;
  for (char c : r.out)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(FakeCloudSigning, MacIsWhatTheOpensslToolComputesOverTheCanonicalText) {
#ifdef _WIN32
  GTEST_SKIP() << "the openssl tool is a program of the Linux machine; on Windows the signing is checked "
                  "against the shared vectors (DeviceSigning tests)";
#endif
  const std::string password = "corr\xc3\xa9" "ct horse";
  const std::string salt = "00112233445566778899aabbccddeeff";
  const int iterations = 1000;
  Json payload = Json::parse(R"({"b": 1, "a": {"d": true, "c": null, "s": "Grü\n"}})");
  Json cmd = test::sign_set_policy(password, salt, iterations, 42, "nonce-1", 1700000000, payload, "cmd-7");

  // The canonical text written out by hand, as a browser's code would build it.
  test::TempDir dir;
  const std::string canonical = "42\nset_policy\nnonce-1\n1700000000\n"
                                "{\"a\":{\"c\":null,\"d\":true,\"s\":\"Gr\xc3\xbc\\n\"},\"b\":1}";
  test::write_text(dir / "canonical", canonical);

  auto& runner = proc::system_runner();
  proc::RunResult key = runner.run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                    "pass:" + password, "-kdfopt", "hexsalt:" + salt, "-kdfopt",
                                    "iter:" + std::to_string(iterations), "PBKDF2"},
                                   proc::with_timeout(30s));
  ASSERT_TRUE(key.ok()) << key.err;
  proc::RunResult mac = runner.run({"openssl", "mac", "-digest", "SHA256", "-macopt", "hexkey:" + tool_hex(key),
                                    "-in", (dir / "canonical").string(), "HMAC"},
                                   proc::with_timeout(30s));
  ASSERT_TRUE(mac.ok()) << mac.err;

  EXPECT_EQ(cmd["mac"], tool_hex(mac));
  EXPECT_EQ(cmd["id"], "cmd-7");
  EXPECT_EQ(cmd["action"], "set_policy");
  EXPECT_EQ(cmd["nonce"], "nonce-1");
  EXPECT_EQ(cmd["expires_at"], 1700000000);
  EXPECT_EQ(cmd["payload"], payload);
}

class FakeCloudMachine : public test::InstallTest {};

TEST_F(FakeCloudMachine, SignedFromThePasswordVerifiesOnTheMachine) {
  crypto::save_secret(crypto::hash_password("owner-pw"));
  Json params = signing_parameters();
  const std::string salt = json::to_text(params["control_salt"]);
  const int iterations = params["control_iterations"].get<int>();
  Json payload = {{"weekday", {{"DAILY_LIMIT_HOURS", 2}}}, {"weekend", {{"DAILY_LIMIT_HOURS", 3}}}};

  Json good = test::sign_set_policy("owner-pw", salt, iterations, 5, "n", 1900000000, payload);
  EXPECT_TRUE(verify_mac(5, good));
  EXPECT_FALSE(verify_mac(6, good)) << "signed for another device";
  EXPECT_FALSE(verify_mac(5, test::sign_set_policy("other-pw", salt, iterations, 5, "n", 1900000000, payload)));
}

TEST(FakeCloudSync, BearerTokenRepliesInOrderAndRecords) {
  FakeCloud cloud;
  cloud.accept_token("dev-token");
  cloud.queue_sync_reply({{"commands", {{{"id", 1}}}}});
  cloud.queue_sync_reply({{"commands", {{{"id", 2}}}}});

  EXPECT_THROW(request(cloud.base_url(), "/api/v1/sync", {{"n", 0}}, std::string("wrong")), CloudError);
  EXPECT_EQ(request(cloud.base_url(), "/api/v1/sync", {{"n", 1}}, std::string("dev-token"))["commands"][0]["id"], 1);
  EXPECT_EQ(request(cloud.base_url(), "/api/v1/sync", {{"n", 2}}, std::string("dev-token"))["commands"][0]["id"], 2);
  // Nothing scripted: the server's own reply, no commands and its clock.
  Json plain = request(cloud.base_url(), "/api/v1/sync", {{"n", 3}}, std::string("dev-token"));
  EXPECT_EQ(plain["commands"], Json::array());
  EXPECT_TRUE(plain["server_time"].is_number_integer());
  EXPECT_EQ(plain.size(), 2u);

  auto syncs = cloud.syncs();
  ASSERT_EQ(syncs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(syncs[i].json["n"], i);
    EXPECT_EQ(syncs[i].authorized, i > 0);
  }
  EXPECT_TRUE(cloud.wait_for_syncs(4, 0ms));
  EXPECT_FALSE(cloud.wait_for_syncs(5, 50ms));
}

TEST(FakeCloudSync, WaitForSyncsWakesOnArrival) {
  FakeCloud cloud;
  cloud.accept_token("t");
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    request(cloud.base_url(), "/api/v1/sync", Json::object(), std::string("t"));
  });
  EXPECT_TRUE(cloud.wait_for_syncs(1, 20s));
  late.join();
}

TEST(FakeCloudSync, StoppingDoesNotWaitForAHeldReply) {
  std::optional<FakeCloud> cloud(std::in_place);
  cloud->accept_token("t");
  cloud->hold_replies(60s);
  std::thread client([&, url = cloud->base_url()] {
    try {
      request(url, "/api/v1/sync", Json::object(), std::string("t"));
    } catch (const std::exception&) {
      // The fake went away mid-hold: the reply is lost, which is the point.
    }
  });
  ASSERT_TRUE(cloud->wait_for_syncs(1, 20s));
  auto started = std::chrono::steady_clock::now();
  cloud.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  client.join();
}

}  // namespace
}  // namespace hw::cloud
