// The shared device-API cases (support/device_api_cases.h) against the real server, through the
// machine's own client, on SQLite and on PostgreSQL: the same table the fake must pass.
#include <gtest/gtest.h>

#include "support/device_api_cases.h"
#include "test_server.h"

namespace hw::cloud_server {
// What gtest prints for a backend.
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "SQLite" : "PostgreSQL"); }
}  // namespace hw::cloud_server

namespace hw::cloud_server::test {
namespace {

class RealPeer : public hw::test::DeviceApiPeer {
 public:
  explicit RealPeer(Backend backend) : server_(setup(backend)) {
    if (server_.available()) owner_ = signup(server_, "owner@example.org");
  }
  bool available() const { return server_.available(); }
  const std::string& skip_reason() const { return server_.skip_reason(); }

  std::string base_url() override { return server_.base_url(); }
  void approve(const std::string& user_code, const std::string& name) override {
    expect_ok(owner_call(server_, owner_, "POST", "/api/v1/owner/pairings/" + user_code + "/approve", {{"name", name}}));
  }
  void deny(const std::string& user_code) override {
    expect_ok(owner_call(server_, owner_, "POST", "/api/v1/owner/pairings/" + user_code + "/deny"));
  }
  void expire_pairings() override { server_.advance(901); }
  void revoke(long long device_id) override {
    Response r = owner_call(server_, owner_, "DELETE", "/api/v1/owner/devices/" + std::to_string(device_id));
    if (r.status != 204) throw std::runtime_error("revoke failed: " + r.body);
  }
  void break_storage() override { server_.break_storage(); }
  void queue_unlock(long long device_id) override {
    expect_ok(owner_call(server_, owner_, "POST", "/api/v1/owner/devices/" + std::to_string(device_id) + "/commands",
                         {{"action", "unlock"}, {"payload", {{"pause", true}, {"clear_password", false}}}}));
  }

 private:
  static TestServerSetup setup(Backend backend) {
    TestServerSetup s;
    s.backend = backend;
    s.base_path = "/hw";  // under a prefix, as a server behind a proxy path runs
    return s;
  }
  static void expect_ok(const Response& r) {
    if (r.status != 200 && r.status != 201) throw std::runtime_error("owner call failed: " + r.body);
  }
  TestServer server_;
  OwnerSession owner_;
};

using Param = std::tuple<Backend, hw::test::DeviceApiCase>;

class RealDeviceApi : public ::testing::TestWithParam<Param> {};

TEST_P(RealDeviceApi, AnswersAsTheContractSays) {
  RealPeer peer(std::get<0>(GetParam()));
  if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
  std::get<1>(GetParam()).run(peer);
}

INSTANTIATE_TEST_SUITE_P(Contract, RealDeviceApi,
                         ::testing::Combine(::testing::Values(Backend::sqlite, Backend::postgres),
                                            ::testing::ValuesIn(hw::test::device_api_cases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Backend::sqlite ? "SQLite_" : "PostgreSQL_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace hw::cloud_server::test
