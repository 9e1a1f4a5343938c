// The real `hourwarden service` in the end-to-end sandbox (temporary installation, fake-bin as its
// whole search path, a fake machine's resolvers, a real dnsmasq upstream, all on loopback), with a
// verified clock and the given cloud origin, for the owner page's browser tests. It prints one
// JSON line {"control_port", "install_dir", "service_log"} and runs until its standard input
// closes; then it stops the service with SIGTERM and removes the sandbox.
//   hw_web_sandbox_service CLOUD_BASE_URL
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "integration/e2e_sandbox.h"

using namespace hw::test::sandbox;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLOUD_BASE_URL\n", argv[0]);
    return 2;
  }
  try {
    hw::test::Installation inst;
    hw::test::TempDir work;
    Machine machine{work.path()};
    Upstream upstream{work.path()};
    machine.install(inst);
    inst.fake("timedatectl", "echo yes");  // the clock counts as verified from the start
    hw::test::write_text(work.path() / "resolv.conf", "nameserver 192.168.1.1\n");
    hw::test::write_text(work.path() / "hosts", "127.0.0.1 localhost\n");
    int control_port = free_port();
    std::map<std::string, std::string> env = {
        {"HW_FAKE_MACHINE", machine.state().string()},
        {"HOURWARDEN_DNS_PROXY_PORT", std::to_string(free_port())},
        {"HOURWARDEN_CONTROL_PORT", std::to_string(control_port)},
        {"HOURWARDEN_DNS_UPSTREAMS", "127.0.0.1:" + std::to_string(upstream.port())},
        {"HOURWARDEN_RESOLV_CONF", (work.path() / "resolv.conf").string()},
        {"HOURWARDEN_HOSTS_FILE", (work.path() / "hosts").string()},
        {"HOURWARDEN_NTP_RETRY_SEC", "1"},
        {"HOURWARDEN_PBKDF2_ITERATIONS", "1000"},
        {"HOURWARDEN_CLOUD_BASE_URL", argv[1]},
        {"HOURWARDEN_SYNC_INTERVAL_SEC", "1"},
        {"HOURWARDEN_HTTP_TIMEOUT_SEC", "2"},
    };
    Json cfg{{"weekday", profile()}, {"weekend", profile()}, {"DNS_BLOCKLIST", {"blocked.example"}},
             {"ENFORCEMENT_STARTED", true}, {"paused", false}, {"mode", "normal"}};
    hw::test::write_text(inst.dir() / "config.json", hw::json::dump(cfg));
    fs::path log = work.path() / "service.out";
    ServiceProcess service(inst, env, log);
    Json hello{{"control_port", control_port}, {"install_dir", inst.dir().string()}, {"service_log", log.string()}};
    std::cout << hw::json::dump(hello) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    service.signal(SIGTERM);
    service.wait(std::chrono::seconds(20));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sandbox: %s\n", e.what());
    return 1;
  }
}
