#pragma once
// The pinned TLS connection to a Core: TCP to the given host and port, TLS 1.2 or 1.3 presenting the
// fixed server name, the certificate accepted only by its pinned fingerprint (pinned.h).
// Asio types appear here because the Core link runs its WebSocket over the returned stream.

#include "output/net/pinned.h"
#include "output/net/timings.h"
#include "support/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veltaro_output::net {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct CoreConnection {
    TlsStream stream;
    // What the server presented; empty if the verifier never recorded one.
    std::string fingerprint;
};

// The stream belongs to the caller's executor, which must be a strand (or run by one thread): its
// reads, writes and timers must never run at the same time.
// `pin` is the registered Core's fingerprint; only the first pairing request passes none.
// Every failure is one user text; nothing is retried and the socket is closed on failure.
boost::asio::awaitable<support::Result<CoreConnection>> connect_core(std::string host, std::uint16_t port,
                                                                     std::optional<std::string> pin,
                                                                     NetTimings timings = {});

// The same with a verifier of the caller's, which can read `seen` afterwards, also after a failure.
boost::asio::awaitable<support::Result<CoreConnection>> connect_core(std::string host, std::uint16_t port,
                                                                     std::shared_ptr<Pinned> verifier,
                                                                     NetTimings timings = {});

}  // namespace veltaro_output::net
