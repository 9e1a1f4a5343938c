#include "enforcement/machine/ntp.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>

#include "cloud/caps.h"  // the never-blocked time servers (a header-only list)
#include "dns/proxy.h"
#include "dns/redirect/redirect.h"
#include "enforcement/machine/ntp_texts.h"
#include "foundation/config.h"
#include "foundation/tuning.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace hw::machine {

namespace {

using namespace std::chrono_literals;

using text::trim;

// One label-and-value line of w32tm: anything but a colon, a colon, blanks, digits.
const std::regex& w32tm_field() {
  static const std::regex re(R"(^[^:]+:\s*(\d+))");
  return re;
}

std::optional<int> field_value(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, w32tm_field())) return std::nullopt;
  try {
    return std::stoi(m[1].str());
  } catch (...) {
    return std::nullopt;  // digits beyond an int: no usable stratum
  }
}

// The upper half of code page 437, the OEM code page of Western consoles.
const unsigned short CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The Windows tools run with the common time-out; a hung one is a failure like a missing one.
proc::RunResult run_timed(proc::Runner& runner, const proc::Argv& argv) {
  return runner.run(argv, proc::with_timeout(proc::DEFAULT_COMMAND_TIMEOUT));
}

std::string run_console(proc::Runner& runner, const proc::Argv& argv) {
  proc::RunResult r = run_timed(runner, argv);
  if (!r.started || r.timed_out) throw std::runtime_error(r.error);
  return _decode_console(r.out);
}

std::string windows_state(const NtpEnv& env, proc::Runner& runner, Clock& clock) {
  try {
    std::string sc = run_console(runner, {"sc", "query", "w32time"});
    if (sc.find("RUNNING") == std::string::npos) {
      notify(ntp_text::W32TIME_STARTING);
      auto must_start = [&](const proc::Argv& a) {
        proc::RunResult r = run_timed(runner, a);
        if (!r.started || r.timed_out) throw std::runtime_error(r.error);
      };
      must_start({"powershell", "-Command", "Start-Service w32time"});
      clock.sleep(3s);
      must_start({"w32tm", "/resync", "/force"});
      clock.sleep(2s);
    }
  } catch (const std::exception& e) {
    notify(fmt::format(ntp_text::W32TIME_START_FAILED, e.what()));
    return NTP_UNKNOWN;
  }
  (void)env;
  std::string status = run_console(runner, {"w32tm", "/query", "/status"});
  std::optional<int> stratum = parse_w32tm_stratum(status);
  if (!stratum) {
    notify(ntp_text::W32TM_NO_STRATUM);
    return NTP_UNKNOWN;
  }
  if (*stratum <= 0 || *stratum >= 16) {
    notify(fmt::format(ntp_text::W32TM_BAD_STRATUM, *stratum));
    run_timed(runner, {"w32tm", "/resync", "/force"});
    return NTP_UNSYNCED;
  }
  return NTP_SYNCED;
}

enum class AutoTime { On, Off, Unknown };

AutoTime darwin_auto_time(proc::Runner& runner) {
  proc::RunOptions o;
  o.timeout = 5s;
  proc::RunResult r = runner.run({"systemsetup", "-getusingnetworktime"}, o);
  if (!r.started || r.timed_out) {
    notify(fmt::format(ntp_text::SYSTEMSETUP_FAILED, r.error));
    return AutoTime::Unknown;
  }
  if (r.out.find("On") != std::string::npos) return AutoTime::On;
  if (r.out.find("Off") != std::string::npos) return AutoTime::Off;
  return AutoTime::Unknown;
}

std::string darwin_time_server(const std::string& ntp_conf) {
  std::ifstream in(ntp_conf);
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream ss(line);
    std::string first, second;
    ss >> first >> second;
    if (first == "server" && !second.empty()) return second;
  }
  return DARWIN_DEFAULT_TIME_SERVER;
}

std::optional<double> sntp_offset(proc::Runner& runner, const std::string& server) {
  proc::RunOptions o;
  o.timeout = 15s;
  proc::RunResult r = runner.run({"sntp", "-t", "2", server}, o);
  if (!r.started || r.timed_out) {
    notify(fmt::format(ntp_text::SNTP_FAILED, server, r.error));
    return std::nullopt;
  }
  static const std::regex re(R"(([+-]?\d+\.\d+)\s+\+/-)");
  std::smatch m;
  if (!std::regex_search(r.out, m, re)) return std::nullopt;
  return std::stod(m[1].str());
}

std::string darwin_state(const NtpEnv& env, proc::Runner& runner) {
  AutoTime auto_time = darwin_auto_time(runner);
  if (auto_time == AutoTime::Off) {
    notify(ntp_text::AUTO_TIME_OFF);
    return NTP_UNSYNCED;
  }
  std::string server = darwin_time_server(env.ntp_conf);
  std::optional<double> offset = sntp_offset(runner, server);
  if (offset && std::fabs(*offset) > NTP_MAX_OFFSET_SEC && env.is_root) {
    notify(fmt::format(ntp_text::STEPPING, *offset));
    proc::RunOptions o;
    o.timeout = 15s;
    proc::RunResult r = runner.run({"sntp", "-sS", "-t", "2", server}, o);
    if (!r.started || r.timed_out) notify(fmt::format(ntp_text::STEP_FAILED, r.error));
    offset = sntp_offset(runner, server);
  }
  if (offset) {
    if (std::fabs(*offset) <= NTP_MAX_OFFSET_SEC) return NTP_SYNCED;
    notify(fmt::format(ntp_text::OFFSET_TOO_LARGE, *offset, server));
    return NTP_UNSYNCED;
  }
  return auto_time == AutoTime::On ? NTP_SYNCED : NTP_UNKNOWN;
}

std::string linux_state(const NtpEnv& env, proc::Runner& runner) {
  const proc::Argv argv = {"timedatectl", "show", "--property=NTPSynchronized", "--value"};
  proc::RunResult r = run_timed(runner, argv);
  if (!r.started || r.timed_out || r.exit_code != 0) {
    // The service asks again every minute while it waits: say why once, not every minute, and
    // again only when the reason changes.
    std::string why = (!r.started || r.timed_out)
                          ? r.error
                          : fmt::format(ntp_text::NON_ZERO_EXIT, proc::join_argv(argv), r.exit_code);
    if (!env.failures || env.failures->changed(why)) notify(fmt::format(ntp_text::TIMEDATECTL_FAILED, why));
    // No clock service to ask (a container, a machine without systemd): ask the network.
    return env.sntp ? sntp_state(env) : NTP_UNKNOWN;
  }
  if (env.failures) env.failures->clear();
  std::string out = trim(r.out);
  return out.find_first_of("yY") != std::string::npos ? NTP_SYNCED : NTP_UNSYNCED;
}

// Whole seconds, unless rounding would hide that the offset is beyond the tolerance.
std::string seconds_text(double s) {
  double whole = std::round(s);
  if (whole > NTP_MAX_OFFSET_SEC) return fmt::format("{}", static_cast<long long>(whole));
  return fmt::format("{:.1f}", s);
}

}  // namespace

std::vector<std::string> default_sntp_servers() {
  const auto& fixed = config::service_tuning().NTP_SERVERS;
  if (!fixed.empty()) return fixed;
  return {cloud::NEVER_BLOCKED_HOSTS.begin(), cloud::NEVER_BLOCKED_HOSTS.end()};
}

std::vector<std::string> _proxy_upstreams() {
  const auto& fixed = config::constants().DNS_UPSTREAMS;
  if (!fixed.empty()) return fixed;
  auto recorded = dns::redirect::current_upstream_dns();
  if (!recorded.empty()) return recorded;
  auto live = dns::redirect::read_system_dns();
  if (!live.empty()) return live;
  return dns::default_upstreams();
}

std::string sntp_state(const NtpEnv& env) {
  const SntpOptions& o = *env.sntp;
  std::vector<SntpAnswer> answers = sntp_ask(o);
  std::vector<double> offsets;
  std::vector<std::string> failures;
  int agreeing = 0;
  for (const auto& a : answers) {
    if (a.offset) {
      offsets.push_back(*a.offset);
      if (std::fabs(*a.offset) <= NTP_MAX_OFFSET_SEC) ++agreeing;
    } else {
      failures.push_back(a.server + ": " + a.error);
    }
  }
  const int answered = static_cast<int>(offsets.size());
  const int asked = static_cast<int>(answers.size());
  std::string state, line;
  if (agreeing >= SNTP_MIN_AGREEING) {
    state = NTP_SYNCED;
    line = fmt::format(ntp_text::SNTP_CONFIRMED, agreeing, asked);
  } else if (answered >= SNTP_MIN_AGREEING) {
    // Enough servers answered to believe them over the local clock: by how much it is off is
    // the middle of their answers.
    std::sort(offsets.begin(), offsets.end());
    double mid = answered % 2 ? offsets[answered / 2] : (offsets[answered / 2 - 1] + offsets[answered / 2]) / 2;
    state = NTP_UNSYNCED;
    line = fmt::format(ntp_text::SNTP_DIFFERS, seconds_text(std::fabs(mid)));
  } else {
    state = NTP_UNKNOWN;
    std::string why;
    for (const auto& f : failures) why += (why.empty() ? "" : "; ") + f;
    line = fmt::format(ntp_text::SNTP_TOO_FEW, answered, asked, SNTP_MIN_AGREEING, why);
  }
  if (!env.sntp_outcomes || env.sntp_outcomes->changed(line)) notify(line);
  return state;
}

std::string _decode_console(const std::string& bytes) {
  if (text::valid_utf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) text::append_utf8(out, c < 0x80 ? c : CP437_HIGH[c - 0x80]);
  return out;
}

std::optional<int> parse_w32tm_stratum(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  for (const auto& l : lines)
    if (l.rfind("Stratum", 0) == 0) return field_value(l);
  if (lines.size() >= 2 && field_value(lines[0])) return field_value(lines[1]);
  return std::nullopt;
}

bool ClockCheckFailures::changed(const std::string& failure) {
  std::lock_guard<std::mutex> lk(m_);
  if (last_ == failure) return false;
  last_ = failure;
  return true;
}

void ClockCheckFailures::clear() {
  std::lock_guard<std::mutex> lk(m_);
  last_.reset();
}

NtpEnv default_ntp_env() {
  // One memory for the whole process: the service builds a fresh environment for every check.
  static const auto failures = std::make_shared<ClockCheckFailures>();
  NtpEnv e;
  static const auto sntp_outcomes = std::make_shared<ClockCheckFailures>();
  e.failures = failures;
  e.sntp_outcomes = sntp_outcomes;
  e.is_root = _effective_root();
  SntpOptions sntp;
  sntp.servers = default_sntp_servers();
  sntp.resolvers = [] { return _proxy_upstreams(); };
  e.sntp = sntp;
  return e;
}

std::string ntp_state(const NtpEnv& env) {
  try {
    proc::Runner& runner = env.runner ? *env.runner : proc::system_runner();
    Clock& clock = env.clock ? *env.clock : system_clock();
    switch (env.platform) {
      case Platform::Windows: return windows_state(env, runner, clock);
      case Platform::Darwin: return darwin_state(env, runner);
      case Platform::Linux: return linux_state(env, runner);
    }
  } catch (const std::exception& e) {
    notify(fmt::format(ntp_text::UNEXPECTED, e.what()));
  } catch (...) {
    notify(fmt::format(ntp_text::UNEXPECTED, "unknown error"));
  }
  return NTP_UNKNOWN;
}

std::string ntp_state() { return ntp_state(default_ntp_env()); }

bool is_ntp_synced() { return ntp_state() == NTP_SYNCED; }

}  // namespace hw::machine
