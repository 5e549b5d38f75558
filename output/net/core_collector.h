#pragma once
// How resolved services become the list of discovered Cores: one entry per id, the best address.

#include "output/net/discovery.h"
#include "output/net/mdns.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro_output::net {

// Lower is better: public or private IPv4 0; IPv4 loopback and IPv6 outside fe80::/10 1; IPv6
// link-local 2.
int address_rank(const boost::asio::ip::address& address);

// The first address of the lowest rank; nullopt for an empty set.
std::optional<boost::asio::ip::address> best_address(std::span<const boost::asio::ip::address> addresses);

// The display name in a full instance name: the text before the first "._", with "\032" as a blank
// and control characters removed.
std::string instance_display_name(std::string_view fullname);

class CoreCollector {
public:
    // Skips resolutions without a usable id or without an address.
    void add(const mdns::ServiceResolved& service);
    const std::vector<DiscoveredCore>& cores() const { return cores_; }
    std::vector<DiscoveredCore> take() { return std::move(cores_); }

private:
    std::vector<DiscoveredCore> cores_;
};

}  // namespace veltaro_output::net
