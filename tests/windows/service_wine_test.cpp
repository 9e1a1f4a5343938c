// `hourwarden.exe service` as the service wrapper runs it, with Wine: the program in <root>\dist
// with its data, the system's tools beside it as recording stand-ins (a program's own folder is
// searched before the system's, where Wine keeps stubs that print nothing and succeed), a DNS
// upstream of the test's own on loopback. Only public surfaces are used: the control protocol,
// DNS, the files of the install directory and the calls the tools received.
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "control/client.h"
#include "foundation/json_text.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using namespace std::chrono_literals;
using asio::ip::udp;

bool until(const std::function<bool()>& f, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

int free_port(asio::io_context& io) {
  // A port free for both UDP and TCP on 127.0.0.1 at the moment of asking.
  for (int i = 0; i < 50; ++i) {
    udp::socket u(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    int port = u.local_endpoint().port();
    asio::ip::tcp::acceptor t(io);
    std::error_code ec;
    t.open(asio::ip::tcp::v4(), ec);
    t.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (!ec) return port;
  }
  return 0;
}

std::string dns_query(const std::string& name, uint16_t id) {
  std::string q{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// The upstream: every A question is answered with 10.1.2.3.
class Upstream {
 public:
  explicit Upstream(int port) : sock_(io_, udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port))) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    stop_ = true;
    // A datagram of our own wakes the blocked receive; closing the socket under it may not.
    std::error_code ec;
    udp::socket poke(io_, udp::endpoint(udp::v4(), 0));
    poke.send_to(asio::buffer("x", 1), sock_.local_endpoint(ec), 0, ec);
    thread_.join();
    sock_.close(ec);
  }

 private:
  void serve() {
    char buf[512];
    while (!stop_) {
      udp::endpoint from;
      std::error_code ec;
      size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n < 12) continue;
      std::string r(buf, n);
      r[2] = static_cast<char>(r[2] | 0x80);
      r[3] = static_cast<char>(0x80);
      r[7] = 1;
      r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x0a\x01\x02\x03", 16);
      sock_.send_to(asio::buffer(r), from, 0, ec);
    }
  }
  asio::io_context io_;
  udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The answer's response code and first A record ("" when none), or "timeout".
std::string ask(int port, const std::string& name) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  DWORD ms = 3000;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  s.send_to(asio::buffer(dns_query(name, 0x4242)), udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  char buf[512];
  udp::endpoint from;
  std::error_code ec;
  size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec || n < 12) return "timeout";
  int rcode = buf[3] & 0x0f;
  std::string ip;
  if (n >= 4 && (static_cast<unsigned char>(buf[7]) > 0)) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(buf) + n - 4;
    ip = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  }
  return "rcode=" + std::to_string(rcode) + (ip.empty() ? "" : " " + ip);
}

std::string hours_from_now(int hours) {
  std::time_t t = std::time(nullptr) + hours * 3600;
  std::tm tm{};
  ::localtime_s(&tm, &t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

constexpr const char* kNetshReplies =
    "interface ipv4 show interfaces|0|\\nIdx     Met         MTU          State                Name\\n"
    "---  ----------  ----------  ------------  ---------------------------\\n"
    "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\\n"
    "  7          25        1500  connected     Ethernet\\n\n"
    "interface ipv4 show dnsservers name=Ethernet|0|\\nConfiguration for interface \"Ethernet\"\\n"
    "    DNS servers configured through DHCP:  192.168.1.1\\n    Register with which suffix:           Primary only\\n\n"
    "interface ipv4 show config name=Ethernet|0|\\nConfiguration for interface \"Ethernet\"\\n"
    "    DHCP enabled:                         Yes\\n\n"
    "advfirewall|0|Ok.\n"
    "interface ipv4 set|0|\n";

struct Service {
  TempDir root;
  fs::path dist = root.path() / "dist";
  int control_port = 0, dns_port = 0, upstream_port = 0;
  PROCESS_INFORMATION pi{};

  void tool(const std::string& name, const std::string& replies) {
    fs::copy_file(HW_TEST_WIN_CHILD, dist / (name + ".exe"));
    if (!replies.empty()) write_text(dist / (name + ".replies"), replies);
  }
  std::string calls() const {
    std::error_code ec;
    return fs::exists(dist / "calls.log", ec) ? read_text(dist / "calls.log") : "";
  }
  std::string output() const { return read_text(root.path() / "service.out"); }

  bool start() {
    std::wstring cmd = L"\"" + (dist / "hourwarden.exe").wstring() + L"\" service";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = ::CreateFileW((root.path() / "service.out").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    // A console of its own, as under the service wrapper, which stops it by attaching to that
    // console and sending Ctrl+C there.
    BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                               dist.c_str(), &si, &pi);
    ::CloseHandle(out);
    return ok != 0;
  }
  bool ended_within(DWORD ms) { return ::WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0; }
  ~Service() {
    if (pi.hProcess) {
      if (!ended_within(0)) ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, 10000);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
  }
};

TEST(WindowsService, ConfirmsTheClockAnswersControlAndDnsRedirectsAndRestoresOnTheConsoleEvent) {
  // Wine has no LocalSystem: the client's check of the listener's account is replaced.
  control::set_listener_check([](const net::Endpoint4&, const net::Endpoint4&) { return net::ListenerVerdict{true, {}, ""}; });

  Service s;
  asio::io_context io;
  s.control_port = free_port(io);
  s.dns_port = free_port(io);
  s.upstream_port = free_port(io);
  ASSERT_TRUE(s.control_port && s.dns_port && s.upstream_port);
  Upstream upstream(s.upstream_port);

  fs::create_directories(s.dist);
  fs::copy_file(HW_TEST_BINARY, s.dist / "hourwarden.exe");
  fs::copy(fs::path(HW_TEST_SOURCE_ROOT) / "data", s.dist / "data", fs::copy_options::recursive);
  s.tool("netsh", kNetshReplies);
  s.tool("ipconfig", "");
  s.tool("shutdown", "");
  s.tool("powercfg", "");
  s.tool("sc", "query w32time|0|SERVICE_NAME: w32time\\n        STATE              : 4  RUNNING\n");
  s.tool("powershell", "");
  // Not synchronised yet: the service waits for the clock.
  s.tool("w32tm", "/query /status|0|Leap Indicator: 3(not synchronized)\\nStratum: 0 (unspecified)\n");

  Json profile{{"DAILY_LIMIT_HOURS", 20}, {"BLOCK_START", hours_from_now(3)}, {"BLOCK_END", hours_from_now(4)},
               {"POMODORO_START", nullptr}};
  Json cfg{{"weekday", profile}, {"weekend", profile}, {"DNS_BLOCKLIST", {"blocked.example"}},
           {"ENFORCEMENT_STARTED", true}, {"paused", false}, {"mode", "normal"}};
  write_text(s.root.path() / "config.json", hw::json::dump(cfg));

  ::SetEnvironmentVariableA("HOURWARDEN_CONTROL_PORT", std::to_string(s.control_port).c_str());
  ::SetEnvironmentVariableA("HOURWARDEN_DNS_PROXY_PORT", std::to_string(s.dns_port).c_str());
  ::SetEnvironmentVariableA("HOURWARDEN_DNS_UPSTREAMS", ("127.0.0.1:" + std::to_string(s.upstream_port)).c_str());
  ::SetEnvironmentVariableA("HOURWARDEN_NTP_RETRY_SEC", "1");
  ::SetEnvironmentVariableA("HOURWARDEN_NTP_SERVERS", "127.0.0.1:1");
  ASSERT_TRUE(s.start());

  auto status = [&] { return control::send_command("status", std::nullopt, std::nullopt, 3.0, s.control_port); };
  // The control port answers while the clock is unconfirmed, and says the service is starting.
  ASSERT_TRUE(until([&] { return status()["ok"] == true; }, 60s)) << s.output();
  EXPECT_EQ(status()["data"]["starting"], true) << s.output();

  // DNS filtering works from the start, through the resolver redirect.
  ASSERT_TRUE(until([&] { return ask(s.dns_port, "allowed.example") == "rcode=0 10.1.2.3"; }, 30s)) << s.output();
  EXPECT_EQ(ask(s.dns_port, "blocked.example"), "rcode=3");
  EXPECT_EQ(ask(s.dns_port, "www.blocked.example"), "rcode=3");
  ASSERT_TRUE(until([&] { return s.calls().find("netsh [interface] [ipv4] [set] [dnsservers] [name=Ethernet] [static] [127.0.0.1]") != std::string::npos; }, 30s))
      << s.calls() << s.output();
  EXPECT_TRUE(fs::exists(s.root.path() / "dns_state.json"));

  // The clock is confirmed: the service is ready.
  write_text(s.dist / "w32tm.replies", "/query /status|0|Leap Indicator: 0(no warning)\\nStratum: 2 (secondary reference - syncd by (S)NTP)\n");
  ASSERT_TRUE(until([&] { return status()["data"]["starting"] == false; }, 60s)) << s.output();
  EXPECT_NE(s.calls().find("w32tm [/query] [/status]"), std::string::npos);

  // The console control event (the wrapper's stop): the redirect is rolled back to DHCP, the
  // record of it removed, and the service ends.
  // As the wrapper does it: onto the service's console, Ctrl+C to everything on it but ourselves.
  ::FreeConsole();
  ASSERT_TRUE(::AttachConsole(s.pi.dwProcessId)) << ::GetLastError();
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
  const bool ended = s.ended_within(60000);
  ::FreeConsole();
  ASSERT_TRUE(ended) << s.output();
  EXPECT_NE(s.calls().find("netsh [interface] [ipv4] [set] [dnsservers] [name=Ethernet] [dhcp]"), std::string::npos)
      << s.calls();
  EXPECT_FALSE(fs::exists(s.root.path() / "dns_state.json"));
  EXPECT_EQ(ask(s.dns_port, "allowed.example"), "timeout");
}

}  // namespace
}  // namespace hw::test
