#pragma once
// The real `hourwarden-cloud` as its README starts it, as a child process of the test (stopped by
// PID), and an owner's API session against it (cookie and CSRF token, as the page keeps them).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "support/temp_dir.h"

namespace hw::cloud_server::test {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Runs `hourwarden-cloud ARGS...` to its end with `input` on standard input; its exit status.
inline int run_cloud(const std::vector<std::string>& args, const std::string& input) {
  std::string cmd = HW_CLOUD_SERVER_BINARY;
  for (const auto& a : args) cmd += " '" + a + "'";  // test-made paths and URLs, no quotes in them
  cmd += " >/dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return -1;
  std::fwrite(input.data(), 1, input.size(), p);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process of the test with its output in a file; killed by PID when the test forgets. `argv[0]`
// is a path; the environment is the test's own, or exactly `env` when one is given.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
               const std::optional<std::map<std::string, std::string>>& env = std::nullopt)
      : log_(log) {
    std::vector<std::string> copy = argv;
    std::vector<char*> cargv;
    for (auto& a : copy) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    if (env)
      for (const auto& [k, v] : *env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(log.c_str(), "a", stdout);
      (void)f;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      if (env)
        ::execve(cargv[0], cargv.data(), cenv.data());
      else
        ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  pid_t pid() const { return pid_; }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Sends the signal and waits for the exit status (-1 when it did not end in time).
  int stop(int sig = SIGTERM, std::chrono::milliseconds limit = 20s) {
    if (reaped_) return status_;
    ::kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool running() {
    if (reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  std::string output() const { return hw::test::read_text(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

inline bool healthy(std::uint16_t port) {
  try {
    return send_request(port, {"GET", "/healthz", "", {}}).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// `hourwarden-cloud serve` on 127.0.0.1:port; `storage` is {"--data", DIR} or {"--database", URL}.
inline std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& storage, std::uint16_t port,
                                           const std::string& public_url, const std::filesystem::path& log,
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {HW_CLOUD_SERVER_BINARY, "serve"};
  argv.insert(argv.end(), storage.begin(), storage.end());
  for (const std::string& a : {std::string("--listen"), "127.0.0.1:" + std::to_string(port), std::string("--public-url"),
                               public_url})
    argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<ChildProcess>(argv, log);
  if (!wait_until([&] { return healthy(port) || !child->running(); }, 30s) || !child->running())
    throw std::runtime_error("hourwarden-cloud did not come up: " + child->output());
  return child;
}

// One signed-in owner: the session cookie and the CSRF token the page would hold.
class OwnerSession {
 public:
  // Logs in (or, with `signup`, signs up) through the port; throws with the reply when refused.
  OwnerSession(std::uint16_t port, const std::string& email, const std::string& password, bool signup = false)
      : port_(port) {
    Json body{{"email", email}, {"password", password}};
    Response r = send_request(port, {"POST", signup ? "/api/v1/owner/signup" : "/api/v1/owner/login",
                                     hw::json::dump(body), {{"Content-Type", "application/json"}}});
    if (r.status != (signup ? 201 : 200) || r.set_cookies.empty())
      throw std::runtime_error("owner sign-in refused: " + std::to_string(r.status) + " " + r.body);
    cookie_ = r.set_cookies.front().substr(0, r.set_cookies.front().find(';'));
    csrf_ = hw::json::to_text(r.json()["csrf_token"]);
  }
  void use_port(std::uint16_t port) { port_ = port; }
  Response get(const std::string& path) const {
    return send_request(port_, {"GET", "/api/v1/owner/" + path, "", {{"Cookie", cookie_}}});
  }
  Response post(const std::string& path, const Json& body) const {
    return send_request(port_, {"POST", "/api/v1/owner/" + path, hw::json::dump(body),
                                {{"Content-Type", "application/json"}, {"Cookie", cookie_}, {"X-CSRF-Token", csrf_}}});
  }
  // The reply's JSON of a GET that must succeed.
  Json json(const std::string& path) const {
    Response r = get(path);
    if (r.status != 200) throw std::runtime_error("GET " + path + ": " + std::to_string(r.status) + " " + r.body);
    return r.json();
  }
  const std::string& cookie() const { return cookie_; }

 private:
  std::uint16_t port_;
  std::string cookie_, csrf_;
};

}  // namespace hw::cloud_server::test
