#pragma once
// Upstream resolver addresses as written in the configuration: "1.1.1.1", "::1", or with a port
// ("127.0.0.1:5399", "[::1]:5399"). Port 53 when none is given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace hw::dns {

inline constexpr std::uint16_t DNS_PORT = 53;

struct Upstream {
  asio::ip::address address;
  std::uint16_t port = DNS_PORT;
};

// None when the text is not a numeric address (with an optional port).
std::optional<Upstream> parse_upstream(std::string_view text);

// The usable ones, in order; texts that do not parse are left out (they could never answer).
std::vector<Upstream> parse_upstreams(const std::vector<std::string>& texts);

}  // namespace hw::dns
