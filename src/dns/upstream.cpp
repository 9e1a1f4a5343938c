#include "dns/upstream.h"

#include <charconv>

namespace hw::dns {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::optional<Upstream> parse_upstream(std::string_view text) {
  std::uint16_t port = DNS_PORT;
  std::string_view host = text;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      auto p = parse_port(rest.substr(1));
      if (!p) return std::nullopt;
      port = *p;
    }
  } else if (size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon: address and port. Several colons: a bare IPv6 address.
    host = text.substr(0, colon);
    auto p = parse_port(text.substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
  }
  auto address = parse_address(host);
  if (!address) return std::nullopt;
  return Upstream{*address, port};
}

std::vector<Upstream> parse_upstreams(const std::vector<std::string>& texts) {
  std::vector<Upstream> out;
  for (const auto& t : texts) {
    if (auto u = parse_upstream(t)) out.push_back(*u);
  }
  return out;
}

}  // namespace hw::dns
