#pragma once
// A real dnsmasq on 127.0.0.2 and a free port, with local records, as an upstream for tests.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_test_util.h"
#include "foundation/process.h"
#include "net_test_util.h"

namespace hw::dns::test {

inline bool program_exists(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

inline std::string program_path(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

class Dnsmasq {
 public:
  // `records`: "name,address" host records; queries are logged so tests can count them.
  explicit Dnsmasq(const std::vector<std::string>& records, const std::string& host = "127.0.0.2") : host_(host) {
    dir_ = std::filesystem::temp_directory_path() /
           ("hw_dnsmasq_" + std::to_string(::getpid()) + "_" + std::to_string(++counter()));
    std::filesystem::create_directories(dir_);
    // A port free when asked may be taken before dnsmasq binds it; dnsmasq then exits at once,
    // and another port is tried.
    std::string why = "no attempt";
    for (int attempt = 0; attempt < 8; ++attempt) {
      port_ = free_port(host);
      hw::proc::Argv argv = {program_path("dnsmasq"), "--keep-in-foreground", "--conf-file=/dev/null",
                             "--listen-address=" + host, "--port=" + std::to_string(port_),
                             "--bind-interfaces", "--no-resolv", "--no-hosts", "--local-ttl=300",
                             "--pid-file", "--log-queries", "--log-facility=" + (dir_ / "queries.log").string(),
                             "--user=" + user()};
      for (const auto& r : records) argv.push_back("--host-record=" + r);
      std::string error;
      child_ = hw::proc::system_runner().spawn(argv, std::nullopt, error);
      if (!child_) throw std::runtime_error("dnsmasq did not start: " + error);
      // Ready when it answers.
      for (int i = 0; i < 100; ++i) {
        if (udp_ask(port_, make_query("ready.probe"), 100, host)) return;
        if (!child_->running()) break;
      }
      if (child_->running()) {
        child_->terminate();
        throw std::runtime_error("dnsmasq did not come up");
      }
      why = "dnsmasq exited at start (port " + std::to_string(port_) + " taken?)";
    }
    throw std::runtime_error(why);
  }
  ~Dnsmasq() {
    if (child_) {
      child_->terminate();
      for (int i = 0; i < 100 && child_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  std::string address() const { return host_ + ":" + std::to_string(port_); }
  // Queries for `name` it has received so far.
  int queries_for(const std::string& name) const {
    std::ifstream in(dir_ / "queries.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find("query[") != std::string::npos && line.find("] " + name + " from") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string user() {
    const char* u = ::getenv("USER");
    if (::geteuid() == 0) return "root";
    return u ? u : "nobody";
  }
  std::string host_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::shared_ptr<hw::proc::Child> child_;
};

}  // namespace hw::dns::test
