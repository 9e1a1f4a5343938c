// The built `hourwarden-cloud` as a person runs it: add-owner reads the password from standard
// input (never argv), serve answers on loopback over plain HTTP or its own TLS, trusts
// X-Forwarded-For only when told to, and SIGTERM stops it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "cloud_server/app/secrets.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace hw::cloud_server::test {
namespace {

using namespace std::chrono_literals;

// Runs a command line through the shell; its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// `hourwarden-cloud serve ...` as a child process of the test, stopped by PID.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& args, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(log.c_str(), "w", stdout);
      (void)f;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      std::vector<char*> argv;
      std::string bin = HW_CLOUD_SERVER_BINARY;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ServeProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends the signal and waits (up to `limit`) for the exit status; -1 when it did not end.
  int stop(int sig, std::chrono::milliseconds limit = 10s) {
    ::kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until /healthz answers on the port (plain HTTP).
bool wait_healthy(std::uint16_t port, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (send_request(port, {"GET", "/healthz", "", {}}).status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Executable, AddOwnerTakesThePasswordFromStdinAndRefusesBadInput) {
  hw::test::TempDir dir;
  std::string bin = HW_CLOUD_SERVER_BINARY;
  std::string data = (dir.path() / "data").string();
  struct Row {
    std::string cmd;
    int status;
  };
  const std::vector<Row> rows = {
      {"printf 'long enough pass\\n' | " + bin + " add-owner --data " + data + " --email Me@Example.org", 0},
      {"printf 'long enough pass\\n' | " + bin + " add-owner --data " + data + " --email me@example.org", 1},  // taken
      {"printf 'short\\n' | " + bin + " add-owner --data " + data + " --email b@example.org", 1},
      {"printf '' | " + bin + " add-owner --data " + data + " --email c@example.org", 1},
      {bin + " add-owner --data " + data + " --email not-an-address < /dev/null", 2},
      {bin + " add-owner --email x@example.org < /dev/null", 2},                  // no storage named
      {bin + " add-owner --data " + data + " --email x@example.org --password p", 2},  // never on argv
      {bin + " serve --data " + data + " --public-url http://127.0.0.1:1 --listen nowhere", 2},
      {bin + " serve --data " + data + " --public-url ftp://x --listen 127.0.0.1:0", 2},
      {bin + " serve --data " + data + " --database postgresql://x --public-url http://127.0.0.1:1", 2},
      {bin + " serve --data " + data + " --public-url http://127.0.0.1:1 --signup maybe", 2},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.cmd + " 2>/dev/null").first, row.status) << row.cmd;
  // The owner made above signs in to a server on the same folder.
  auto storage = open_sqlite(data, 1);
  auto owner = storage->find_owner_by_email("me@example.org");
  ASSERT_TRUE(owner);
  EXPECT_TRUE(verify_password("long enough pass", owner->password_hash));
  EXPECT_EQ(storage->count_owners(), 1);
}

TEST(Executable, ServesStopsOnSigtermAndTrustsTheProxyOnlyWhenTold) {
  for (bool trust : {false, true}) {
    hw::test::TempDir dir;
    std::uint16_t port = static_cast<std::uint16_t>(hw::test::free_loopback_port());
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"serve", "--data", (dir.path() / "data").string(), "--listen",
                                     "127.0.0.1:" + std::to_string(port), "--public-url", url};
    if (trust) args.push_back("--trust-proxy");
    ServeProcess serve(args, dir.path() / "out.log");
    ASSERT_TRUE(wait_healthy(port)) << hw::test::read_text(dir.path() / "out.log");
    // The pairing records the address it came from.
    Request start{"POST", "/api/v1/pairings", R"({"name":"pc","platform":"linux","agent_version":null})",
                  {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.9, 198.51.100.7"}}};
    ASSERT_EQ(send_request(port, start).status, 200);
    EXPECT_EQ(serve.stop(SIGTERM), 0);
    std::string log = hw::test::read_text(dir.path() / "out.log");
    EXPECT_NE(log.find("hourwarden-cloud stopped"), std::string::npos) << log;
    // The last hop is the proxy's own word; the rest is the client's claim.
    EXPECT_NE(log.find(trust ? "(198.51.100.7)" : "(127.0.0.1)"), std::string::npos) << log;
    EXPECT_EQ(log.find("203.0.113.9"), std::string::npos) << log;
    // The journal-style log file beside the data.
    EXPECT_NE(hw::test::read_text(dir.path() / "data" / "hourwarden-cloud.log").find("HTTP POST /api/v1/pairings 200"),
              std::string::npos);
  }
}

TEST(Executable, ServesOverItsOwnTls) {
  hw::test::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  auto made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key + " -out " +
                  cert + " 2>/dev/null");
  ASSERT_EQ(made.first, 0) << "openssl (a test package) is needed to make a certificate";
  std::uint16_t port = static_cast<std::uint16_t>(hw::test::free_loopback_port());
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  ServeProcess serve({"serve", "--data", (dir.path() / "data").string(), "--listen", "127.0.0.1:" + std::to_string(port),
                      "--public-url", url, "--tls-cert", cert, "--tls-key", key},
                     dir.path() / "out.log");
  std::string request = "printf 'POST /api/v1/owner/signup HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n"
                        "Content-Length: 47\\r\\nConnection: close\\r\\n\\r\\n{\"email\":\"a@b.c\",\"password\":\"long enough pass\"}'";
  std::pair<int, std::string> reply;
  for (int i = 0; i < 100; ++i) {
    reply = run(request + " | openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + cert +
                " -verify_return_error 2>/dev/null");
    if (reply.second.find("HTTP/1.1") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(reply.second.find("HTTP/1.1 201"), std::string::npos) << reply.second;
  // The public URL is https: the cookie is Secure.
  EXPECT_NE(reply.second.find("; Secure"), std::string::npos) << reply.second;
  // Plain HTTP to the TLS port gets no answer.
  Conn plain(port);
  plain.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.read(3s).status, 0);
  EXPECT_EQ(serve.stop(SIGINT), 0);
}

TEST(KeepAlive, SeveralRequestsOnOneConnection) {
  TestServer s;
  Conn c(s.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = c.read(5s);
    EXPECT_EQ(r.status, 200) << i;
  }
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.read(5s).status, 200);
  EXPECT_TRUE(c.closed_within(2s));
}

}  // namespace
}  // namespace hw::cloud_server::test
