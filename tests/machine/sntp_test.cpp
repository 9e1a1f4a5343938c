// POSIX only: the time servers on loopback are POSIX sockets (the test utilities use arpa/inet.h).
// Our own network time check, for machines whose clock service cannot answer: the reply checks
// on hand-made packets, and whole checks against time servers on loopback whose names a real
// dnsmasq resolves (standing in for the DNS proxy's upstream resolvers).
#include <gtest/gtest.h>

#include <memory>

#include "dns/dnsmasq_fixture.h"
#include "enforcement/machine/ntp.h"
#include "enforcement/machine/sntp.h"
#include "machine_test_env.h"
#include "support/sntp_responder.h"

namespace hw::test {
namespace {

using namespace std::chrono_literals;
using dns::Bytes;
using machine::NtpEnv;
using Kind = SntpResponder::Kind;
using Lines = std::vector<std::string>;

constexpr std::uint64_t SEC = std::uint64_t{1} << 32;

void put64(Bytes& b, size_t pos, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// A server reply: first byte (leap, version, mode), stratum, and the three time stamps.
Bytes reply(std::uint8_t first, std::uint8_t stratum, std::uint64_t originate, std::uint64_t rx, std::uint64_t tx,
            size_t size = 48) {
  Bytes b(48, 0);
  b[0] = first;
  b[1] = stratum;
  put64(b, 24, originate);
  put64(b, 32, rx);
  put64(b, 40, tx);
  b.resize(size);
  return b;
}

TEST(SntpReply, OnlyAGenuineSynchronisedServerReplyGivesAnOffset) {
  const std::uint64_t nonce = 0x1122334455667788ULL;
  const std::uint64_t t1 = machine::_ntp_timestamp(std::chrono::system_clock::now());
  const std::uint64_t t4 = t1 + SEC / 10;  // 100 ms round trip, 50 ms each way
  const std::uint8_t server = (0 << 6) | (4 << 3) | 4;
  struct Case {
    const char* what;
    Bytes reply;
    std::optional<double> offset;
    const char* why;
  } cases[] = {
      {"in agreement", reply(server, 2, nonce, t1 + SEC / 20, t1 + SEC / 20), 0.0, ""},
      {"ten minutes ahead", reply(server, 2, nonce, t1 + 600 * SEC + SEC / 20, t1 + 600 * SEC + SEC / 20), 600.0, ""},
      {"ten minutes behind", reply(server, 1, nonce, t1 - 600 * SEC + SEC / 20, t1 - 600 * SEC + SEC / 20), -600.0, ""},
      {"version 3 server", reply((3 << 3) | 4, 3, nonce, t1 + SEC / 20, t1 + SEC / 20), 0.0, ""},
      {"leap second pending is still synchronised", reply((1 << 6) | (4 << 3) | 4, 2, nonce, t1 + SEC / 20, t1 + SEC / 20), 0.0, ""},
      {"client mode echo", reply((4 << 3) | 3, 2, nonce, t1, t1), std::nullopt, "not a server reply"},
      {"broadcast mode", reply((4 << 3) | 5, 2, nonce, t1, t1), std::nullopt, "not a server reply"},
      {"leap indicator 3", reply((3 << 6) | (4 << 3) | 4, 2, nonce, t1, t1), std::nullopt, "the server is not synchronised"},
      {"stratum 16", reply(server, 16, nonce, t1, t1), std::nullopt, "the server is not synchronised"},
      {"kiss of death", reply(server, 0, nonce, t1, t1), std::nullopt, "the server refused (kiss of death)"},
      {"another request's reply", reply(server, 2, nonce + 1, t1, t1), std::nullopt, "a reply to another request"},
      {"no transmit time", reply(server, 2, nonce, t1, 0), std::nullopt, "a reply without a transmit time"},
      {"no receive time", reply(server, 2, nonce, 0, t1), std::nullopt, "a reply without a receive time"},
      {"47 bytes", reply(server, 2, nonce, t1, t1, 47), std::nullopt, "a reply shorter than 48 bytes"},
      {"version 0", reply(4, 2, nonce, t1, t1), std::nullopt, "an unknown NTP version"},
  };
  for (const auto& c : cases) {
    std::string why;
    auto got = machine::_sntp_offset(c.reply, nonce, t1, t4, &why);
    ASSERT_EQ(got.has_value(), c.offset.has_value()) << c.what << ": " << why;
    if (c.offset) EXPECT_NEAR(*got, *c.offset, 1e-6) << c.what;
    else EXPECT_EQ(why, c.why) << c.what;
  }
}

TEST(SntpReply, RequestIsA48ByteVersion4ClientPacketCarryingTheNonce) {
  Bytes r = machine::_sntp_request(0x0102030405060708ULL);
  ASSERT_EQ(r.size(), machine::SNTP_PACKET_SIZE);
  EXPECT_EQ(r[0], (4 << 3) | 3);
  EXPECT_EQ(Bytes(r.begin() + 40, r.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 40), Bytes(39, 0));  // nothing else about us goes out
}

TEST(SntpTimestamps, CountFrom1900AndSurviveTheEraWrap) {
  using std::chrono::system_clock;
  EXPECT_EQ(machine::_ntp_timestamp(system_clock::time_point{}), machine::NTP_UNIX_EPOCH << 32);
  EXPECT_EQ(machine::_ntp_timestamp(system_clock::time_point{} + 1500ms), ((machine::NTP_UNIX_EPOCH + 1) << 32) | (SEC / 2));
  // 2036-02-07 06:28:16 UTC: the seconds field wraps to zero; a reply just after it still gives
  // the right offset to a request sent just before.
  const std::uint64_t before = (0xFFFFFFFFULL << 32) | (SEC / 2);  // 0.5 s before the wrap
  const std::uint64_t after = SEC / 2;                              // 0.5 s after it
  const std::uint8_t server = (4 << 3) | 4;
  auto got = machine::_sntp_offset(reply(server, 2, 7, after, after), 7, before, before);
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, 1.0, 1e-6);
}

// A DNS answer: the question, then (name, type, rdata) records, names compressed to the question.
Bytes answer(const std::string& qname, std::uint16_t flags, const std::vector<std::pair<std::uint16_t, Bytes>>& rrs,
             std::uint16_t qtype = 1) {
  Bytes b = machine::_a_query(qname, 0x4242);
  b[2] = static_cast<std::uint8_t>(flags >> 8);
  b[3] = static_cast<std::uint8_t>(flags);
  b[7] = static_cast<std::uint8_t>(rrs.size());
  b[b.size() - 3] = static_cast<std::uint8_t>(qtype);
  for (const auto& [type, rdata] : rrs) {
    Bytes rr = {0xC0, 12, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60,
                static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())};
    rr.insert(rr.end(), rdata.begin(), rdata.end());
    b.insert(b.end(), rr.begin(), rr.end());
  }
  return b;
}

TEST(SntpNames, AddressesComeOnlyFromAnAnswerToOurQuestion) {
  const Bytes cname = {4, 'p', 'o', 'o', 'l', 0xC0, 12};
  struct Case {
    const char* what;
    Bytes msg;
    std::vector<std::string> addrs;
  } cases[] = {
      {"two addresses", answer("time.example", 0x8180, {{1, {192, 0, 2, 1}}, {1, {192, 0, 2, 2}}}), {"192.0.2.1", "192.0.2.2"}},
      {"behind a CNAME", answer("time.example", 0x8180, {{5, cname}, {1, {198, 51, 100, 7}}}), {"198.51.100.7"}},
      {"an AAAA record is skipped", answer("time.example", 0x8180, {{28, Bytes(16, 1)}, {1, {192, 0, 2, 9}}}), {"192.0.2.9"}},
      {"NXDOMAIN", answer("time.example", 0x8183, {{1, {192, 0, 2, 1}}}), {}},
      {"a query, not an answer", answer("time.example", 0x0100, {{1, {192, 0, 2, 1}}}), {}},
      {"another question", answer("evil.example", 0x8180, {{1, {192, 0, 2, 1}}}), {}},
      {"another type", answer("time.example", 0x8180, {{1, {192, 0, 2, 1}}}, 28), {}},
      {"a record cut short", [] {
         Bytes b = answer("time.example", 0x8180, {{1, {192, 0, 2, 1}}});
         b.resize(b.size() - 2);
         return b;
       }(), {}},
      {"nothing", Bytes{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(machine::_a_records(c.msg, "time.example"), c.addrs) << c.what;
  // The question is matched without regard to case, as DNS names are.
  EXPECT_EQ(machine::_a_records(answer("time.example", 0x8180, {{1, {192, 0, 2, 1}}}), "Time.Example"),
            std::vector<std::string>{"192.0.2.1"});
}

// Three time servers on 127.0.0.11-13 sharing one port, named time-{a,b,c}.test by a dnsmasq
// that only the check's own resolver list points at.
class SntpCheck : public MachineTest {
 protected:
  void serve(const std::vector<std::pair<Kind, double>>& kinds) {
    servers_.clear();
    for (int attempt = 0; attempt < 10 && servers_.size() < kinds.size(); ++attempt) {
      servers_.clear();
      port_ = dns::test::free_port("127.0.0.11");
      try {
        for (size_t i = 0; i < kinds.size(); ++i)
          servers_.push_back(std::make_unique<SntpResponder>("127.0.0.1" + std::to_string(i + 1), port_,
                                                             kinds[i].first, kinds[i].second));
      } catch (const std::exception&) {
        servers_.clear();  // the port was taken on one of the addresses: another one
      }
    }
    ASSERT_EQ(servers_.size(), kinds.size());
  }

  NtpEnv env(FakeRunner& runner) {
    NtpEnv e;
    e.platform = Platform::Linux;
    e.runner = &runner;
    machine::SntpOptions o;
    o.servers = {"time-a.test", "time-b.test", "time-c.test"};
    o.resolvers = [this] { return std::vector<std::string>{dns_.address()}; };
    o.port = static_cast<std::uint16_t>(port_);
    o.timeout = 1s;  // the product waits 2 s; a silent server need not hold every case that long
    e.sntp = o;
    return e;
  }

  dns::test::Dnsmasq dns_{{"time-a.test,127.0.0.11", "time-b.test,127.0.0.12", "time-c.test,127.0.0.13"}};
  std::vector<std::unique_ptr<SntpResponder>> servers_;
  int port_ = 0;
};

TEST_F(SntpCheck, WithoutAClockServiceTheTimeServersDecide) {
  const std::pair<Kind, double> agree{Kind::Agree, 0}, ahead{Kind::Off, 600}, behind{Kind::Off, -600},
      silent{Kind::Silent, 0};
  struct Case {
    const char* what;
    std::vector<std::pair<Kind, double>> servers;
    const char* state;
    std::string line;
  } cases[] = {
      {"all agree", {agree, agree, agree}, "synced", "Clock confirmed by network time: 3 of 3 time servers agree."},
      {"two of three agree", {agree, ahead, agree}, "synced", "Clock confirmed by network time: 2 of 3 time servers agree."},
      {"two agree, one silent", {silent, agree, agree}, "synced", "Clock confirmed by network time: 2 of 3 time servers agree."},
      {"the clock is ten minutes slow", {ahead, ahead, ahead}, "unsynced", "clock differs from network time by 600 s"},
      {"the clock is ten minutes fast", {behind, behind, silent}, "unsynced", "clock differs from network time by 600 s"},
      {"the majority says it is off", {ahead, agree, ahead}, "unsynced", "clock differs from network time by 600 s"},
      {"one server alone is not enough", {agree, silent, silent}, "unknown",
       "Network time check: 1 of 3 time servers answered, 2 needed (time-b.test: no answer within 1 s; time-c.test: "
       "no answer within 1 s)."},
      {"silent", {silent, silent, silent}, "unknown",
       "Network time check: 0 of 3 time servers answered, 2 needed (time-a.test: no answer within 1 s; time-b.test: "
       "no answer within 1 s; time-c.test: no answer within 1 s)."},
      {"malformed", {{Kind::ClientMode, 0}, {Kind::Unsynced, 0}, {Kind::KissOfDeath, 0}}, "unknown",
       "Network time check: 0 of 3 time servers answered, 2 needed (time-a.test: not a server reply; time-b.test: the "
       "server is not synchronised; time-c.test: the server refused (kiss of death))."},
      {"forged or broken", {{Kind::WrongOrigin, 0}, {Kind::NoTransmit, 0}, {Kind::Short, 0}}, "unknown",
       "Network time check: 0 of 3 time servers answered, 2 needed (time-a.test: a reply to another request; "
       "time-b.test: a reply without a transmit time; time-c.test: a reply shorter than 48 bytes)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.servers);
    FakeRunner runner;
    runner.on({"timedatectl"}, FakeRunner::not_found());
    clear_log();
    EXPECT_EQ(machine::ntp_state(env(runner)), c.state);
    Lines lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "timedatectl failed: [Errno 2] No such file or directory");
    EXPECT_EQ(lines[1], c.line);
    for (const auto& s : servers_) EXPECT_EQ(s->requests(), 1);  // one request each, no retries
  }
}

TEST_F(SntpCheck, AWorkingClockServiceStaysFirstAndTheServersAreNotAsked) {
  serve({{Kind::Agree, 0}, {Kind::Agree, 0}, {Kind::Agree, 0}});
  for (const char* answer : {"yes\n", "no\n"}) {
    FakeRunner runner;
    runner.on({"timedatectl"}, FakeRunner::ok(answer));
    EXPECT_EQ(machine::ntp_state(env(runner)), answer[0] == 'y' ? "synced" : "unsynced");
  }
  for (const auto& s : servers_) EXPECT_EQ(s->requests(), 0);
  // A timedatectl that runs but fails (no systemd as PID 1) hands over to the servers.
  FakeRunner runner;
  runner.on({"timedatectl"}, FakeRunner::fail(1, "System has not been booted with systemd as init system (PID 1).\n"));
  EXPECT_EQ(machine::ntp_state(env(runner)), "synced");
  for (const auto& s : servers_) EXPECT_EQ(s->requests(), 1);
}

TEST_F(SntpCheck, EachOutcomeIsLoggedOncePerChange) {
  FakeRunner runner;
  runner.on({"timedatectl"}, FakeRunner::not_found());
  NtpEnv e = env(runner);  // one service: one environment, asked every minute
  auto check = [&](std::vector<std::pair<Kind, double>> kinds, int times, const char* state) {
    serve(kinds);
    e.sntp->port = static_cast<std::uint16_t>(port_);  // the new servers' port
    for (int i = 0; i < times; ++i) EXPECT_EQ(machine::ntp_state(e), state);
  };
  check({{Kind::Off, 600}, {Kind::Off, 600}, {Kind::Off, 600}}, 3, "unsynced");
  check({{Kind::Agree, 0}, {Kind::Agree, 0}, {Kind::Agree, 0}}, 2, "synced");
  check({{Kind::Off, 600}, {Kind::Off, 600}, {Kind::Off, 600}}, 1, "unsynced");
  EXPECT_EQ(log_lines(), (Lines{"timedatectl failed: [Errno 2] No such file or directory",
                                "clock differs from network time by 600 s",
                                "Clock confirmed by network time: 3 of 3 time servers agree.",
                                "clock differs from network time by 600 s"}));
}

TEST_F(SntpCheck, NamesAreResolvedOnlyThroughTheGivenResolvers) {
  serve({{Kind::Agree, 0}, {Kind::Agree, 0}, {Kind::Agree, 0}});
  FakeRunner runner;
  runner.on({"timedatectl"}, FakeRunner::not_found());
  NtpEnv e = env(runner);
  // A resolver that never answers: the names stay unknown, whatever the system resolver knows.
  int dead = dns::test::free_port("127.0.0.1");
  e.sntp->resolvers = [dead] { return std::vector<std::string>{"127.0.0.1:" + std::to_string(dead)}; };
  e.sntp->servers = {"time-a.test", "time-b.test", "localhost"};
  EXPECT_EQ(machine::ntp_state(e), "unknown");
  for (const auto& s : servers_) EXPECT_EQ(s->requests(), 0);
  // Numeric addresses need no resolver; a server's own port beats the default one.
  e.sntp->resolvers = nullptr;
  e.sntp->servers = {"127.0.0.11", "127.0.0.12:" + std::to_string(port_), "not a name:x"};
  EXPECT_EQ(machine::ntp_state(e), "synced");
  EXPECT_EQ(servers_[0]->requests(), 1);
  EXPECT_EQ(servers_[1]->requests(), 1);
}

TEST(SntpServers, TheProductAsksTheTimeServersNoBlocklistMayCover) {
  NtpEnv e = machine::default_ntp_env();
  ASSERT_TRUE(e.sntp);
  if (std::getenv("HOURWARDEN_NTP_SERVERS")) GTEST_SKIP() << "servers overridden in this environment";
  EXPECT_EQ(e.sntp->servers, (std::vector<std::string>{"time.apple.com", "time.windows.com", "time.google.com",
                                                       "pool.ntp.org", "ntp.ubuntu.com"}));
  EXPECT_EQ(e.sntp->port, machine::NTP_PORT);
  EXPECT_EQ(e.sntp->timeout, 2s);
  // Plain environments (the tests of the tool paths) never reach for the network.
  EXPECT_FALSE(NtpEnv{}.sntp);
}

}  // namespace
}  // namespace hw::test
