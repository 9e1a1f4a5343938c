#pragma once
// A fake machine for the resolver redirect: the stateful fakes of tests/fakes as the whole search
// path, their state in a private folder, and a private install directory, resolver file and
// hosts file. Nothing here can reach the real machine's resolver: no real command is on the
// path, and every file path points into the test's own folder.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dns/redirect/context.h"
#include "support/temp_dir.h"

namespace hw::test {

namespace fs = std::filesystem;

inline const std::vector<std::string>& fake_commands() {
  static const std::vector<std::string> names{"resolvectl", "ip", "networksetup", "dscacheutil",
                                              "killall", "netsh", "ipconfig"};
  return names;
}

class FakeMachine {
 public:
  explicit FakeMachine(Platform platform = Platform::Linux)
      : path_env_("PATH", nullptr), machine_env_("HW_FAKE_MACHINE", nullptr) {
    bin_ = dir_ / "fake-bin";
    state_ = dir_ / "machine";
    install_ = dir_ / "install";
    etc_ = dir_ / "etc";
    for (const auto& d : {bin_, state_, install_, etc_, state_ / "links", state_ / "mac" / "dns",
                          state_ / "win" / "adapter", state_ / "win" / "rules"})
      fs::create_directories(d);
    fs::path src = fs::path(HW_TEST_SOURCE_ROOT) / "tests" / "fakes";
    fs::copy_file(src / "common.sh", bin_ / "common.sh");
    for (const auto& n : fake_commands()) fs::copy_file(src / n, bin_ / n);
    write_text(state_ / "calls.log", "");
    write_text(state_ / "links" / "order", "");
    write_text(state_ / "mac" / "services", "");
    write_text(state_ / "win" / "adapters", "");
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("HW_FAKE_MACHINE", state_.c_str(), 1);
    ctx_.platform = platform;
    ctx_.state_dir = install_;
    ctx_.resolv_conf = etc_ / "resolv.conf";
    ctx_.hosts_file = etc_ / "hosts";
    ctx_.search_path = bin_.string();
  }

  const dns::redirect::RedirectContext& ctx() const { return ctx_; }
  dns::redirect::RedirectContext& ctx() { return ctx_; }
  const fs::path& bin() const { return bin_; }
  const fs::path& state() const { return state_; }
  const fs::path& install() const { return install_; }
  fs::path record_path() const { return install_ / "dns_state.json"; }
  bool has_record() const { return fs::exists(record_path()); }
  fs::path resolv_conf() const { return ctx_.resolv_conf; }

  // ---- Linux
  void resolved(bool running) {
    if (running) write_text(state_ / "resolved", "");
    else fs::remove(state_ / "resolved");
  }
  void link(const std::string& name, const std::vector<std::string>& dns, const std::vector<std::string>& domains = {},
            const std::string& default_route = "yes", bool up = true) {
    fs::path d = state_ / "links" / name;
    fs::create_directories(d / "base");
    int index = static_cast<int>(links_.size()) + 2;
    links_.push_back(name);
    write_text(d / "index", std::to_string(index) + "\n");
    if (up) write_text(d / "up", "");
    for (const fs::path& where : {d, d / "base"}) {
      write_text(where / "dns", lines(dns));
      write_text(where / "domain", lines(domains));
      write_text(where / "default_route", default_route + "\n");
    }
    write_text(state_ / "links" / "order", lines(links_));
  }
  std::vector<std::string> link_dns(const std::string& name) const { return read_lines(state_ / "links" / name / "dns"); }

  // ---- macOS
  void service(const std::string& name, const std::vector<std::string>& dns, bool enabled = true) {
    services_.push_back(enabled ? name : "*" + name);
    write_text(state_ / "mac" / "services", lines(services_));
    if (!dns.empty()) write_text(state_ / "mac" / "dns" / name, lines(dns));
  }
  std::vector<std::string> service_dns(const std::string& name) const {
    return read_lines(state_ / "mac" / "dns" / name);
  }

  // ---- Windows
  void adapter(const std::string& name, bool dhcp, const std::vector<std::string>& servers,
               const std::string& state = "connected", bool ip_dhcp = true, const std::string& gateway = "") {
    fs::path d = state_ / "win" / "adapter" / name;
    fs::create_directories(d);
    adapters_.push_back(std::to_string(adapters_.size() + 10) + "|" + state + "|" + name);
    write_text(state_ / "win" / "adapters", lines(adapters_));
    write_text(d / "mode", dhcp ? "dhcp\n" : "static\n");
    write_text(d / "static", dhcp ? "" : lines(servers));
    write_text(d / "dhcp_servers", dhcp ? lines(servers) : "");
    write_text(d / "ip_dhcp", ip_dhcp ? "Yes\n" : "No\n");
    write_text(d / "gateway", gateway.empty() ? "" : gateway + "\n");
  }
  void firewall_rule(const std::string& name) { write_text(state_ / "win" / "rules" / name, "dir=out\n"); }
  void failing_rules(const std::vector<std::string>& names) { write_text(state_ / "win" / "fail_rules", lines(names)); }
  std::vector<std::string> rules() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(state_ / "win" / "rules")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> adapter_file(const std::string& name, const std::string& file) const {
    return read_lines(state_ / "win" / "adapter" / name / file);
  }

  // Every setting of the fake machine (files of the state folder, the resolver file and its
  // link), for an exact before/after comparison. The call log is not part of the machine.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(state_)) {
      if (!e.is_regular_file() || e.path().filename() == "calls.log") continue;
      out[fs::relative(e.path(), state_).string()] = read_text(e.path());
    }
    fs::path rc = ctx_.resolv_conf;
    std::error_code ec;
    auto st = fs::symlink_status(rc, ec);
    if (fs::is_symlink(st)) {
      out["resolv.conf -> "] = fs::read_symlink(rc).string();
    } else if (fs::exists(st)) {
      out["resolv.conf"] = read_text(rc);
    }
    return out;
  }
  std::vector<std::string> calls() const { return read_lines(state_ / "calls.log"); }
  void clear_calls() { write_text(state_ / "calls.log", ""); }

  static std::string lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
  }
  static std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }

 private:
  TempDir dir_;
  ScopedEnv path_env_;     // restores PATH when the machine goes
  ScopedEnv machine_env_;
  fs::path bin_, state_, install_, etc_;
  dns::redirect::RedirectContext ctx_;
  std::vector<std::string> links_, services_, adapters_;
};

}  // namespace hw::test
