#pragma once
// Handing a query to the upstream resolvers, in list order, until one answers.
//
// The exchanges are asynchronous on an Asio io_context, so a query waiting for an upstream
// holds no thread; the blocking _forward_udp/_forward_tcp run one exchange on a private loop.
//
// UDP exchanges borrow a socket from a pool kept per io_context: sockets bound to random source
// ports, connected to one upstream, each carrying one exchange at a time and retired after
// UDP_SOCKET_USES exchanges or any failure, so that a miss costs no socket/bind/close. Every
// exchange goes out with a fresh random ID (the client's is put back into the answer), so the
// port and the ID an off-path forger has to guess stay unpredictable although ports are reused.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "dns/upstream.h"
#include "dns/upstream_pool.h"
#include "dns/wire.h"

namespace hw::dns {

inline constexpr std::chrono::milliseconds FORWARD_TIMEOUT{3000};
// Largest UDP answer accepted from an upstream.
inline constexpr size_t UDP_ANSWER_MAX = 65535;

// Called once, on the io_context, with the first answer or none when no upstream answered.
using ForwardDone = std::function<void(std::optional<Bytes>)>;

// UDP: a pooled socket per upstream, connected so that only that address and port can answer;
// a datagram whose ID differs from the one sent is ignored and the wait goes on. The answer
// given to `done` carries the query's own ID. The io_context must be run by one thread.
void forward_udp_async(asio::io_context& io, std::shared_ptr<const Bytes> query,
                       std::shared_ptr<const std::vector<Upstream>> upstreams,
                       std::chrono::milliseconds timeout, ForwardDone done);

// TCP: length-prefixed query and answer; the time-out applies to the connect and to every
// later send and receive.
void forward_tcp_async(asio::io_context& io, std::shared_ptr<const Bytes> query,
                       std::shared_ptr<const std::vector<Upstream>> upstreams,
                       std::chrono::milliseconds timeout, ForwardDone done);

// Runs one exchange to its end on a private loop (TCP when `tcp`).
std::optional<Bytes> forward_blocking(bool tcp, ByteView query,
                                      std::shared_ptr<const std::vector<Upstream>> upstreams,
                                      std::chrono::milliseconds timeout);

std::optional<Bytes> _forward_udp(ByteView query, const std::vector<std::string>& upstreams,
                                  std::chrono::milliseconds timeout = FORWARD_TIMEOUT);
std::optional<Bytes> _forward_tcp(ByteView query, const std::vector<std::string>& upstreams,
                                  std::chrono::milliseconds timeout = FORWARD_TIMEOUT);

}  // namespace hw::dns
