#pragma once
// Finding Cores on the local network: DNS-SD browsing of "_mirovex._tcp.local." over multicast DNS.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro_output::net {

inline constexpr std::string_view kCoreServiceType = "_mirovex._tcp.local.";

struct DiscoveredCore {
    std::string id;    // the TXT property `id`: the Core id
    std::string name;  // the instance label, for display
    std::string host;  // the best address seen, as an IP address text without brackets or zone
    std::uint16_t port = 0;

    bool operator==(const DiscoveredCore&) const = default;
};

// Listens for the whole duration, blocking the calling thread (run it off the async workers), and
// gives one entry per Core id in the order each was first resolved. Never fails: a querier that
// cannot start gives the empty list, a failure later the list found so far.
std::vector<DiscoveredCore> discover_cores(std::chrono::nanoseconds duration);

// The first entry whose id equals `id` byte for byte.
std::optional<DiscoveredCore> find_core_by_id(std::vector<DiscoveredCore> cores, std::string_view id);

}  // namespace veltaro_output::net
