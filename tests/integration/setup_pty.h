#pragma once
// Drives `hourwarden config` the way a person does: in a pseudo-terminal, reading the screen and
// typing an answer with Enter once the question is there.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/install_fixture.h"

namespace hw::test {

class PtySession {
 public:
  PtySession(const Installation& inst, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env = {}) {
    auto env = inst.base_env();
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {inst.exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cenv, cargv;
    for (auto& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);

    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      if (::chdir(inst.home().c_str()) != 0) _exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }

  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Waits until `text` appears on the screen after what was already matched; false when the
  // program ends or stops talking first.
  bool expect(const std::string& text) {
    while (true) {
      const size_t at = screen_.find(text, matched_);
      if (at != std::string::npos) {
        matched_ = at + text.size();
        return true;
      }
      if (!read_some()) return false;
    }
  }

  // Types a line and presses Enter (a carriage return, as a keyboard sends it).
  void type(const std::string& line) {
    const std::string keys = line + "\r";
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      throw std::runtime_error("write to terminal failed");
  }

  // Answers a question: waits for it, then types.
  bool answer(const std::string& question, const std::string& line) {
    if (!expect(question)) return false;
    type(line);
    return true;
  }

  // Reads to the end and gives the exit status (-1 when it had to be killed).
  int finish() {
    while (read_some()) {
    }
    int st = 0;
    if (!reaped_) {
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_;
  }

  // Everything shown so far, carriage returns removed.
  const std::string& screen() const { return screen_; }

 private:
  // One read with a generous guard against a hung program; false at the end of output.
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, kGuardMs);
    if (r <= 0) {
      ::kill(pid_, SIGKILL);
      return false;
    }
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has exited
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') screen_ += buf[i];
    return true;
  }

  static constexpr int kGuardMs = 30000;
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string screen_;
  size_t matched_ = 0;
};

}  // namespace hw::test
