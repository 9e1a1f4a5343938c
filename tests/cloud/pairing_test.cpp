// Pairing against the fake cloud service over loopback: the device grant from start to the one
// collection of the token, and every way a poll can end.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "cloud/pairing.h"
#include "foundation/config.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace hw::cloud {
namespace {

using test::FakeCloud;
using test::ScriptedReply;

TEST(Pairing, StartPollApproveCollectOnce) {
  FakeCloud cloud;
  Json started = start_pairing("büro-pc", "linux", std::string("1.4.1"), cloud.base_url());
  EXPECT_EQ(json::to_text(started["device_code"]), cloud.last_device_code());
  EXPECT_EQ(json::to_text(started["user_code"]), cloud.last_user_code());
  EXPECT_TRUE(started["verification_uri"].is_string());

  const std::string code = json::to_text(started["device_code"]);
  EXPECT_EQ(poll_pairing(code, cloud.base_url()), std::nullopt);
  EXPECT_EQ(poll_pairing(code, cloud.base_url()), std::nullopt);

  cloud.approve("device-token-xyz", 42, "Büro");
  std::optional<Json> approved = poll_pairing(code, cloud.base_url());
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(*approved, Json::parse(R"({"token": "device-token-xyz", "device": {"id": 42, "name": "Büro"}})"));

  // The token is handed out once; a second collection is refused by the service.
  try {
    poll_pairing(code, cloud.base_url());
    FAIL() << "a second collection succeeded";
  } catch (const CloudError& e) {
    EXPECT_STREQ(e.what(), "HTTP 400: expired_token");
    EXPECT_EQ(e.status, 400);
  }

  auto got = cloud.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].target, "/api/v1/pairings");
  EXPECT_EQ(got[0].body, "{\"name\": \"b\xc3\xbcro-pc\", \"platform\": \"linux\", \"agent_version\": \"1.4.1\"}");
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].target, "/api/v1/pairings/token");
    EXPECT_EQ(got[i].body, "{\"device_code\": \"" + code + "\"}");
  }
  // No call of the pairing carries a token.
  for (const auto& r : got) EXPECT_EQ(r.headers.count("authorization"), 0u) << r.target;
}

TEST(Pairing, MissingAgentVersionIsSentAsNull) {
  FakeCloud cloud;
  start_pairing("PC", "windows", std::nullopt, cloud.base_url());
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].body, R"({"name": "PC", "platform": "windows", "agent_version": null})");
}

TEST(Pairing, DefaultOriginIsTheConfiguredCloud) {
  FakeCloud cloud;
  // Nothing configured: no built-in server is tried.
  EXPECT_THROW(
      {
        try {
          start_pairing("PC", "linux", std::string("1.4.1"));
        } catch (const CloudError& e) {
          EXPECT_STREQ(e.what(), "no Hourwarden Cloud server address is set");
          throw;
        }
      },
      CloudError);
  {
    test::ScopedEnv env("HOURWARDEN_CLOUD_BASE_URL", cloud.base_url().c_str());
    config::init_constants();
    Json started = start_pairing("PC", "linux", std::string("1.4.1"));
    EXPECT_EQ(poll_pairing(json::to_text(started["device_code"])), std::nullopt);
  }
  config::init_constants();
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST(Pairing, PollOutcomes) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool pending;                    // null returned
    std::optional<std::string> error;  // CloudError message
    std::optional<int> status;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"400 pending", {.status = 400, .body = R"({"error": {"code": "authorization_pending"}})"}, true, {}, {}, {}},
      {"400 slow down", {.status = 400, .body = R"({"error": {"code": "slow_down"}})"}, false,
       "HTTP 400: slow_down", 400, "slow_down"},
      {"400 denied", {.status = 400, .body = R"({"error": {"code": "access_denied"}})"}, false,
       "HTTP 400: access_denied", 400, "access_denied"},
      {"400 without code", {.status = 400, .body = "bad request"}, false, "HTTP 400: bad request", 400, std::nullopt},
      {"200 pending", {.status = 200, .body = R"({"error": {"code": "authorization_pending"}})"}, true, {}, {}, {}},
      {"200 refused", {.status = 200, .body = R"({"error": {"code": "access_denied"}})"}, false,
       "pairing refused: access_denied", std::nullopt, "access_denied"},
      {"200 error without code", {.status = 200, .body = R"({"error": {"message": "no"}})"}, false,
       "pairing refused: unknown", std::nullopt, std::nullopt},
      {"500 pending code", {.status = 500, .body = R"({"error": {"code": "authorization_pending"}})"}, true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    FakeCloud cloud;
    cloud.queue_reply(c.reply);
    try {
      std::optional<Json> r = poll_pairing("dc", cloud.base_url());
      EXPECT_TRUE(c.pending) << c.name << ": returned " << (r ? r->dump() : "null");
      EXPECT_FALSE(r.has_value()) << c.name;
    } catch (const CloudError& e) {
      EXPECT_FALSE(c.pending) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error.value_or("")) << c.name;
      EXPECT_EQ(e.status, c.status) << c.name;
      EXPECT_EQ(e.code, c.code) << c.name;
    }
  }
}

TEST(Pairing, ApprovedRepliesAreReturnedWhole) {
  // An empty error object is no refusal; other members of the reply are passed through.
  const std::vector<std::string> bodies = {
      R"({"token": "t", "device": {"id": 1, "name": ""}, "error": {}})",
      R"({"token": "t", "device": {"id": 7, "name": "n"}, "expires_in": 10})",
  };
  for (const auto& body : bodies) {
    FakeCloud cloud;
    cloud.queue_reply({.status = 200, .body = body});
    std::optional<Json> r = poll_pairing("dc", cloud.base_url());
    ASSERT_TRUE(r.has_value()) << body;
    EXPECT_EQ(*r, Json::parse(body));
  }
}

TEST(Pairing, DeniedPairingEndsThePoll) {
  FakeCloud cloud;
  Json started = start_pairing("PC", "darwin", std::string("1.4.1"), cloud.base_url());
  const std::string code = json::to_text(started["device_code"]);
  EXPECT_EQ(poll_pairing(code, cloud.base_url()), std::nullopt);
  cloud.deny("access_denied");
  EXPECT_THROW(
      {
        try {
          poll_pairing(code, cloud.base_url());
        } catch (const CloudError& e) {
          EXPECT_EQ(e.code, "access_denied");
          throw;
        }
      },
      CloudError);
}

TEST(Pairing, PollOnABackgroundThreadWhileAnotherPairingStarts) {
  FakeCloud cloud;
  Json first = start_pairing("PC", "linux", std::string("1.4.1"), cloud.base_url());
  const std::string code = json::to_text(first["device_code"]);
  std::optional<Json> result;
  std::thread poller([&] {
    for (int i = 0; i < 200 && !result; ++i) {
      result = poll_pairing(code, cloud.base_url());
      if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int i = 0; i < 5; ++i) start_pairing("PC-" + std::to_string(i), "linux", std::nullopt, cloud.base_url());
  cloud.approve("tok", 9, "PC");
  poller.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(json::to_text((*result)["token"]), "tok");
}

}  // namespace
}  // namespace hw::cloud
