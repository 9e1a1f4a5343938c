// The cloud client against the fake cloud service over real loopback HTTP: what goes on the wire,
// which URLs it refuses before connecting, and how every kind of failure reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "cloud/http.h"
#include "foundation/config.h"
#include "foundation/process.h"
#include "support/fake_cloud.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace hw::cloud {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::ScriptedReply;

// An environment override of a constant for one scope; the constants are published again when
// it starts and when it ends.
class ScopedConstant {
 public:
  ScopedConstant(const char* name, const char* value) {
    env_.emplace(name, value);
    config::init_constants();
  }
  ~ScopedConstant() {
    env_.reset();
    config::init_constants();
  }

 private:
  std::optional<test::ScopedEnv> env_;
};

// A loopback port nobody listens on: bound, read, closed.
int closed_port() {
  int fd = test::open_socket(AF_INET, SOCK_STREAM);
  sockaddr_in a = test::loopback_v4(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  test::close_socket(fd);
  return ntohs(a.sin_port);
}

// What the client throws, captured for comparison.
struct Outcome {
  enum Kind { Reply, Cloud, Ordinary } kind = Reply;
  Json reply;
  std::string message;
  std::optional<int> status;
  std::optional<std::string> code;
};

Outcome call(const std::string& base, const std::string& path, const Json& payload = Json::object(),
             const std::optional<std::string>& token = std::nullopt) {
  Outcome o;
  try {
    o.reply = request(base, path, payload, token);
  } catch (const CloudError& e) {
    o.kind = Outcome::Cloud;
    o.message = e.what();
    o.status = e.status;
    o.code = e.code;
  } catch (const std::exception& e) {
    o.kind = Outcome::Ordinary;
    o.message = e.what();
  }
  return o;
}

#ifdef _WIN32
constexpr const char* AGENT = "Hourwarden/1.4.1 (windows)";
#else
constexpr const char* AGENT = "Hourwarden/1.4.1 (linux)";
#endif

TEST(CloudHttp, UserAgentNamesVersionAndSystem) {
  EXPECT_EQ(user_agent(), AGENT);
}

TEST(CloudHttp, RequestOnTheWireHasTheExactBodyAndHeaders) {
  FakeCloud cloud;
  cloud.accept_token("tok-1");
  // Key order kept, ", " and ": " separators, non-ASCII written as UTF-8, nested values.
  Json payload = Json::parse(R"({"status": {"paused": false, "n": 3}, "name": "Zoë's PC ☕", "list": [1, "a\"b"], "none": null})");
  Json reply = request(cloud.base_url() + "/", "/api/v1/sync", payload, std::string("tok-1"));
  EXPECT_EQ(reply["commands"], Json::array());
  EXPECT_TRUE(reply["server_time"].is_number_integer());

  auto got = cloud.requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/sync");
  EXPECT_EQ(r.body, "{\"status\": {\"paused\": false, \"n\": 3}, \"name\": \"Zo\xc3\xab's PC \xe2\x98\x95\", "
                    "\"list\": [1, \"a\\\"b\"], \"none\": null}");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("user-agent"), AGENT);
  EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("expect"), "");
  EXPECT_TRUE(r.authorized);
}

TEST(CloudHttp, AuthorizationOnlyWithANonEmptyToken) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""}, {std::string(""), ""}, {std::string("abc"), "Bearer abc"}};
  for (const auto& [token, expected] : cases) {
    FakeCloud cloud;
    call(cloud.base_url(), "/api/v1/pairings", Json::object(), token);
    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("authorization"), expected) << expected;
    EXPECT_EQ(got[0].headers.count("authorization"), expected.empty() ? 0u : 1u);
  }
}

TEST(CloudHttp, BaseAndPathJoinWithOneSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/api/v1/pairings"}, {"/", "/api/v1/pairings"}, {"///", "/api/v1/pairings"},
      {"/prefix/", "/prefix/api/v1/pairings"}};
  for (const auto& [suffix, target] : cases) {
    FakeCloud cloud;
    call(cloud.base_url() + suffix, "/api/v1/pairings");
    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 1u) << suffix;
    EXPECT_EQ(got[0].target, target) << suffix;
  }
}

TEST(CloudHttp, PlainHttpOnlyTo127001AndRefusedUrlsNeverConnect) {
  FakeCloud cloud;
  const std::string port = std::to_string(cloud.port());
  // Each of these would reach the fake (or try to) if the client connected.
  const std::vector<std::string> refused = {
      "http://localhost:" + port,
      "http://127.0.0.1.evil.example:" + port,
      "http://127.0.0.10:" + port,
      "http://127.0.0.1:" + port + "@localhost:" + port,  // userinfo: the host is localhost
      "http://127.0.0.1@localhost:" + port,
      "HTTP://127.0.0.1:" + port,
      "ftp://127.0.0.1:" + port,
      "127.0.0.1:" + port,
  };
  for (const auto& base : refused) {
    Outcome o = call(base, "/api/v1/pairings");
    EXPECT_EQ(o.kind, Outcome::Cloud) << base;
    EXPECT_EQ(o.message, "refusing to use a non-TLS endpoint: " + base + "/api/v1/pairings");
    EXPECT_FALSE(o.status.has_value()) << base;
    EXPECT_FALSE(o.code.has_value()) << base;
  }
  // No origin at all: said as such, not as a refused scheme.
  for (const std::string base : {"", "   "}) {
    Outcome o = call(base, "/api/v1/pairings");
    EXPECT_EQ(o.kind, Outcome::Cloud) << "'" << base << "'";
    EXPECT_EQ(o.message, "no Hourwarden Cloud server address is set");
    EXPECT_FALSE(o.status.has_value());
  }
  EXPECT_EQ(cloud.connections(), 0u);

  for (const auto& base : {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/"}) {
    Outcome o = call(base, "/api/v1/pairings");
    EXPECT_EQ(o.kind, Outcome::Reply) << base << ": " << o.message;
  }
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST(CloudHttp, RefusedRepliesCarryStatusAndCode) {
  std::string page = "<html><head><title>502 Bad Gateway</title></head><body>";
  while (page.size() < 400) page += "upstream \xc3\xa9\xc3\xa9 unreachable; ";  // two-byte characters
  // The first 200 characters of the page, counted as characters, not bytes.
  std::string first200;
  {
    size_t i = 0;
    for (int k = 0; k < 200; ++k) i += (static_cast<unsigned char>(page[i]) >= 0xC0) ? 2 : 1;
    first200 = page.substr(0, i);
  }
  ASSERT_LT(first200.size(), page.size());

  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string message;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"json error code", {.status = 404, .body = R"({"error": {"code": "device_not_found", "message": "x"}})"},
       "HTTP 404: device_not_found", "device_not_found"},
      {"html page", {.status = 502, .body = page, .content_type = "text/html"}, "HTTP 502: " + first200, std::nullopt},
      {"error is not an object", {.status = 403, .body = R"({"error": "forbidden"})"},
       R"(HTTP 403: {"error": "forbidden"})", std::nullopt},
      {"json array", {.status = 400, .body = "[1, 2]"}, "HTTP 400: [1, 2]", std::nullopt},
      {"error without code", {.status = 500, .body = R"({"error": {"message": "boom"}})"},
       R"(HTTP 500: {"error": {"message": "boom"}})", std::nullopt},
      {"undecodable bytes", {.status = 500, .body = "bad \xff\xfe end"}, "HTTP 500: bad \xef\xbf\xbd\xef\xbf\xbd end", std::nullopt},
      {"empty body", {.status = 401, .body = ""}, "HTTP 401: ", std::nullopt},
      {"redirect", {.status = 302, .body = "", .content_type = "", .headers = {{"Location", "/api/v1/other"}}},
       "HTTP 302: ", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeCloud cloud;
    cloud.queue_reply(c.reply);
    Outcome o = call(cloud.base_url(), "/api/v1/sync");
    EXPECT_EQ(o.kind, Outcome::Cloud) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(o.status, c.reply.status) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(cloud.requests().size(), 1u) << c.name << ": only one request, nothing followed";
  }
}

TEST(CloudHttp, RedirectIsNotFollowedEvenToTheSameServer) {
  FakeCloud cloud;
  cloud.queue_redirect(302, cloud.base_url() + "/api/v1/sync");
  cloud.queue_redirect(307, cloud.base_url() + "/api/v1/sync");
  for (int status : {302, 307}) {
    Outcome o = call(cloud.base_url(), "/api/v1/pairings");
    EXPECT_EQ(o.kind, Outcome::Cloud);
    EXPECT_EQ(o.status, status);
  }
  auto got = cloud.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r.target, "/api/v1/pairings");
}

TEST(CloudHttp, SuccessfulReplies) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    Outcome::Kind kind;
    Json json;
  };
  const std::vector<Case> cases = {
      {"empty 200", {.status = 200, .body = ""}, Outcome::Reply, Json::object()},
      {"empty 204", {.status = 204, .body = "", .content_type = ""}, Outcome::Reply, Json::object()},
      {"201 object", {.status = 201, .body = R"({"b": 2, "a": "\u00e9"})"}, Outcome::Reply, Json::parse(R"({"b": 2, "a": "é"})")},
      {"200 html", {.status = 200, .body = "<html>maintenance</html>", .content_type = "text/html"}, Outcome::Ordinary, nullptr},
      {"200 cut-off json", {.status = 200, .body = R"({"commands": [)"}, Outcome::Ordinary, nullptr},
      {"200 not utf-8", {.status = 200, .body = "{\"a\": \"\xff\"}"}, Outcome::Ordinary, nullptr},
  };
  for (const auto& c : cases) {
    FakeCloud cloud;
    cloud.queue_reply(c.reply);
    Outcome o = call(cloud.base_url(), "/api/v1/sync");
    EXPECT_EQ(o.kind, c.kind) << c.name << ": " << o.message;
    if (c.kind == Outcome::Reply) {
      EXPECT_EQ(o.reply, c.json) << c.name;
      // Key order of the reply is kept.
      EXPECT_EQ(o.reply.dump(), c.json.dump()) << c.name;
    }
  }
}

// A listening socket whose accept queue is full and never drained: the kernel drops further
// connection attempts, so a client's connect runs into its time-out.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = test::open_socket(AF_INET, SOCK_STREAM);
    sockaddr_in a = test::loopback_v4(0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int fd = test::open_socket(AF_INET, SOCK_STREAM);
      test::set_nonblocking(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~FullBacklog() {
    for (int fd : fillers_) test::close_socket(fd);
    test::close_socket(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(CloudHttp, FailuresBeforeSendingAreNetworkErrors) {
  // The plain server never answers a TLS hello: the handshake runs into the connect time-out.
  ScopedConstant timeout("HOURWARDEN_HTTP_TIMEOUT_SEC", "2");
  FakeCloud plain;
  FullBacklog full;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port())},
      {"connect time-out", "http://127.0.0.1:" + std::to_string(full.port())},
      // A TLS handshake with a server that speaks plain HTTP fails before the request is sent.
      {"tls handshake", "https://127.0.0.1:" + std::to_string(plain.port())},
  };
  for (const auto& [name, base] : cases) {
    Outcome o = call(base, "/api/v1/sync", Json::object(), std::string("secret-token"));
    EXPECT_EQ(o.kind, Outcome::Cloud) << name << ": " << o.message;
    EXPECT_EQ(o.message.rfind("network error: ", 0), 0u) << name << ": " << o.message;
    EXPECT_GT(o.message.size(), std::string("network error: ").size()) << name;
    EXPECT_FALSE(o.status.has_value()) << name;
    EXPECT_FALSE(o.code.has_value()) << name;
  }
  // The handshake failed, so the plain server never saw a request (nor the token).
  EXPECT_EQ(plain.connections(), 1u);
  EXPECT_TRUE(plain.requests().empty());
}

bool accepts_connections(int port) {
  int fd = test::open_socket(AF_INET, SOCK_STREAM);
  sockaddr_in a = test::loopback_v4(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  test::close_socket(fd);
  return ok;
}

// A real TLS server (openssl s_server) with a certificate no trusted authority signed, that
// would answer any request that got through with a page: certificate checking must stop it.
TEST(CloudHttp, UntrustedCertificateIsRefusedAsANetworkError) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: the certificates are made and served by the machine's openssl and trusted through "
                  "SSL_CERT_FILE, which Schannel does not read; and Wine's Schannel accepts a self-signed "
                  "certificate, so a refusal could not be shown there";
#endif
  test::TempDir dir;
  auto& runner = proc::system_runner();
  proc::RunResult made = runner.run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                     "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
                                    proc::with_timeout(30s));
  ASSERT_TRUE(made.ok()) << made.err << made.error;
  int port = closed_port();
  std::string error;
  auto server = runner.spawn({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                              "-cert", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()},
                             std::nullopt, error);
  ASSERT_TRUE(server) << error;
  bool up = false;
  for (int i = 0; i < 200 && !(up = accepts_connections(port)); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(up) << "s_server did not start";

  Outcome o = call("https://127.0.0.1:" + std::to_string(port), "/api/v1/sync", Json::object(), std::string("t"));
  server->terminate();
  EXPECT_EQ(o.kind, Outcome::Cloud) << o.message;
  EXPECT_EQ(o.message.rfind("network error: ", 0), 0u) << o.message;
  EXPECT_NE(o.message.find("certificate"), std::string::npos) << o.message;
  EXPECT_FALSE(o.status.has_value());
}

// A private certificate authority, made trusted for this process through SSL_CERT_FILE (the
// system trust store as OpenSSL finds it), and a real TLS server (openssl s_server) holding a
// certificate it signed for the names given. The server answers with a fixed JSON reply as soon
// as the handshake is done and writes what it received to a file.
class TrustedTlsServer {
 public:
  TrustedTlsServer(const test::TempDir& dir, const std::string& name, const std::string& san)
      : out_(dir / (name + ".received")) {
    auto& runner = proc::system_runner();
    const auto ca_key = dir / "ca.key", ca = dir / "ca.pem";
    if (!std::filesystem::exists(ca)) {
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Test Authority",
           "-keyout", ca_key.string(), "-out", ca.string()});
    }
    const auto key = dir / (name + ".key"), csr = dir / (name + ".csr"), cert = dir / (name + ".pem"),
               ext = dir / (name + ".ext");
    test::write_text(ext, "subjectAltName=" + san + "\n");
    run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", key.string(),
         "-out", csr.string()});
    run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
         "-CAcreateserial", "-days", "1", "-extfile", ext.string(), "-out", cert.string()});
    port_ = closed_port();
    const std::string reply = "HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: 16\\r\\n\\r\\n"
                              "{\"commands\": []}";
    // The reply waits in the pipe until a client has shaken hands; the server ends after one
    // connection, or after 20 s if none comes.
    std::string script = "(printf '" + reply + "'; sleep 3) | timeout 20 openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" +
                         std::to_string(port_) + " -cert " + cert.string() + " -key " + key.string() + " > " +
                         out_.string() + " 2>&1";
    std::string error;
    server_ = runner.spawn({"sh", "-c", script}, std::nullopt, error);
    EXPECT_TRUE(server_) << error;
    bool up = false;
    for (int i = 0; i < 200 && !(up = accepts_port(port_)); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(up) << "s_server did not start";
  }
  ~TrustedTlsServer() {
    if (server_) server_->terminate();
  }
  int port() const { return port_; }
  std::string received() const {
    std::error_code ec;
    return std::filesystem::exists(out_, ec) ? test::read_text(out_) : std::string();
  }
  static std::filesystem::path ca(const test::TempDir& dir) { return dir / "ca.pem"; }

 private:
  static void run(const proc::Argv& argv) {
    proc::RunResult r = proc::system_runner().run(argv, proc::with_timeout(30s));
    ASSERT_TRUE(r.ok()) << proc::join_argv(argv) << ": " << r.err << r.error;
  }
  // Probing with a plain connection would use up the server's one connection: the listening
  // socket is looked for instead.
  static bool accepts_port(int port) {
    proc::RunResult r = proc::system_runner().run({"ss", "-Hltn", "( sport = :" + std::to_string(port) + " )"},
                                                  proc::with_timeout(5s));
    return r.ok() && !r.out.empty();
  }
  std::filesystem::path out_;
  int port_ = 0;
  std::shared_ptr<proc::Child> server_;
};

TEST(CloudHttp, TlsVerifiesTheChainAndTheHostAgainstTheTrustStore) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: the certificates are made and served by the machine's openssl and trusted through "
                  "SSL_CERT_FILE, which Schannel does not read; and Wine's Schannel accepts a self-signed "
                  "certificate, so a refusal could not be shown there";
#endif
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* san;   // what the certificate is for
    const char* host;  // what the URL names
    bool trusted;      // the authority is in the trust store
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"address matches", "IP:127.0.0.1", "127.0.0.1", true, true},
      {"name matches", "DNS:localhost", "localhost", true, true},
      {"other address", "IP:127.0.0.2", "127.0.0.1", true, false},
      {"name certificate for an address", "DNS:localhost", "127.0.0.1", true, false},
      {"other name", "DNS:other.example", "localhost", true, false},
      {"wildcard does not cover a bare label", "DNS:*.localhost", "localhost", true, false},
      {"authority not trusted", "IP:127.0.0.1", "127.0.0.1", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    TrustedTlsServer server(dir, "server" + std::to_string(n++), c.san);
    std::optional<test::ScopedEnv> trust;
    if (c.trusted) trust.emplace("SSL_CERT_FILE", TrustedTlsServer::ca(dir).string().c_str());
    else trust.emplace("SSL_CERT_FILE", (dir / "no-such-file.pem").string().c_str());
    Outcome o = call(std::string("https://") + c.host + ":" + std::to_string(server.port()), "/api/v1/sync",
                     Json{{"k", 1}}, std::string("tok"));
    if (c.accepted) {
      EXPECT_EQ(o.kind, Outcome::Reply) << c.name << ": " << o.message;
      EXPECT_EQ(o.reply, Json::parse(R"({"commands": []})")) << c.name;
    } else {
      EXPECT_EQ(o.kind, Outcome::Cloud) << c.name << ": " << o.message;
      EXPECT_EQ(o.message.rfind("network error: ", 0), 0u) << c.name << ": " << o.message;
      EXPECT_NE(o.message.find("certificate"), std::string::npos) << c.name << ": " << o.message;
      EXPECT_FALSE(o.status.has_value()) << c.name;
    }
    // Give the server the moment to write out what it got.
    std::this_thread::sleep_for(200ms);
    const std::string got = server.received();
    EXPECT_EQ(got.find("POST /api/v1/sync HTTP/1.1") != std::string::npos, c.accepted) << c.name << ": " << got;
    EXPECT_EQ(got.find("Authorization: Bearer tok") != std::string::npos, c.accepted)
        << c.name << ": the token went to an unverified server";
  }
}

TEST(CloudHttp, ReplyLostAfterSendingIsAnOrdinaryError) {
  ScopedConstant timeout("HOURWARDEN_HTTP_TIMEOUT_SEC", "1");
  {
    FakeCloud cloud;
    cloud.hold_replies(5s);
    auto started = std::chrono::steady_clock::now();
    Outcome o = call(cloud.base_url(), "/api/v1/sync");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(o.kind, Outcome::Ordinary) << o.message;
    // The request reached the cloud whole before the wait ran out.
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].body, "{}");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4500ms) << "the read time-out did not end the wait";
  }
  {
    FakeCloud cloud;
    cloud.queue_drop();
    Outcome o = call(cloud.base_url(), "/api/v1/sync");
    EXPECT_EQ(o.kind, Outcome::Ordinary) << o.message;
    EXPECT_EQ(cloud.requests().size(), 1u);
  }
}

TEST(CloudHttp, ConcurrentCallsFromManyThreads) {
  FakeCloud cloud;
  cloud.accept_token("t");
  constexpr int THREADS = 6, CALLS = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        Outcome o = call(cloud.base_url(), "/api/v1/sync", Json{{"thread", t}, {"call", i}}, std::string("t"));
        if (o.kind == Outcome::Reply && o.reply["commands"] == Json::array() && o.reply["server_time"].is_number())
          ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), THREADS * CALLS);
  std::set<std::string> bodies;
  for (const auto& r : cloud.syncs()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(THREADS * CALLS));
}

}  // namespace
}  // namespace hw::cloud
