// The shared device-API cases (support/device_api_cases.h) against the test fake: the fake that
// the cloud, GUI and integration tests trust must answer as the real server does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/device_api_cases.h"
#include "support/fake_cloud.h"

namespace hw::test {
namespace {

class FakePeer : public DeviceApiPeer {
 public:
  std::string base_url() override { return cloud_.base_url(); }
  void approve(const std::string&, const std::string& name) override {
    cloud_.approve(fmt::format("{:064x}", ++next_id_ * 7919), next_id_, name);
  }
  void deny(const std::string&) override { cloud_.deny("access_denied"); }
  void expire_pairings() override { cloud_.expire_pairings(); }
  // The fake knows one token: unlinking means it accepts none.
  void revoke(long long) override { cloud_.accept_token(std::string(64, 'r')); }
  // The fake has no storage: a storage failure is the reply the real server gives for one.
  void break_storage() override { cloud_.queue_status(503, "unavailable"); }
  void queue_unlock(long long) override {
    long long expires = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
    cloud_.queue_command(Json{{"id", ++next_command_},
                              {"action", "unlock"},
                              {"nonce", fmt::format("{:032x}", next_command_)},
                              {"expires_at", expires},
                              {"payload", Json{{"pause", true}, {"clear_password", false}}}});
  }

 private:
  FakeCloud cloud_;
  long long next_id_ = 0;
  long long next_command_ = 0;
};

class FakeDeviceApi : public ::testing::TestWithParam<DeviceApiCase> {};

TEST_P(FakeDeviceApi, AnswersAsTheContractSays) {
  FakePeer peer;
  GetParam().run(peer);
}

INSTANTIATE_TEST_SUITE_P(Contract, FakeDeviceApi, ::testing::ValuesIn(device_api_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hw::test
