#include "support/install_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace hw::test {

namespace fs = std::filesystem;

const std::vector<std::string>& Installation::faked_commands() {
  static const std::vector<std::string> cmds = {
      // Linux
      "systemctl", "shutdown", "timedatectl", "loginctl", "sudo", "chown", "chmod", "ip", "resolvectl", "xprop",
      "xprintidle", "gnome-extensions",
      // macOS
      "pmset", "pkill", "systemsetup", "sntp", "launchctl", "networksetup", "dscacheutil", "killall",
      "osascript", "ioreg",
      // Windows
      "powercfg", "rundll32.exe", "sc", "powershell", "w32tm", "icacls", "netsh", "ipconfig",
      "hourwarden-service.exe"};
  return cmds;
}

Installation::Installation() {
  // Under a ".../hourwarden/dist" path, as a real install would be, so legacy adoption is reachable.
  install_ = root_.path() / "opt" / "hourwarden" / "dist";
  home_ = root_.path() / "home";
  data_home_ = root_.path() / "xdg-data";
  fake_bin_ = root_.path() / "fake-bin";
  calls_log_ = root_.path() / "calls.log";
  for (auto& d : {install_, home_, data_home_, fake_bin_}) fs::create_directories(d);

  fs::path build = HW_TEST_BUILD_DIR;
  fs::copy_file(HW_TEST_BINARY, exe());
  if (fs::exists(build / "libhourwarden_gui.so")) fs::copy_file(build / "libhourwarden_gui.so", install_ / "libhourwarden_gui.so");
  fs::copy(fs::path(HW_TEST_SOURCE_ROOT) / "data", install_ / "data", fs::copy_options::recursive);
  write_text(calls_log_, "");
  for (const auto& c : faked_commands()) fake(c, "exit 0");
}

void Installation::fake(const std::string& name, const std::string& script_body) {
  fs::path p = fake_bin_ / name;
  std::string script = "#!/bin/sh\n"
                       "{ printf '%s' \"" + name + "\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> '" +
                       calls_log_.string() + "'\n" + script_body + "\n";
  write_text(p, script);
  ::chmod(p.c_str(), 0755);
}

std::vector<std::string> Installation::calls() const {
  std::vector<std::string> out;
  std::istringstream ss(read_text(calls_log_));
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

std::map<std::string, std::string> Installation::base_env() const {
  std::map<std::string, std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string s(*p);
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string k = s.substr(0, eq);
    if (k.rfind("HOURWARDEN_", 0) == 0 || k == "DISPLAY" || k == "WAYLAND_DISPLAY") continue;
    env[k] = s.substr(eq + 1);
  }
  env["PATH"] = fake_bin_.string() + ":" + (env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = data_home_.string();
  env["LC_ALL"] = "C.UTF-8";
  env["LANG"] = "C.UTF-8";
  return env;
}

CmdResult Installation::run(const std::vector<std::string>& args, const std::string& stdin_text,
                            const std::map<std::string, std::string>& extra, int timeout_s) const {
  auto env = base_env();
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::vector<std::string> argv = {exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::chdir(root_.path().c_str());
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  if (!stdin_text.empty()) {
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(stdin_text.size())) {
      ssize_t n = ::write(in[1], stdin_text.data() + off, stdin_text.size() - off);
      if (n <= 0) break;
      off += n;
    }
  }
  ::close(in[1]);

  CmdResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? r.out : r.err).append(buf, n);
      else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace hw::test
