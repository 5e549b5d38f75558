#pragma once
// Registering the device with one Core by its six-digit code: two HTTPS requests carrying the
// SPAKE2 messages and the key-confirmation tags. The first request accepts whatever certificate the
// Core presents; that fingerprint is bound into the confirmation, pinned for the second request and
// returned for the registration.

#include "output/net/runtime.h"
#include "output/net/timings.h"
#include "support/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace veltaro_output::net {

struct PairResult {
    std::string core_id;      // never empty: a reply without one is a failed registration
    std::string name;         // the Core's name, control characters removed; may be empty
    std::string fingerprint;  // presented on the start request, 64 lower-case hex digits
};

// What the device registers itself with.
struct PairingDevice {
    std::string device_id;
    std::string name;  // the display name
    std::array<std::uint8_t, 32> public_key{};
};

// Every failure is one user text; nothing is retried, nothing remains after the call.
boost::asio::awaitable<support::Result<PairResult>> pair_with_core(std::string host, std::uint16_t port,
                                                                   std::string code, PairingDevice device,
                                                                   NetTimings timings = {});

// The same, blocking the calling thread (never one of the runtime's workers) until it has run.
support::Result<PairResult> pair_with_core_blocking(Runtime& runtime, std::string host, std::uint16_t port,
                                                    std::string code, PairingDevice device, NetTimings timings = {});

}  // namespace veltaro_output::net
