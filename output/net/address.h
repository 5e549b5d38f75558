#pragma once
// Core addresses as users type them and as the registration stores them.

#include "support/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace veltaro_output::net {

inline constexpr std::uint16_t kDefaultCorePort = 47320;

struct CoreAddress {
    std::string host;  // a host name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t port = kDefaultCorePort;

    bool operator==(const CoreAddress&) const = default;
};

// Takes "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address, with an optional
// http(s):// or ws(s):// prefix and anything from the first "/" ignored.
support::Result<CoreAddress> parse_core_address(std::string_view text);

// host:port, with an IPv6 host in square brackets.
std::string format_host_port(std::string_view host, std::uint16_t port);

}  // namespace veltaro_output::net
