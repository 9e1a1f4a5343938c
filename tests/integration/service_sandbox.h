#pragma once
// `hourwarden service` from a temporary installation, as the end-to-end tests run it: the process,
// its output in a file the test reads at any moment, and waiting for a condition.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/install_fixture.h"

namespace hw::test {

namespace sandbox_detail {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace sandbox_detail

using sandbox_detail::slurp;
using sandbox_detail::until;

// `hourwarden service` running, its output in a file the test reads at any moment.
class ServiceProcess {
 public:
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

}  // namespace hw::test
