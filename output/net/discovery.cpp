/*
 * Browses multicast DNS for Cores during a fixed time and returns one entry per id. discover_cores
 * runs a private io_context on the calling thread, so the coroutines of Querier share their state
 * without locks. One coroutine per socket parses responses, feeds them to the browser and passes
 * resolved services to the collector, while another sends questions as they fall due. The order
 * matters: start, run until the deadline, stop, run again so that the coroutines end, then take
 * the result.
 */
#include "output/net/discovery.h"

#include "output/net/core_collector.h"
#include "output/net/mdns.h"
#include "output/net/text_filters.h"
#include "support/log.h"
#include "support/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>

namespace veltaro_output::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kLogTarget = "veltaro_output::net";

const auto kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
const auto kGroupV6 = asio::ip::make_address_v6("ff02::fb");

struct Interfaces {
    std::vector<asio::ip::address_v4> v4;  // one address per multicast interface with IPv4
    std::vector<unsigned> v6;              // indexes of multicast interfaces with IPv6
};

// Every interface that is up and can multicast.
Interfaces multicast_interfaces() {
    Interfaces found;
    ifaddrs* list = nullptr;
    // An empty result does not stop the querier: the sockets still open, but no group is joined
    // and no query goes out.
    if (getifaddrs(&list) != 0) return found;
    std::vector<unsigned> v4_indexes;
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An entry may have no address at all, so the null test has to come before the family is
        // read.
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_MULTICAST)) continue;
        const unsigned index = if_nametoindex(ifa->ifa_name);
        if (ifa->ifa_addr->sa_family == AF_INET) {
            // getifaddrs lists an interface once per address. Only its first IPv4 address is kept,
            // so each query leaves once per interface.
            if (std::find(v4_indexes.begin(), v4_indexes.end(), index) != v4_indexes.end()) continue;
            v4_indexes.push_back(index);
            auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            found.v4.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            if (std::find(found.v6.begin(), found.v6.end(), index) == found.v6.end()) found.v6.push_back(index);
        }
    }
    freeifaddrs(list);
    return found;
}

// Shares UDP 5353 with any other mDNS stack on the host: every socket bound there with address and
// port reuse receives every multicast datagram.
std::optional<udp::socket> open_socket(asio::io_context& io, const udp& protocol) {
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(protocol, ec);
    // Each step runs only while ec is clear, so the first failure is the one logged. Both reuse
    // options must be set before the bind, or the bind fails when another program already holds
    // the port.
    if (!ec) socket.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) {
        int one = 1;
        if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
            ec.assign(errno, boost::system::system_category());
        }
    }
    // Keeps the IPv6 socket off IPv4 traffic, which has its own socket. It has to be set before
    // the bind.
    if (!ec && protocol == udp::v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(udp::endpoint(protocol, mdns::kPort), ec);
    if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
    // Lets sockets on this same host receive the queries too, so a Core running here can answer.
    if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) {
        support::log_debug(kLogTarget, "mDNS: {} socket: {}", protocol == udp::v4() ? "IPv4" : "IPv6", ec.message());
        return std::nullopt;
    }
    return socket;
}

// The state of one browse. Its coroutines hold `this` and references to the sockets, so the object
// must stay alive and in place until they have ended.
class Querier {
public:
    Querier(asio::io_context& io, std::chrono::steady_clock::time_point deadline)
        : io_(io), deadline_(deadline), timer_(io), browser_(kCoreServiceType) {}

    // False when no socket could be opened.
    bool start() {
        interfaces_ = multicast_interfaces();
        v4_ = open_socket(io_, udp::v4());
        v6_ = open_socket(io_, udp::v6());
        boost::system::error_code ec;
        if (v4_) {
            for (const auto& address : interfaces_.v4) {
                v4_->set_option(asio::ip::multicast::join_group(kGroupV4, address), ec);
                // A failed join only costs that interface; the others are still tried.
                if (ec) support::log_debug(kLogTarget, "mDNS: join on {}: {}", address.to_string(), ec.message());
            }
        }
        if (v6_) {
            for (unsigned index : interfaces_.v6) {
                v6_->set_option(asio::ip::multicast::join_group(kGroupV6, index), ec);
                if (ec) support::log_debug(kLogTarget, "mDNS: join on interface {}: {}", index, ec.message());
            }
        }
        // Tested before anything is spawned: after a false return no coroutine refers to this
        // object.
        if (!v4_ && !v6_) return false;
        if (v4_) asio::co_spawn(io_, receive(*v4_), asio::detached);
        if (v6_) asio::co_spawn(io_, receive(*v6_), asio::detached);
        asio::co_spawn(io_, ask(), asio::detached);
        return true;
    }

    void stop() {
        // The flag goes up before the closes, so a receiver woken by its closed socket ends
        // without logging an error, and no loop starts another wait.
        stopped_ = true;
        boost::system::error_code ignored;
        if (v4_) v4_->close(ignored);
        if (v6_) v6_->close(ignored);
        timer_.cancel();
    }

    std::vector<DiscoveredCore> take() { return collector_.take(); }

private:
    asio::awaitable<void> receive(udp::socket& socket) {
        std::array<std::uint8_t, mdns::kMaxPacket> buffer;
        udp::endpoint from;
        while (!stopped_) {
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!stopped_) support::log_debug(kLogTarget, "mDNS: receive: {}", ec.message());
                co_return;  // a failed receive ends the listening on this socket
            }
            if (from.port() != mdns::kPort) continue;  // responses come from the mDNS port
            auto records = mdns::parse_response(std::span(buffer.data(), n));
            // An unreadable packet is skipped and listening goes on.
            if (!records) continue;
            for (const auto& service : browser_.feed(*records)) collector_.add(service);
            // The response may have made new questions due, while ask() still sleeps until a time
            // it worked out earlier. They are sent from here instead of waiting for that timer.
            send(browser_.due_questions(std::chrono::steady_clock::now()));
        }
    }

    asio::awaitable<void> ask() {
        while (!stopped_) {
            send(browser_.due_questions(std::chrono::steady_clock::now()));
            // Never sleeps past the deadline: with the next question due at 4 s and the deadline
            // at 3 s, the timer fires at 3 s and the coroutine ends.
            timer_.expires_at(std::min(browser_.next_due(), deadline_));
            auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || std::chrono::steady_clock::now() >= deadline_) co_return;
        }
    }

    // One query on every multicast interface of both families.
    void send(const std::vector<mdns::Question>& questions) {
        // receive() calls this after each parsed response, often with nothing to ask.
        if (questions.empty() || stopped_) return;
        const auto packet = mdns::build_query(questions);
        boost::system::error_code ec;
        if (v4_) {
            for (const auto& address : interfaces_.v4) {
                // The outgoing interface is a setting of the socket, so it is changed before each
                // send. If that fails the send is skipped, since it would leave through the
                // interface set before.
                v4_->set_option(asio::ip::multicast::outbound_interface(address), ec);
                if (!ec) v4_->send_to(asio::buffer(packet), udp::endpoint(kGroupV4, mdns::kPort), 0, ec);
            }
        }
        if (v6_) {
            for (unsigned index : interfaces_.v6) {
                v6_->set_option(asio::ip::multicast::outbound_interface(index), ec);
                // A link-local group needs the interface index as its scope, so each send uses its
                // own copy of the constant.
                auto group = kGroupV6;
                group.scope_id(index);
                if (!ec) v6_->send_to(asio::buffer(packet), udp::endpoint(group, mdns::kPort), 0, ec);
            }
        }
    }

    asio::io_context& io_;
    std::chrono::steady_clock::time_point deadline_;
    Interfaces interfaces_;
    // Empty when that family could not be opened. stop() closes the sockets but does not reset
    // them, because receive() holds a reference.
    std::optional<udp::socket> v4_;
    std::optional<udp::socket> v6_;
    asio::steady_timer timer_;
    mdns::ServiceBrowser browser_;
    CoreCollector collector_;
    bool stopped_ = false;
};

bool is_clean_text(std::string_view text) {
    // If stripping changes nothing, there were no control characters to begin with.
    return support::is_valid_utf8(text) && strip_control_chars(text) == text;
}

}  // namespace

int address_rank(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127 ? 1 : 0;
    const auto bytes = address.to_v6().to_bytes();
    // Tests the ten prefix bits of fe80::/10. The second byte of fe80:: and febf:: gives 0x80
    // under the mask, so the rank is 2; that of fec0:: gives 0xC0, so the rank is 1.
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80 ? 2 : 1;
}

std::optional<asio::ip::address> best_address(std::span<const asio::ip::address> addresses) {
    std::optional<asio::ip::address> best;
    for (const auto& address : addresses) {
        // The strict comparison keeps the earlier address on a tie.
        if (!best || address_rank(address) < address_rank(*best)) best = address;
    }
    return best;
}

std::string instance_display_name(std::string_view fullname) {
    // Without a "._" the whole name is used. "Living\032Room._mirovex._tcp.local." gives "Living
    // Room".
    auto label = fullname.substr(0, fullname.find("._"));
    std::string name;
    for (std::size_t i = 0; i < label.size();) {
        if (label.substr(i, 4) == "\\032") {
            name += ' ';
            i += 4;
        } else {
            name += label[i++];
        }
    }
    return strip_control_chars(name);
}

void CoreCollector::add(const mdns::ServiceResolved& service) {
    auto id = mdns::txt_value(service.txt, "id");
    // An id is matched byte for byte and shown as it is: only clean text counts as one.
    if (!id || id->empty() || !is_clean_text(*id)) return;
    auto address = best_address(service.addresses);
    if (!address) return;
    for (auto& core : cores_) {
        if (core.id != *id) continue;
        boost::system::error_code ec;
        auto stored = asio::ip::make_address(core.host, ec);
        // Stored text that does not parse ranks 3, worse than the 0 to 2 of real addresses, so the
        // new address replaces it.
        const int stored_rank = ec ? 3 : address_rank(stored);
        // A later resolution of a known id can only improve the host; the name, the port and the
        // place in the list stay those of the first.
        if (address_rank(*address) < stored_rank) core.host = address->to_string();
        return;
    }
    cores_.push_back({*id, instance_display_name(service.fullname), address->to_string(), service.port});
}

std::vector<DiscoveredCore> discover_cores(std::chrono::nanoseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    asio::io_context io;
    Querier querier(io, deadline);
    if (!querier.start()) return {};
    io.run_until(deadline);
    // Let the receivers and the timer see the stop and end before the sockets go.
    querier.stop();
    // If all work ended before the deadline, the io_context is in its stopped state and run()
    // would return at once. restart() clears that, and run() then returns when the last coroutine
    // has ended.
    io.restart();
    io.run();
    return querier.take();
}

std::optional<DiscoveredCore> find_core_by_id(std::vector<DiscoveredCore> cores, std::string_view id) {
    for (auto& core : cores) {
        // The list was passed by value, so the match can be moved out of it.
        if (core.id == id) return std::move(core);
    }
    return std::nullopt;
}

}  // namespace veltaro_output::net
