#pragma once
// What the black-box tests of `hourwarden service` share: waiting for a condition, reading a file
// whole, and the service itself running from an installation with its output in a file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json_text.h"
#include "support/install_fixture.h"

namespace hw::test {

inline bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `hourwarden service` running, its output in a file the test reads at any moment.
class ServiceProcess {
 public:
  pid_t pid() const { return pid_; }
  ServiceProcess(const Installation& inst, const std::map<std::string, std::string>& extra, const std::filesystem::path& out)
      : out_(out) {
    auto env = inst.base_env();
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    std::string exe = inst.exe().string(), cmd = "service";
    char* argv[] = {exe.data(), cmd.data(), nullptr};
    std::string dir = inst.dir().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, cenv.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return slurp(out_); }
  bool logged(const std::string& text, std::chrono::milliseconds limit) const {
    return until([&] { return output().find(text) != std::string::npos; }, limit);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit) {
    int st = -1;
    until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (st != -1) reaped_ = true;
    return reaped_ ? st : -1;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

inline int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request line, one reply line, as the tray sends them. Null when there is no reply.
inline hw::json::Json control(int port, const hw::json::Json& request) {
  int fd = connect_tcp(port);
  if (fd < 0) return nullptr;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line = hw::json::dump(request) + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (reply.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  ::close(fd);
  try {
    return hw::json::parse(reply.substr(0, reply.find('\n')));
  } catch (...) {
    return nullptr;
  }
}

// "HH:MM" `hours` from now, local time.
inline std::string hours_from_now(int hours) {
  std::time_t t = std::time(nullptr) + hours * 3600;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

inline hw::json::Json profile() {
  // A long budget and a block window well away from now: the service enforces, but nothing fires.
  return hw::json::Json{{"DAILY_LIMIT_HOURS", 20}, {"BLOCK_START", hours_from_now(3)}, {"BLOCK_END", hours_from_now(4)},
              {"POMODORO_START", nullptr}};
}

}  // namespace hw::test
