#pragma once
// Asking public time servers for the time ourselves (SNTP, the client mode of NTP), for machines
// whose own clock service cannot tell us whether the clock is right (no systemd, no timedatectl).
//
// Server names are resolved through the same upstream resolvers the DNS proxy forwards to, never
// through the system resolver: while DNS filtering is armed that resolver is our own proxy, and a
// clock check must not depend on the service's own filtering being up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/wire.h"

namespace hw::machine {

inline constexpr std::uint16_t NTP_PORT = 123;
inline constexpr size_t SNTP_PACKET_SIZE = 48;
// How long a server (and the resolver, for its name) has to answer.
inline constexpr std::chrono::milliseconds SNTP_TIMEOUT{2000};
// Answers needed, agreeing with the local clock, before the clock counts as confirmed: one
// server alone may be wrong or forged.
inline constexpr int SNTP_MIN_AGREEING = 2;
// Seconds from 1900-01-01, where NTP time starts, to 1970-01-01.
inline constexpr std::uint64_t NTP_UNIX_EPOCH = 2208988800ULL;

struct SntpOptions {
  // Host names or numeric addresses, each with an optional ":port" ("[v6]:port" for IPv6).
  std::vector<std::string> servers;
  // The DNS resolvers that resolve the names ("addr" or "addr:port"); asked when needed only.
  std::function<std::vector<std::string>()> resolvers;
  std::uint16_t port = NTP_PORT;  // for servers written without one
  std::chrono::milliseconds timeout = SNTP_TIMEOUT;
};

// One server's part in a check.
struct SntpAnswer {
  std::string server;
  std::optional<double> offset;  // seconds the network is ahead of the local clock
  std::string error;             // why there is no offset
};

// 64-bit NTP timestamps: seconds since 1900 in the upper half, the fraction in the lower.
std::uint64_t _ntp_timestamp(std::chrono::system_clock::time_point t);
double _ntp_seconds(std::uint64_t ts);

// A client-mode request (version 4) that carries `nonce` as its transmit time stamp; a genuine
// reply echoes it as its originate time stamp.
dns::Bytes _sntp_request(std::uint64_t nonce);

// The clock offset from a reply to the request carrying `nonce`, sent at local time `sent` and
// received at `received` (all NTP timestamps); none with the reason when the reply must not be
// trusted: short, not a server reply, unsynchronised (leap indicator 3, stratum 0 or above 15),
// not an answer to our request, or without a transmit time.
std::optional<double> _sntp_offset(dns::ByteView reply, std::uint64_t nonce, std::uint64_t sent,
                                   std::uint64_t received, std::string* why = nullptr);

// An A query for `name` with the given ID, and the IPv4 addresses of an answer to it (none that
// answer another question).
dns::Bytes _a_query(const std::string& name, std::uint16_t id);
std::vector<std::string> _a_records(dns::ByteView answer, const std::string& name);

// Asks every server at once and waits for all of them (each at most the time-out after its name
// is resolved). Never throws.
std::vector<SntpAnswer> sntp_ask(const SntpOptions& options);

}  // namespace hw::machine
