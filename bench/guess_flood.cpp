// Password guessing against the control server, and the owner's wait through it.
//
// The server runs in this process, as root, with the real settings (200,000 PBKDF2 rounds, the
// second's pause after a failure). Guessers run as another account (`setpriv --reuid=nobody`):
//   procs      50 connections from 12 processes, guessing without pause;
//   fresh      50 connections at a time, every guess from a new process (fork per guess);
//   shared     as `procs`, but the guessers share the owner's account.
// Meanwhile the owner (its own account, uid 4242, another process) sends `resume` with the right
// password once a second and times each answer. Printed per case: the owner's waits (worst,
// median, how many got through) and the wrong-guess verifications per second.
//   hw_guess_flood [seconds=30] [cases=procs,fresh,shared]
// The same binary is the guesser and the owner (hidden first arguments "guess" and "owner").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "crypto/password.h"
#include "control/server.h"
#include "foundation/log.h"
#include "foundation/paths.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* OWNER_PASSWORD = "the owner's password";
constexpr const char* OWNER_UID = "4242";

double seconds_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// One wrong guess over a raw connection; waits for the answer (or the server closing).
void guess_once(int port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  } else {
    ::usleep(10000);
  }
  ::close(fd);
}

// guess PORT CONNECTIONS SECONDS FRESH: CONNECTIONS threads guessing until the time is up; with
// FRESH every guess is made by a new child process.
int run_guesser(int port, int connections, double seconds, bool fresh) {
  const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([=] {
      int n = 0;
      while (SteadyClock::now() < end) {
        const std::string line = R"({"action": "resume", "password": "guess-)" + std::to_string(getpid()) + "-" +
                                 std::to_string(i) + "-" + std::to_string(n++) + R"(", "payload": {}})" + "\n";
        if (!fresh) {
          guess_once(port, line);
          continue;
        }
        pid_t child = ::fork();
        if (child == 0) {
          guess_once(port, line);
          ::_exit(0);
        }
        if (child > 0) ::waitpid(child, nullptr, 0);
      }
    });
  for (auto& t : threads) t.join();
  return 0;
}

// owner PORT SECONDS: the right password once a second; prints each wait in seconds ("x" for a
// refusal) on one line.
int run_owner(int port, double seconds) {
  const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
  std::string out;
  while (SteadyClock::now() < end) {
    const auto t0 = SteadyClock::now();
    auto reply = hw::control::send_command("resume", OWNER_PASSWORD, std::nullopt, 60.0, port);
    const double wait = seconds_since(t0);
    out += reply.value("ok", false) ? std::to_string(wait) : "x:" + reply.value("error", std::string("?"));
    out += "\n";
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

std::vector<std::string> as_account(const std::string& uid, const std::string& gid) {
  return {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"};
}

pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

struct Result {
  std::vector<double> waits;
  int refused = 0;
  double wrong_per_s = 0;
  double seconds = 0;
};

Result run_case(hw::control::ControlServer& server, const std::string& self, const std::string& kind, double seconds) {
  const int port = server.port();
  const std::string guesser_uid = kind == "shared" ? OWNER_UID : "nobody";
  const std::string guesser_gid = kind == "shared" ? OWNER_UID : "nogroup";
  const bool fresh = kind == "fresh";
  const int processes = fresh ? 1 : 12, connections = 50;
  const size_t verifications0 = server.verifications();
  const auto t0 = SteadyClock::now();
  std::vector<pid_t> guessers;
  for (int p = 0; p < processes; ++p) {
    const int share = connections / processes + (p < connections % processes ? 1 : 0);
    auto argv = as_account(guesser_uid, guesser_gid);
    for (const std::string& a : {self, std::string("guess"), std::to_string(port), std::to_string(share),
                                 std::to_string(seconds), std::string(fresh ? "1" : "0")})
      argv.push_back(a);
    guessers.push_back(spawn(argv));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood is on before the owner comes
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) std::exit(1);
  auto owner_argv = as_account(OWNER_UID, OWNER_UID);
  for (const std::string& a : {self, std::string("owner"), std::to_string(port), std::to_string(seconds - 4)})
    owner_argv.push_back(a);
  pid_t owner = spawn(owner_argv, pipe_fd[1]);
  ::close(pipe_fd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fd[0]);
  ::waitpid(owner, nullptr, 0);
  for (pid_t g : guessers) ::waitpid(g, nullptr, 0);
  Result r;
  r.seconds = seconds_since(t0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("x:", 0) == 0) {
      ++r.refused;
      std::fprintf(stderr, "  owner refused: %s\n", line.c_str() + 2);
    } else if (!line.empty()) {
      r.waits.push_back(std::atof(line.c_str()));
    }
  }
  const double wrong = static_cast<double>(server.verifications() - verifications0) - static_cast<double>(r.waits.size());
  r.wrong_per_s = wrong / r.seconds;
  // Let the last delayed answers drain before the next case.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc >= 6 && std::string(argv[1]) == "guess")
    return run_guesser(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), std::string(argv[5]) == "1");
  if (argc >= 4 && std::string(argv[1]) == "owner") return run_owner(std::atoi(argv[2]), std::atof(argv[3]));

  if (::geteuid() != 0) {
    std::fprintf(stderr, "hw_guess_flood runs as root: the guessers and the owner are other accounts (setpriv)\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  std::string cases = argc > 2 ? argv[2] : "procs,fresh,shared";
  ::signal(SIGPIPE, SIG_IGN);

  const auto dir = std::filesystem::temp_directory_path() / ("hw-guess-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  hw::paths::set_base_dir_for_tests(dir);
  hw::set_log_file_for_tests(dir / "notify.log");
  hw::set_log_stdout(false);
  const auto h0 = SteadyClock::now();
  hw::crypto::save_secret(hw::crypto::hash_password(OWNER_PASSWORD));
  const double hash_s = seconds_since(h0);
  hw::control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  hw::control::ControlServer server({}, {}, o);
  server.start();

  std::printf("guess flood: %.0f s per case, one PBKDF2 verification %.3f s on this machine\n", seconds, hash_s);
  std::printf("%-8s %8s %8s %8s %8s %10s\n", "case", "owner", "refused", "worst s", "p50 s", "wrong/s");
  std::stringstream list(cases);
  for (std::string kind; std::getline(list, kind, ',');) {
    Result r = run_case(server, self, kind, seconds);
    std::vector<double> w = r.waits;
    std::sort(w.begin(), w.end());
    const double worst = w.empty() ? 0 : w.back(), p50 = w.empty() ? 0 : w[w.size() / 2];
    std::printf("%-8s %8zu %8d %8.2f %8.2f %10.2f\n", kind.c_str(), w.size(), r.refused, worst, p50, r.wrong_per_s);
    std::fflush(stdout);
  }
  server.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
