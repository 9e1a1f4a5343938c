// POSIX only: installs and runs the service as a POSIX process (fork, signals, file modes).
#include "support/install_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/process.h"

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

const std::vector<std::string>& Installation::tripwire_commands() {
  static const std::vector<std::string> cmds = {
      // power
      "reboot", "poweroff", "halt", "init", "telinit", "rtcwake", "pm-suspend", "pm-hibernate", "pm-suspend-hybrid",
      "systemd-run", "shutdown.exe", "bcdedit",
      // buses that reach logind, NetworkManager or resolved behind the fakes' backs
      "busctl", "dbus-send", "gdbus", "qdbus", "dbus-run-session",
      // firewall
      "iptables", "ip6tables", "iptables-restore", "ip6tables-restore", "iptables-legacy", "iptables-nft", "nft",
      "ufw", "firewall-cmd", "pfctl",
      // resolver and network
      "nmcli", "networkctl", "resolvconf", "systemd-resolve", "dhclient", "ifconfig", "route", "scutil",
      // clock
      "hwclock", "chronyc", "ntpdate", "ntpd", "timedated",
      // system state
      "mount", "umount", "modprobe", "sysctl", "dscl", "defaults", "taskkill", "xset"};
  return cmds;
}

const std::vector<std::string>& Installation::allowed_tools() {
  static const std::vector<std::string> tools = {
      "sh",    "bash", "dash",  "cat",  "env",   "id",       "printf",  "echo",     "true",   "false",  "test",
      "sleep", "mkdir", "rm",   "touch", "cp",   "mv",       "ls",      "grep",     "sed",    "head",   "tail",
      "tr",    "cut",  "wc",    "sort", "uniq",  "basename", "dirname", "readlink", "stat",   "mktemp", "tee",
      "whoami", "uname", "expr", "seq"};
  return tools;
}

namespace {

// The first executable `name` on the test process's own search path.
fs::path find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (d.empty()) continue;
    fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p)) return fs::canonical(p);
  }
  return {};
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void make_executable(const fs::path& p) { fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec); }

// Appends "name arg1 arg2" to `log`.
std::string record_line(const std::string& name, const fs::path& log) {
  return "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> " +
         quoted(log) + "\n";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Installation::Installation() {
  // Under a ".../hourwarden/dist" path, as a real install would be, so legacy adoption is reachable.
  install_ = root_.path() / "opt" / "hourwarden" / "dist";
  home_ = root_.path() / "home";
  data_home_ = root_.path() / "xdg-data";
  fake_bin_ = root_.path() / "fake-bin";
  impl_dir_ = root_.path() / "fake-impl";
  calls_log_ = root_.path() / "calls.log";
  tripwire_log_ = root_.path() / "tripwires.log";
  for (auto& d : {install_, home_, data_home_, fake_bin_, impl_dir_}) fs::create_directories(d);

  // Installed the way a user's machine gets it, so the test sees exactly what the install rules ship.
  proc::RunOptions o;
  proc::Env env = proc::current_environ();
  env.erase("DESTDIR");
  o.env = env;
  o.timeout = std::chrono::seconds(120);
  // HW_TEST_INSTALL_FROM installs another build of the same tree instead (the ThreadSanitizer one).
  const char* from = std::getenv("HW_TEST_INSTALL_FROM");
  proc::RunResult r = proc::system_runner().run(
      {HW_TEST_CMAKE, "--install", from && *from ? from : HW_TEST_BUILD_DIR, "--prefix", install_.string()}, o);
  if (!r.ok()) throw std::runtime_error("cmake --install failed: " + r.error + r.out + r.err);

  write_text(calls_log_, "");
  write_text(tripwire_log_, "");
  for (const auto& t : allowed_tools()) {
    fs::path real = find_tool(t);
    if (!real.empty()) fs::create_symlink(real, fake_bin_ / t);
  }
  for (const auto& t : tripwire_commands()) {
    fs::path p = fake_bin_ / t;
    write_text(p, "#!/bin/sh\n" + record_line(t, tripwire_log_) + "echo \"TRIPWIRE: the test ran '" + t +
                      "'. No test may run a real power, resolver, firewall or service-manager command.\" >&2\n"
                      "exit 99\n");
    make_executable(p);
  }
  for (const auto& c : faked_commands()) fake(c, "exit 0");
}

Installation::~Installation() { check_tripwires(); }

void Installation::write_recording(const std::string& name, const std::string& tail) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\'') != std::string::npos)
    throw std::invalid_argument("not a command name: " + name);
  fs::path p = fake_bin_ / name;
  std::error_code ec;
  fs::remove(p, ec);  // a tool link or a tripwire gives way to an explicit fake
  write_text(p, "#!/bin/sh\n" + record_line(name, calls_log_) + tail + "\n");
  make_executable(p);
}

void Installation::fake(const std::string& name, const std::string& script_body) { write_recording(name, script_body); }

void Installation::fake_script(const std::string& name, const std::string& script_text) {
  if (name.find('/') != std::string::npos) throw std::invalid_argument("not a command name: " + name);
  fs::path impl = impl_dir_ / name;
  write_text(impl, script_text);
  make_executable(impl);
  write_recording(name, "exec " + quoted(impl) + " \"$@\"");
}

void Installation::fake_file(const std::string& name, const fs::path& script_file) {
  fake_script(name, read_text(script_file));
}

void Installation::allow(const std::string& tool) {
  if (contains(tripwire_commands(), tool) || contains(faked_commands(), tool))
    throw std::invalid_argument(tool + " is dangerous or faked; it cannot be allowed");
  fs::path real = find_tool(tool);
  if (real.empty()) throw std::runtime_error(tool + " is not installed");
  std::error_code ec;
  fs::remove(fake_bin_ / tool, ec);
  fs::create_symlink(real, fake_bin_ / tool);
}

std::vector<std::string> Installation::calls() const {
  std::vector<std::string> out;
  std::istringstream ss(read_text(calls_log_));
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

std::vector<std::string> Installation::tripwire_hits() const {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(tripwire_log_, ec)) return out;
  std::istringstream ss(read_text(tripwire_log_));
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

void Installation::check_tripwires() {
  for (const auto& hit : tripwire_hits())
    ADD_FAILURE() << "TRIPWIRE: the binary under test (or a fake) ran the dangerous command '" << hit << "'";
  write_text(tripwire_log_, "");
}

std::map<std::string, std::string> Installation::base_env() const {
  std::map<std::string, std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string s(*p);
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string k = s.substr(0, eq);
    if (k.rfind("HOURWARDEN_", 0) == 0 || k == "DISPLAY" || k == "WAYLAND_DISPLAY") continue;
    // The session's buses would let the binary (or a tool) reach logind, NetworkManager or the
    // user's desktop for real.
    if (k == "DBUS_SESSION_BUS_ADDRESS" || k == "DBUS_SYSTEM_BUS_ADDRESS" || k == "XDG_RUNTIME_DIR") continue;
    env[k] = s.substr(eq + 1);
  }
  env["PATH"] = fake_bin_.string();
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = data_home_.string();
  env["LC_ALL"] = "C.UTF-8";
  env["LANG"] = "C.UTF-8";
  // Where the faked timedatectl fails, the clock check asks time servers itself: one on loopback
  // that nobody serves, so that it fails at once and never leaves the machine.
  env["HOURWARDEN_NTP_SERVERS"] = "127.0.0.1:1";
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
