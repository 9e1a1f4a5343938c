#include "enforcement/machine/sntp.h"

#include <algorithm>
#include <array>
#include <memory>
#include <random>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "dns/forward.h"
#include "dns/upstream.h"
#include "foundation/text.h"

namespace hw::machine {

namespace {

using dns::Bytes;
using dns::ByteView;
using dns::WireReader;

constexpr std::uint8_t MODE_CLIENT = 3;
constexpr std::uint8_t MODE_SERVER = 4;
constexpr std::uint8_t VERSION = 4;
constexpr std::uint8_t LEAP_UNSYNCHRONISED = 3;
constexpr std::uint8_t STRATUM_MAX = 15;
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t CLASS_IN = 1;

void put_u64(Bytes& b, size_t pos, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::optional<std::uint64_t> u64(const WireReader& r, size_t pos) {
  auto hi = r.u32(pos), lo = r.u32(pos + 4);
  if (!hi || !lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

// The difference a - b of two NTP timestamps in seconds. Taken modulo 2^64, so it stays right
// across the 2036 wrap of the seconds field as long as the two lie within 68 years.
double diff(std::uint64_t a, std::uint64_t b) {
  return static_cast<double>(static_cast<std::int64_t>(a - b)) / 4294967296.0;
}

// Skips a possibly compressed name; the offset after it, or none past the end.
std::optional<size_t> skip_name(const WireReader& r, size_t pos) {
  for (int labels = 0; labels < 128; ++labels) {
    auto len = r.u8(pos);
    if (!len) return std::nullopt;
    if ((*len & 0xC0) == 0xC0) return r.has(pos, 2) ? std::optional<size_t>(pos + 2) : std::nullopt;
    if (*len == 0) return pos + 1;
    pos += 1 + *len;
  }
  return std::nullopt;
}

std::uint64_t random_u64() {
  static thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }()};
  std::uint64_t v = 0;
  while (v == 0) v = gen();  // zero would read as "no originate time" to a server
  return v;
}

struct Target {
  std::string host;
  std::uint16_t port;
};

// "name", "name:123", "192.0.2.1:123", "[2001:db8::1]:123" or a bare IPv6 address.
std::optional<Target> parse_target(const std::string& text, std::uint16_t default_port) {
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) return Target{host, default_port};
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int n = std::stoi(port);
  if (n < 1 || n > 65535) return std::nullopt;
  return Target{host, static_cast<std::uint16_t>(n)};
}

// One server: resolve its name when it has one, send one request, take the first answer that
// belongs to it, or give up at the time-out.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(asio::io_context& io, SntpAnswer& out, std::chrono::milliseconds timeout)
      : io_(io), out_(out), socket_(io), timer_(io), timeout_(timeout) {}

  void resolve(const std::string& name, std::shared_ptr<const std::vector<dns::Upstream>> resolvers,
               std::uint16_t port) {
    if (resolvers->empty()) {
      out_.error = "no resolver to look the name up";
      return;
    }
    auto query = std::make_shared<const Bytes>(_a_query(name, static_cast<std::uint16_t>(random_u64())));
    auto self = shared_from_this();
    dns::forward_udp_async(io_, query, std::move(resolvers), timeout_,
                           [self, name, port](std::optional<Bytes> answer) {
                             std::vector<std::string> addrs;
                             if (answer) addrs = _a_records(*answer, name);
                             asio::error_code ec;
                             auto addr = addrs.empty() ? asio::ip::address() : asio::ip::make_address(addrs.front(), ec);
                             if (addrs.empty() || ec) {
                               self->out_.error = answer ? "the name has no address" : "the name could not be resolved";
                               return;
                             }
                             self->ask(asio::ip::udp::endpoint(addr, port));
                           });
  }

  void ask(const asio::ip::udp::endpoint& server) {
    asio::error_code ec;
    socket_.open(server.protocol(), ec);
    // Connected: datagrams from any other address or port never reach us.
    if (!ec) socket_.connect(server, ec);
    if (ec) {
      out_.error = ec.message();
      return;
    }
    nonce_ = random_u64();
    request_ = _sntp_request(nonce_);
    sent_ = _ntp_timestamp(std::chrono::system_clock::now());
    auto self = shared_from_this();
    timer_.expires_after(timeout_);
    timer_.async_wait([self](const asio::error_code& e) {
      if (e || self->done_) return;
      if (self->out_.error.empty()) self->out_.error = fmt::format("no answer within {} s", self->timeout_.count() / 1000.0);
      self->finish();
    });
    socket_.async_send(asio::buffer(request_), [self](const asio::error_code& e, size_t) {
      if (e && !self->done_) {
        self->out_.error = e.message();
        self->finish();
      }
    });
    receive();
  }

 private:
  void receive() {
    auto self = shared_from_this();
    socket_.async_receive(asio::buffer(buf_), [self](const asio::error_code& e, size_t n) {
      if (self->done_) return;
      if (e) {
        self->out_.error = e.message();
        return self->finish();
      }
      std::uint64_t received = _ntp_timestamp(std::chrono::system_clock::now());
      std::string why;
      auto offset = _sntp_offset(ByteView(self->buf_.data(), n), self->nonce_, self->sent_, received, &why);
      if (offset) {
        self->out_.offset = offset;
        self->out_.error.clear();
        return self->finish();
      }
      // Not a usable answer: remember why, and wait out the time-out for a good one.
      self->out_.error = why;
      self->receive();
    });
  }

  void finish() {
    done_ = true;
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  asio::io_context& io_;
  SntpAnswer& out_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds timeout_;
  Bytes request_;
  std::array<std::uint8_t, 512> buf_{};
  std::uint64_t nonce_ = 0;
  std::uint64_t sent_ = 0;
  bool done_ = false;
};

}  // namespace

std::uint64_t _ntp_timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --secs;
  }
  std::uint64_t frac = (static_cast<std::uint64_t>(rest) << 32) / 1000000000ULL;
  return (static_cast<std::uint64_t>(secs + static_cast<std::int64_t>(NTP_UNIX_EPOCH)) << 32) | frac;
}

double _ntp_seconds(std::uint64_t ts) {
  return static_cast<double>(ts >> 32) + static_cast<double>(ts & 0xFFFFFFFFULL) / 4294967296.0;
}

Bytes _sntp_request(std::uint64_t nonce) {
  Bytes b(SNTP_PACKET_SIZE, 0);
  b[0] = static_cast<std::uint8_t>((0 << 6) | (VERSION << 3) | MODE_CLIENT);
  put_u64(b, 40, nonce);
  return b;
}

std::optional<double> _sntp_offset(ByteView reply, std::uint64_t nonce, std::uint64_t sent,
                                   std::uint64_t received, std::string* why) {
  auto no = [why](const char* reason) -> std::optional<double> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (reply.size() < SNTP_PACKET_SIZE) return no("a reply shorter than 48 bytes");
  WireReader r(reply);
  const std::uint8_t first = reply[0];
  const std::uint8_t leap = first >> 6, version = (first >> 3) & 7, mode = first & 7;
  if (mode != MODE_SERVER) return no("not a server reply");
  if (version < 1 || version > 4) return no("an unknown NTP version");
  if (leap == LEAP_UNSYNCHRONISED) return no("the server is not synchronised");
  const std::uint8_t stratum = reply[1];
  if (stratum == 0) return no("the server refused (kiss of death)");
  if (stratum > STRATUM_MAX) return no("the server is not synchronised");
  const std::uint64_t originate = *u64(r, 24), rx = *u64(r, 32), tx = *u64(r, 40);
  if (originate != nonce) return no("a reply to another request");
  if (tx == 0) return no("a reply without a transmit time");
  if (rx == 0) return no("a reply without a receive time");
  // RFC 5905: offset = ((T2 - T1) + (T3 - T4)) / 2.
  return (diff(rx, sent) + diff(tx, received)) / 2.0;
}

Bytes _a_query(const std::string& name, std::uint16_t id) {
  Bytes b = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - start, 63);
    b.push_back(static_cast<std::uint8_t>(len));
    b.insert(b.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(start + len));
    start = dot + 1;
  }
  b.insert(b.end(), {0, 0, TYPE_A, 0, CLASS_IN});
  return b;
}

std::vector<std::string> _a_records(ByteView answer, const std::string& name) {
  std::vector<std::string> out;
  auto q = dns::_parse_qname(answer);
  WireReader r(answer);
  auto flags = r.u16(2), qd = r.u16(4), an = r.u16(6);
  if (!q || !flags || !qd || !an || *qd != 1) return out;
  if (!(*flags & 0x8000) || (*flags & 0x000F) != 0) return out;  // not an answer, or an error
  if (q.question->name != text::ascii_lower(name) || q.question->qtype != TYPE_A) return out;
  size_t pos = q.question->end;
  for (int i = 0; i < *an; ++i) {
    auto after = skip_name(r, pos);
    if (!after) break;
    auto type = r.u16(*after), klass = r.u16(*after + 2), rdlen = r.u16(*after + 8);
    if (!type || !klass || !rdlen || !r.has(*after + 10, *rdlen)) break;
    const size_t data = *after + 10;
    // CNAME chains come first; only the addresses matter here.
    if (*type == TYPE_A && *klass == CLASS_IN && *rdlen == 4)
      out.push_back(fmt::format("{}.{}.{}.{}", answer[data], answer[data + 1], answer[data + 2], answer[data + 3]));
    pos = data + *rdlen;
  }
  return out;
}

std::vector<SntpAnswer> sntp_ask(const SntpOptions& options) {
  std::vector<SntpAnswer> answers(options.servers.size());
  try {
    asio::io_context io;
    std::shared_ptr<const std::vector<dns::Upstream>> resolvers;
    for (size_t i = 0; i < options.servers.size(); ++i) {
      SntpAnswer& a = answers[i];
      a.server = options.servers[i];
      auto target = parse_target(a.server, options.port);
      if (!target) {
        a.error = "not a host name or address";
        continue;
      }
      auto probe = std::make_shared<Probe>(io, a, options.timeout);
      asio::error_code ec;
      auto addr = asio::ip::make_address(target->host, ec);
      if (!ec) {
        probe->ask(asio::ip::udp::endpoint(addr, target->port));
        continue;
      }
      if (!resolvers)
        resolvers = std::make_shared<const std::vector<dns::Upstream>>(
            dns::parse_upstreams(options.resolvers ? options.resolvers() : std::vector<std::string>{}));
      probe->resolve(target->host, resolvers, target->port);
    }
    io.run();
  } catch (const std::exception& e) {
    for (auto& a : answers)
      if (!a.offset && a.error.empty()) a.error = e.what();
  }
  return answers;
}

}  // namespace hw::machine
