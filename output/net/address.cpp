/*
 * Turns an address typed by a user into host and port, and writes such a pair back as text. The
 * parser strips white space, one scheme and any path, then decides by brackets and the number of
 * colons where the host ends. Host names are not looked up.
 */
#include "output/net/address.h"

#include "support/text.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace veltaro_output::net {

namespace {

std::string unreadable(std::string_view input) {
    return fmt::format("주소를 알아볼 수 없어요: {}. 192.168.0.90이나 mycore.duckdns.org:47320처럼 입력해 주세요.",
                       input);
}

// Decimal, an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after every digit keeps the value at 655359 or less, so a long run of digits
        // cannot wrap around into the valid range.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool is_ipv6_text(std::string_view text) {
    // inet_pton reads up to a NUL: the rest would pass unchecked.
    if (text.find('\0') != std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view does not promise. The parsed bytes are
    // dropped; only the verdict counts.
    std::string s(text);
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

}  // namespace

support::Result<CoreAddress> parse_core_address(std::string_view text) {
    const auto input = support::trim_unicode(text);
    auto rest = input;
    for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
        if (support::starts_with_ignore_case(rest, scheme)) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) return support::fail(unreadable(input));

    if (rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return support::fail(unreadable(input));
        // The host is stored without brackets: "[fe80::1]:47320" gives "fe80::1" and 47320.
        // format_host_port puts them back.
        CoreAddress address{std::string(rest.substr(1, close - 1)), kDefaultCorePort};
        auto after = rest.substr(close + 1);
        if (after.empty()) return address;
        if (after.front() != ':') return support::fail(unreadable(input));
        auto port = parse_port(after.substr(1));
        if (!port) return support::fail(unreadable(input));
        address.port = *port;
        return address;
    }

    // One colon separates host and port. Two or more can only be a bare IPv6 address, so
    // "fe80::1:4732" is all host with the default port; giving a port takes brackets.
    switch (std::count(rest.begin(), rest.end(), ':')) {
    case 0:
        return CoreAddress{std::string(rest), kDefaultCorePort};
    case 1: {
        auto colon = rest.find(':');
        auto port = parse_port(rest.substr(colon + 1));
        // Refuses ":47320", which has no host, and "mycore:", whose port is empty.
        if (colon == 0 || !port) return support::fail(unreadable(input));
        return CoreAddress{std::string(rest.substr(0, colon)), *port};
    }
    default:
        if (!is_ipv6_text(rest)) return support::fail(unreadable(input));
        return CoreAddress{std::string(rest), kDefaultCorePort};
    }
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace veltaro_output::net
