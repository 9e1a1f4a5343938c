// The server under pressure: idle connections past the cap and parallel password guessing.
// Structural checks only (who gets answered, how many threads); the figures are in the bench.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/texts.h"
#include "server_harness.h"
#include "support/process_stats.h"

namespace hw::control {
namespace {

using test::raw_connect;
using test::ServerTest;
using test::SteadyClock;
using test::thread_count;

class ServerBoundsTest : public ServerTest {};

TEST_F(ServerBoundsTest, IdleConnectionsPastTheCapCannotKeepStatusOut) {
  ControlServerOptions o;
  o.max_connections = 16;
  start_server(o);
  const size_t threads_before = thread_count();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = raw_connect(server_->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Let the server accept them all.
  for (int i = 0; i < 200 && server_->evicted_connections() < 184; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(server_->open_connections(), 16u);
  auto t0 = SteadyClock::now();
  Json status = send("status");
  EXPECT_TRUE(status["ok"].get<bool>()) << status.dump();
  EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - t0).count(), 2.0);
  EXPECT_GE(server_->evicted_connections(), 184u);
  EXPECT_LE(thread_count(), threads_before + test::SYSTEM_THREADS);  // no thread per connection
  for (int fd : idle) test::close_socket(fd);
}

// One request from 127.0.0.2: the tests' stand-in for a client of another account.
Json from_second_address(int port, const std::string& line) {
  int fd = test::open_socket(AF_INET, SOCK_STREAM);
  sockaddr_in a = test::loopback_v4(0);
  a.sin_addr.s_addr = htonl(0x7f000002);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a = test::loopback_v4(port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!test::send_bytes(fd, line.data(), line.size());
    char buf[512];
    ssize_t n;
    while ((n = test::recv_bytes(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  test::close_socket(fd);
  try {
    return Json::parse(reply);
  } catch (...) {
    return nullptr;
  }
}

TEST_F(ServerBoundsTest, ParallelGuessingIsSerialisedAndBounded) {
  // Every guesser is one account and process; the owner, from 127.0.0.2, another account.
  ControlServerOptions o;
  o.identify = [](const net::Endpoint4&, const net::Endpoint4& peer) {
    net::SocketHolder h;
    const bool owner = peer.address == 0x7f000002;
    h.account = owner ? "uid:1000" : "uid:65534";
    h.pid = owner ? 1000 : 65534;
    return std::optional<net::SocketHolder>(h);
  };
  o.scheduler.max_backoff = std::chrono::milliseconds(4000);  // the guessers' last answers come sooner
  start_server(o);
  set_password("right");
  const size_t threads_before = thread_count();
  std::atomic<bool> stop{false};
  std::atomic<int> invalid{0}, too_many{0}, other{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 20; ++i)
    guessers.emplace_back([&, i] {
      while (!stop) {
        Json r = send_command("pause", "guess" + std::to_string(i), Json::object(), 15.0, server_->port());
        std::string e = r.value("error", "");
        if (e == control_text::INVALID_PASSWORD) ++invalid;
        else if (e == control_text::TOO_MANY_ATTEMPTS) ++too_many;
        else ++other;
      }
    });
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // Open actions stay prompt during the flood.
  auto ts = SteadyClock::now();
  EXPECT_TRUE(send("status")["ok"].get<bool>());
  EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - ts).count(), 1.0);
  // Only the test's own threads were added (and on Windows perhaps a worker of the system's pool).
  EXPECT_GE(thread_count(), threads_before + guessers.size());
  EXPECT_LE(thread_count(), threads_before + guessers.size() + test::SYSTEM_THREADS);
  // The owner's right password gets through the flood: a clean account goes first, and does not
  // wait out the guessers' growing pauses.
  auto to = SteadyClock::now();
  EXPECT_EQ(from_second_address(server_->port(), "{\"action\": \"pause\", \"password\": \"right\"}\n"),
            (Json{{"ok", true}}));
  EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - to).count(), 5.0);
  stop = true;
  for (auto& t : guessers) t.join();
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();

  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(too_many.load(), 0);
  EXPECT_GE(invalid.load(), 2);
  // At most about one failure per second in total, however many connections guess (fewer, as
  // the guessing client's pauses grow).
  EXPECT_LE(invalid.load(), static_cast<int>(elapsed) + 2);
  EXPECT_LE(server_->verifications(), static_cast<size_t>(elapsed) + 3);
}

}  // namespace
}  // namespace hw::control
