#pragma once
// One table of device-API cases, run through the machine's own client (cloud/http.h,
// cloud/pairing.h) against every peer that claims to be a cloud server: the test fake and the real
// `hourwarden-cloud`. When the two disagree, one of them is wrong about the contract
// (docs/cloud-api.md), and the tests that trust the fake would be proving nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cloud/http.h"
#include "cloud/pairing.h"
#include "foundation/json_text.h"

namespace hw::test {

// What a case needs a peer to do on the server's side (the owner's part, or trouble).
class DeviceApiPeer {
 public:
  virtual ~DeviceApiPeer() = default;
  virtual std::string base_url() = 0;
  // The owner approves (or denies) the pairing shown with this user code ("XXXX-XXXX").
  virtual void approve(const std::string& user_code, const std::string& name) = 0;
  virtual void deny(const std::string& user_code) = 0;
  // Every pairing started so far is past its 900 seconds.
  virtual void expire_pairings() = 0;
  // The owner unlinks the device.
  virtual void revoke(long long device_id) = 0;
  // The server's storage stops answering (and stays so for the rest of the case).
  virtual void break_storage() = 0;
  // The owner queues an unlock {pause, clear_password: false} for the device.
  virtual void queue_unlock(long long device_id) = 0;
};

struct DeviceApiCase {
  const char* name;
  std::function<void(DeviceApiPeer&)> run;
};

// What gtest prints for a case: its name.
inline void PrintTo(const DeviceApiCase& c, std::ostream* os) { *os << c.name; }

namespace device_api_detail {

using hw::cloud::CloudError;
using Json = hw::json::Json;

inline Json start(DeviceApiPeer& peer) {
  return hw::cloud::start_pairing("case-pc", "linux", std::string("1.0.0"), peer.base_url());
}

inline std::optional<CloudError> poll_error(DeviceApiPeer& peer, const std::string& device_code) {
  try {
    hw::cloud::poll_pairing(device_code, peer.base_url());
  } catch (const CloudError& e) {
    return e;
  }
  return std::nullopt;
}

// Pairs a machine and returns the approved poll's reply ({token, device}).
inline Json link(DeviceApiPeer& peer, const std::string& name = "case-pc") {
  Json started = start(peer);
  peer.approve(started["user_code"].get<std::string>(), name);
  auto reply = hw::cloud::poll_pairing(started["device_code"].get<std::string>(), peer.base_url());
  if (!reply) throw std::runtime_error("approved pairing still pending");
  return *reply;
}

inline Json sync_body(const Json& acks = Json::array()) {
  return Json{{"status", Json{{"paused", false}, {"ntp_state", "synced"}, {"agent_version", "1.0.0"},
                              {"policy", Json{{"mode", "normal"}, {"DNS_BLOCKLIST", Json::array()}}}}},
              {"usage_days", Json::array({Json{{"date", "2026-01-02"}, {"time_zone", "UTC"}, {"used_seconds", 60},
                                               {"limit_seconds", 3600}, {"profile", "weekday"},
                                               {"clock_verified", true}}})},
              {"app_days", Json::array()},
              {"domain_days", Json::array()},
              {"events", Json::array({Json{{"client_event_id", "ev-1"}, {"kind", "agent_linked"},
                                           {"occurred_at", "2026-01-02T10:00:00Z"}, {"detail", nullptr}}})},
              {"acks", acks}};
}

inline Json do_sync(DeviceApiPeer& peer, const std::string& token, const Json& body = sync_body()) {
  return hw::cloud::request(peer.base_url(), "/api/v1/sync", body, token);
}

inline std::optional<CloudError> sync_error(DeviceApiPeer& peer, const std::string& token) {
  try {
    do_sync(peer, token);
  } catch (const CloudError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace device_api_detail

// A refused poll ends the tray's wait with the code it reads; each on a fresh peer.
inline DeviceApiCase refusal_case(const char* name, std::function<std::string(DeviceApiPeer&)> make_code,
                                  const char* code) {
  return {name, [make_code, code](DeviceApiPeer& peer) {
            auto e = device_api_detail::poll_error(peer, make_code(peer));
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->status, 400);
            EXPECT_EQ(e->code, code);
          }};
}

inline std::vector<DeviceApiCase> device_api_cases() {
  using namespace device_api_detail;
  std::vector<DeviceApiCase> cases = {
      refusal_case("a_denied_pairing_is_access_denied",
                   [](DeviceApiPeer& peer) {
                     Json s = start(peer);
                     peer.deny(s["user_code"].get<std::string>());
                     return s["device_code"].get<std::string>();
                   },
                   "access_denied"),
      refusal_case("an_expired_pairing_is_expired_token",
                   [](DeviceApiPeer& peer) {
                     Json s = start(peer);
                     peer.expire_pairings();
                     return s["device_code"].get<std::string>();
                   },
                   "expired_token"),
      refusal_case("an_unknown_device_code_is_invalid_grant",
                   [](DeviceApiPeer& peer) {
                     start(peer);
                     return std::string(64, 'e');
                   },
                   "invalid_grant"),
      {"start_answers_the_device_flow_fields",
       [](DeviceApiPeer& peer) {
         Json s = start(peer);
         EXPECT_TRUE(std::regex_match(s["device_code"].get<std::string>(), std::regex("[0-9a-f]{64}")));
         EXPECT_TRUE(std::regex_match(s["user_code"].get<std::string>(),
                                      std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")));
         std::string uri = s["verification_uri"].get<std::string>();
         EXPECT_TRUE(uri.ends_with("/pair")) << uri;
         EXPECT_EQ(s["verification_uri_complete"], uri + "?code=" + s["user_code"].get<std::string>());
         EXPECT_EQ(s["expires_in"], 900);
         EXPECT_EQ(s["interval"], 5);
       }},
      {"poll_is_pending_until_approved",
       [](DeviceApiPeer& peer) {
         Json s = start(peer);
         EXPECT_EQ(hw::cloud::poll_pairing(s["device_code"].get<std::string>(), peer.base_url()), std::nullopt);
       }},
      {"approved_token_is_collected_once",
       [](DeviceApiPeer& peer) {
         Json s = start(peer);
         peer.approve(s["user_code"].get<std::string>(), "kitchen");
         auto first = hw::cloud::poll_pairing(s["device_code"].get<std::string>(), peer.base_url());
         ASSERT_TRUE(first.has_value());
         EXPECT_TRUE(std::regex_match((*first)["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
         EXPECT_TRUE((*first)["device"]["id"].is_number_integer());
         EXPECT_EQ((*first)["device"]["name"], "kitchen");
         auto again = poll_error(peer, s["device_code"].get<std::string>());
         ASSERT_TRUE(again.has_value());
         EXPECT_EQ(again->status, 400);
         EXPECT_EQ(again->code, "expired_token");
       }},
      {"sync_accepts_the_linked_token_and_refuses_others_with_401",
       [](DeviceApiPeer& peer) {
         Json linked = link(peer);
         std::string token = linked["token"].get<std::string>();
         Json reply = do_sync(peer, token);
         EXPECT_TRUE(reply["commands"].is_array());
         EXPECT_TRUE(reply["server_time"].is_number_integer());
         for (std::string other : {std::string(64, '0'), std::string("not-a-token"), std::string()}) {
           auto e = sync_error(peer, other);
           ASSERT_TRUE(e.has_value()) << other;
           EXPECT_EQ(e->status, 401) << other;
           EXPECT_EQ(e->code, "invalid_token") << other;
         }
       }},
      {"a_revoked_token_gets_401",
       [](DeviceApiPeer& peer) {
         Json linked = link(peer);
         peer.revoke(linked["device"]["id"].get<long long>());
         auto e = sync_error(peer, linked["token"].get<std::string>());
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(e->status, 401);
         EXPECT_EQ(e->code, "invalid_token");
       }},
      {"a_resent_body_is_accepted_again",
       [](DeviceApiPeer& peer) {
         Json linked = link(peer);
         std::string token = linked["token"].get<std::string>();
         EXPECT_NO_THROW(do_sync(peer, token));
         EXPECT_NO_THROW(do_sync(peer, token));  // the device resends after a lost reply
       }},
      {"commands_come_until_acknowledged",
       [](DeviceApiPeer& peer) {
         Json linked = link(peer);
         std::string token = linked["token"].get<std::string>();
         peer.queue_unlock(linked["device"]["id"].get<long long>());
         Json first = do_sync(peer, token);
         ASSERT_EQ(first["commands"].size(), 1u);
         Json cmd = first["commands"][0];
         EXPECT_EQ(cmd["action"], "unlock");
         EXPECT_TRUE(cmd["nonce"].is_string());
         EXPECT_GT(cmd["expires_at"].get<long long>(), first["server_time"].get<long long>());
         EXPECT_EQ(cmd["payload"]["pause"], true);
         EXPECT_FALSE(cmd.contains("mac"));
         // Its ack was lost: it comes again, the same.
         Json second = do_sync(peer, token);
         ASSERT_EQ(second["commands"].size(), 1u);
         EXPECT_EQ(second["commands"][0]["id"], cmd["id"]);
         EXPECT_EQ(second["commands"][0]["nonce"], cmd["nonce"]);
         Json acked = do_sync(peer, token, sync_body(Json::array({Json{{"id", cmd["id"]}, {"result", "ok"}}})));
         EXPECT_TRUE(acked["commands"].empty()) << json::dump(acked);
       }},
      {"storage_trouble_is_5xx_never_401",
       [](DeviceApiPeer& peer) {
         Json linked = link(peer);
         peer.break_storage();
         auto e = sync_error(peer, linked["token"].get<std::string>());
         ASSERT_TRUE(e.has_value());
         ASSERT_TRUE(e->status.has_value());
         EXPECT_GE(*e->status, 500);
         EXPECT_LT(*e->status, 600);
       }},
  };
  return cases;
}

}  // namespace hw::test
