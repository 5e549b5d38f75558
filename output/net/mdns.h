#pragma once
// A small multicast-DNS querier for DNS-SD browsing: the packet codec and the browse state, with no
// sockets, so that tests can feed it packets. Every length and offset of a packet is checked
// against its bounds; a packet that breaks a rule is dropped whole.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltaro_output::net::mdns {

inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::size_t kMaxPacket = 9000;  // the largest mDNS message

enum RecordType : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33 };

// A domain name as its labels (raw bytes, without the dots).
using Name = std::vector<std::string>;

// Presentation form with DNS escapes ("\." "\\" and "\DDD" for blanks and controls) and a final dot.
std::string name_text(const Name& name);
// Case-insensitive (ASCII) comparison, as DNS compares names.
bool same_name(const Name& a, const Name& b);
Name parse_name_text(std::string_view dotted);  // plain dotted text without escapes

struct Question {
    Name name;
    std::uint16_t type;
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    // By type: PTR the target name; SRV port and target; TXT the strings; A/AAAA the address.
    Name target;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    boost::asio::ip::address address;
};

// A query message (id 0, multicast responses asked for).
std::vector<std::uint8_t> build_query(const std::vector<Question>& questions);

// The answer, authority and additional records of a response; nullopt for a query or a malformed
// packet. Records of other types or classes are skipped.
std::optional<std::vector<Record>> parse_response(std::span<const std::uint8_t> packet);

// The value of `key` in TXT strings ("key=value", key compared ignoring ASCII case); nullopt when
// absent or given without "=".
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key);

// One resolved service instance: what the browse reports each time an instance becomes complete or
// gains an address.
struct ServiceResolved {
    std::string fullname;  // name_text of the instance name
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address> addresses;  // in the order they were learnt
    std::vector<std::string> txt;
};

// Browses one service type from the records it is fed, and says what to ask for next.
class ServiceBrowser {
public:
    using Clock = std::chrono::steady_clock;

    explicit ServiceBrowser(std::string_view service_type);

    // Takes the records of one response; gives the instances it resolved or changed.
    std::vector<ServiceResolved> feed(const std::vector<Record>& records);

    // The questions due at `now`: the browse itself on a widening schedule, and the SRV, TXT and
    // address records still missing for known instances (each asked at most once a second).
    std::vector<Question> due_questions(Clock::time_point now);
    // When due_questions next has something to ask.
    Clock::time_point next_due() const { return next_browse_; }

private:
    struct Instance {
        Name name;
        std::optional<std::pair<std::uint16_t, Name>> srv;  // port, target host
        std::optional<std::vector<std::string>> txt;
        std::size_t reported_addresses = 0;  // addresses in the last report
        bool reported = false;
        Clock::time_point last_asked{};
    };
    struct Host {
        Name name;
        std::vector<boost::asio::ip::address> addresses;
        Clock::time_point last_asked{};
    };

    Instance* find_instance(const Name& name);
    Host* find_host(const Name& name);

    Name service_;
    std::vector<Instance> instances_;
    std::vector<Host> hosts_;
    Clock::time_point next_browse_{};
    std::chrono::milliseconds browse_interval_{1000};
};

}  // namespace veltaro_output::net::mdns
