// The installed program on a machine without a clock service that answers (timedatectl fails, as
// it does without systemd as PID 1): it asks time servers itself, here two on loopback, and
// reports the clock verified only when they answer and agree with it.
#include <gtest/gtest.h>

#include <memory>

#include "support/install_fixture.h"
#include "support/sntp_responder.h"

namespace hw::test {
namespace {

struct ClockCase {
  const char* name;
  SntpResponder::Kind kind;
  double offset;
  bool verified;
  const char* log;  // a line the check logs (on standard error, for the status command)
};

class SntpClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SntpClock, StatusReportsWhatTheTimeServersSay) {
  const ClockCase& c = GetParam();
  Installation inst;
  inst.fake("timedatectl", "echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t operate.' >&2; exit 1");
  SntpResponder a("127.0.0.21", 0, c.kind, c.offset), b("127.0.0.22", 0, c.kind, c.offset);
  const std::string servers =
      "127.0.0.21:" + std::to_string(a.port()) + ",127.0.0.22:" + std::to_string(b.port());
  CmdResult r = inst.run({"status", "--json"}, "", {{"HOURWARDEN_NTP_SERVERS", servers}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("\"ntp_verified\": ") + (c.verified ? "true" : "false")), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
  EXPECT_EQ(a.requests(), 1);
  EXPECT_EQ(b.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    WithoutSystemd, SntpClock,
    ::testing::Values(
        ClockCase{"InAgreement", SntpResponder::Kind::Agree, 0, true,
                  "Clock confirmed by network time: 2 of 2 time servers agree."},
        ClockCase{"TenMinutesOut", SntpResponder::Kind::Off, 600, false, "clock differs from network time by 600 s"},
        ClockCase{"Silent", SntpResponder::Kind::Silent, 0, false,
                  "Network time check: 0 of 2 time servers answered, 2 needed"},
        ClockCase{"Malformed", SntpResponder::Kind::Unsynced, 0, false,
                  "the server is not synchronised"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hw::test
