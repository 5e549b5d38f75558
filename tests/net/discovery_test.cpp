/*
 * Checks finding Cores over multicast DNS, stage by stage and then as a whole. PacketWriter builds
 * messages byte by byte, and parse_response turns them into records or rejects the packet.
 * ServiceBrowser takes such records, says which questions are due and reports resolved instances;
 * CoreCollector reduces resolved instances to one entry per id. The last two tests call
 * discover_cores itself and are skipped unless the process has a loopback-only network.
 */
#include "output/net/core_collector.h"
#include "output/net/discovery.h"
#include "output/net/mdns.h"
#include "tests/common/loopback_network.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace veltaro_output::net;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

namespace {

// Writes DNS messages the way responders do, compression pointers included.
struct PacketWriter {
    std::vector<std::uint8_t> bytes;

    // Writes the 12-byte header, so the first name starts at offset 12. The counts are taken as
    // given and not compared with what is written later, so the caller must keep them in step with
    // the records.
    PacketWriter(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers, std::uint16_t additional = 0) {
        u16(0), u16(flags), u16(questions), u16(answers), u16(0), u16(additional);
    }
    // DNS numbers go high byte first: 0x8400 becomes 0x84, 0x00.
    PacketWriter& u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    PacketWriter& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
    PacketWriter& raw(std::initializer_list<std::uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    // Labels, then a pointer to `tail` or the root.
    std::size_t name(std::vector<std::string> labels, std::optional<std::size_t> tail = std::nullopt) {
        // The returned offset counts from the start of the message, as compression pointers do, so
        // it can be passed as `tail` of a later name.
        std::size_t at = bytes.size();
        for (const auto& l : labels) {
            // The length is not held to 63, which lets a test write an illegal label.
            bytes.push_back(static_cast<std::uint8_t>(l.size()));
            bytes.insert(bytes.end(), l.begin(), l.end());
        }
        if (tail) {
            // Two set top bits mark a pointer and the other 14 hold the offset: 12 becomes 0xC00C.
            // An offset of 0x4000 or more would spill into the mark.
            u16(static_cast<std::uint16_t>(0xC000 | *tail));
        } else {
            bytes.push_back(0);
        }
        return at;
    }
    // Goes between a record's name and its data. `rdlength` is written as given, so malformed
    // records can lie about their size.
    PacketWriter& head(std::uint16_t type, std::uint32_t ttl, std::uint16_t rdlength) {
        return u16(type).u16(0x8001).u32(ttl).u16(rdlength);  // class IN with the cache-flush bit
    }
};

// One complete answer: PTR, SRV, TXT and the host's addresses, names compressed.
std::vector<std::uint8_t> full_response(const std::string& instance, const std::string& id,
                                        std::vector<ip::address> addresses, std::uint16_t port = 47320) {
    // PTR, SRV and TXT make three answers, plus one for each address.
    PacketWriter w(0x8400, 0, static_cast<std::uint16_t>(3 + addresses.size()));
    auto service = w.name({"_mirovex", "_tcp", "local"});
    // The data is a length byte, the instance label and a 2-byte pointer: 7 bytes for "core". The
    // label must stay within 63 bytes.
    w.head(mdns::PTR, 4500, static_cast<std::uint16_t>(1 + instance.size() + 2));
    auto inst = w.name({instance}, service);
    w.name({}, inst);
    // 6 bytes of priority, weight and port, then 1 + 9 for the label "core-host" and 2 for the
    // pointer: 18.
    w.head(mdns::SRV, 120, static_cast<std::uint16_t>(6 + 1 + 9 + 2)).u16(0).u16(0).u16(port);
    // "_mirovex" takes 1 + 8 bytes and "_tcp" 1 + 4, so "local" starts 14 bytes into the service
    // name.
    auto host = w.name({"core-host"}, service + 14);  // "local" inside the service name
    w.name({}, inst);
    std::string txt = "id=" + id;
    // One length byte precedes the string, so "id=c1" gives a record of 6 bytes. The text must fit
    // in 255 bytes.
    w.head(mdns::TXT, 4500, static_cast<std::uint16_t>(1 + txt.size())).raw({static_cast<std::uint8_t>(txt.size())});
    w.bytes.insert(w.bytes.end(), txt.begin(), txt.end());
    for (const auto& a : addresses) {
        w.name({}, host);
        if (a.is_v4()) {
            auto b = a.to_v4().to_bytes();
            // head() appends before the arguments are evaluated, an order C++17 guarantees.
            // Otherwise w.bytes.end() could be stale by the time of the insert.
            w.head(mdns::A, 120, 4).bytes.insert(w.bytes.end(), b.begin(), b.end());
        } else {
            auto b = a.to_v6().to_bytes();
            w.head(mdns::AAAA, 120, 16).bytes.insert(w.bytes.end(), b.begin(), b.end());
        }
    }
    return w.bytes;
}

mdns::ServiceResolved resolved(std::string fullname, std::vector<std::string> txt, std::vector<std::string> addresses,
                               std::uint16_t port = 47320) {
    mdns::ServiceResolved s{std::move(fullname), port, {}, std::move(txt)};
    // make_address throws on text that is no address, so a typo in a table stops the test.
    for (const auto& a : addresses) s.addresses.push_back(ip::make_address(a));
    return s;
}

}  // namespace

TEST(MdnsPacket, ParsesACompressedResponse) {
    auto packet = full_response("Living Room", "c1", {ip::make_address("192.168.0.7"), ip::make_address("fe80::2")}, 47321);
    auto records = mdns::parse_response(packet);
    ASSERT_TRUE(records);
    // Records keep the packet's order: PTR, SRV, TXT, then the two addresses. The indexes below
    // rely on it.
    ASSERT_EQ(records->size(), 5u);
    // A blank inside a label is written as a backslash and its decimal code, 032.
    EXPECT_EQ(mdns::name_text((*records)[0].target), "Living\\032Room._mirovex._tcp.local.");
    EXPECT_EQ((*records)[1].port, 47321);
    EXPECT_EQ(mdns::name_text((*records)[1].target), "core-host.local.");
    // The packet says "id"; the key is found whatever its case.
    EXPECT_EQ(mdns::txt_value((*records)[2].txt, "ID"), "c1");
    EXPECT_EQ((*records)[3].address, ip::make_address("192.168.0.7"));
    EXPECT_EQ((*records)[4].address, ip::make_address("fe80::2"));

    // Expected are the header with one question, the three labels with their lengths, the root,
    // then type 12 (PTR) and class 1 (IN).
    auto query = mdns::build_query({{mdns::parse_name_text("_mirovex._tcp.local."), mdns::PTR}});
    EXPECT_EQ(query, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 8, '_', 'm', 'i', 'r', 'o', 'v', 'e',
                                                'x', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1}));
    EXPECT_FALSE(mdns::parse_response(query));  // a query is no response
}

TEST(MdnsPacket, DropsEveryMalformedPacket) {
    const auto good = full_response("core", "c1", {ip::make_address("10.0.0.1")});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
    };
    std::vector<Case> cases;
    // 11 is one byte short of a header. Taking off 1 byte cuts into the final IPv4 address, and
    // taking off 4 leaves that record's head with no data.
    for (std::size_t n : {std::size_t{0}, std::size_t{11}, good.size() - 1, good.size() - 4}) {
        cases.push_back({"truncated", {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)}});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        // The name starts at offset 12, right after the header, so following the pointer leads
        // back to it without end.
        w.u16(0xC000 | 12);  // a pointer to itself
        w.head(mdns::A, 120, 4).raw({1, 2, 3, 4});
        cases.push_back({"pointer loop", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        w.u16(0xC000 | 40);  // forward
        w.head(mdns::A, 120, 4).raw({1, 2, 3, 4});
        w.name({"x"});
        cases.push_back({"forward pointer", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        w.name({std::string(64, 'a')});
        w.head(mdns::A, 120, 4).raw({1, 2, 3, 4});
        cases.push_back({"label over 63", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        // Each label is legal at 63 bytes; only the sum breaks the limit: 5 * 64 + 1 = 321.
        w.name(std::vector<std::string>(5, std::string(63, 'a')));  // 321 bytes on the wire
        w.head(mdns::A, 120, 4).raw({1, 2, 3, 4});
        cases.push_back({"name over 255", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        w.name({"h", "local"});
        // Length and data agree here, so what must be refused is an A record that isn't 4 bytes
        // long.
        w.head(mdns::A, 120, 3).raw({1, 2, 3});
        cases.push_back({"short address", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        w.name({"h", "local"});
        w.head(mdns::A, 120, 400).raw({1, 2, 3, 4});
        cases.push_back({"data beyond the packet", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        w.name({"i", "local"});
        // The string claims 5 bytes, but its record has 2 left after the length byte.
        w.head(mdns::TXT, 120, 3).raw({5, 'a', 'b'});
        cases.push_back({"TXT string beyond its record", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        auto at = w.name({"i", "local"});
        w.head(mdns::PTR, 120, 2);
        // The name takes 7 + 2 + 2 = 11 bytes where the record allows 2. Its pointer is valid, so
        // the length alone is at fault.
        w.name({"target", "x"}, at);  // longer than its record says
        cases.push_back({"PTR name beyond its record", w.bytes});
    }
    {
        PacketWriter w(0x8400, 0, 1);
        w.name({"h", "local"});
        w.raw({0x40});
        cases.push_back({"extended label type", w.bytes});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(mdns::parse_response(c.packet));
    }
    // Records of other types are skipped, not fatal.
    PacketWriter w(0x8400, 0, 1);
    w.name({"h", "local"});
    w.head(47 /* NSEC */, 120, 2).raw({0, 0});
    auto other = mdns::parse_response(w.bytes);
    ASSERT_TRUE(other);
    // A readable packet with nothing of interest gives an empty list, which differs from the
    // failure above.
    EXPECT_TRUE(other->empty());
}

TEST(ServiceBrowser, ResolvesInstancesAndAsksForWhatIsMissing) {
    mdns::ServiceBrowser browser(kCoreServiceType);
    // Times are passed in, so the test moves through the schedule without sleeping.
    const auto now = std::chrono::steady_clock::now();
    auto first = browser.due_questions(now);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, mdns::PTR);
    EXPECT_TRUE(browser.due_questions(now + 500ms).empty());
    EXPECT_EQ(browser.due_questions(now + 1s).size(), 1u);  // the browse again, less often each time
    // The last browse was asked at 1 s, so 1.5 s later is still too early: the gap has grown
    // beyond the first one of 1 s.
    EXPECT_TRUE(browser.due_questions(now + 2500ms).empty());

    // A bare PTR: the browse asks for the instance's SRV and TXT.
    auto packet = full_response("core", "c1", {});
    auto records = *mdns::parse_response(packet);
    // The first answer of full_response is the PTR; feeding it alone names the instance without
    // its host or port.
    auto ptr_only = std::vector<mdns::Record>{records[0]};
    EXPECT_TRUE(browser.feed(ptr_only).empty());
    auto asked = browser.due_questions(now + 2600ms);
    // Exactly two questions also shows that the browse itself isn't due again yet.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].type, mdns::SRV);
    EXPECT_EQ(asked[1].type, mdns::TXT);

    // SRV and TXT without an address: the host's addresses are asked for.
    EXPECT_TRUE(browser.feed(records).empty());
    auto host = browser.due_questions(now + 2700ms);
    ASSERT_EQ(host.size(), 2u);
    EXPECT_EQ(mdns::name_text(host[0].name), "core-host.local.");

    auto with_v6 = *mdns::parse_response(full_response("core", "c1", {ip::make_address("fe80::2")}));
    auto events = browser.feed(with_v6);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fullname, "core._mirovex._tcp.local.");
    EXPECT_EQ(events[0].addresses, (std::vector<ip::address>{ip::make_address("fe80::2")}));
    // Repeated records give no event, so a responder's repeats don't reach the collector as news.
    EXPECT_TRUE(browser.feed(with_v6).empty());  // nothing new

    auto with_v4 = *mdns::parse_response(full_response("core", "c1", {ip::make_address("192.168.0.7")}));
    events = browser.feed(with_v4);
    ASSERT_EQ(events.size(), 1u);
    // The event carries the addresses gathered so far, the IPv6 one from the earlier packet
    // included, not just the new one.
    EXPECT_EQ(events[0].addresses.size(), 2u);
}

TEST(CoreCollector, OneEntryPerIdWithTheBestAddress) {
    // Shared by several instances, so that differing names still fall under one entry.
    const std::vector<std::string> id1 = {"id=one"};
    struct Case {
        const char* name;
        std::vector<mdns::ServiceResolved> events;
        std::vector<DiscoveredCore> cores;
    } cases[] = {
        {"nothing", {}, {}},
        {"IPv4 beats link-local",
         {resolved("Core._mirovex._tcp.local.", id1, {"fe80::2", "192.168.0.7"})},
         {{"one", "Core", "192.168.0.7", 47320}}},
        {"later better address replaces, worse does not",
         {resolved("Core._mirovex._tcp.local.", id1, {"fe80::2"}),
          resolved("Core._mirovex._tcp.local.", id1, {"192.168.0.7"}, 1),
          resolved("Other._mirovex._tcp.local.", id1, {"127.0.0.1"}, 2)},
         {{"one", "Core", "192.168.0.7", 47320}}},
        {"equal ranks keep the first",
         {resolved("Core._mirovex._tcp.local.", id1, {"10.0.0.1", "10.0.0.2"}),
          resolved("Core._mirovex._tcp.local.", id1, {"10.0.0.3"})},
         {{"one", "Core", "10.0.0.1", 47320}}},
        {"loopback and global IPv6 rank alike", {resolved("C._mirovex._tcp.local.", id1, {"2001:db8::1", "127.0.0.1"})},
         {{"one", "C", "2001:db8::1", 47320}}},
        {"unusable ids and no addresses are skipped",
         {resolved("A._mirovex._tcp.local.", {"id="}, {"10.0.0.1"}), resolved("B._mirovex._tcp.local.", {"id"}, {"10.0.0.1"}),
          resolved("C._mirovex._tcp.local.", {"name=x"}, {"10.0.0.1"}),
          resolved("D._mirovex._tcp.local.", {"id=\xff"}, {"10.0.0.1"}),
          resolved("E._mirovex._tcp.local.", {"id=a\x1b" "b"}, {"10.0.0.1"}),
          resolved("F._mirovex._tcp.local.", id1, {})},
         {}},
        {"two Cores in the order first resolved",
         {resolved("B._mirovex._tcp.local.", {"id=b"}, {"10.0.0.2"}), resolved("A._mirovex._tcp.local.", {"id=a"}, {"10.0.0.1"})},
         {{"b", "B", "10.0.0.2", 47320}, {"a", "A", "10.0.0.1", 47320}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A collector gathers entries across calls, so each case needs a fresh one.
        CoreCollector collector;
        for (const auto& e : c.events) collector.add(e);
        EXPECT_EQ(collector.cores(), c.cores);
    }
}

TEST(CoreCollector, DisplayNamesAndLookup) {
    EXPECT_EQ(instance_display_name("Living\\032Room._mirovex._tcp.local."), "Living Room");
    // An empty instance label gives an empty name, while text without the service type, as in the
    // next check, comes back whole.
    EXPECT_EQ(instance_display_name("._mirovex._tcp.local."), "");
    EXPECT_EQ(instance_display_name("NoService"), "NoService");
    EXPECT_EQ(instance_display_name("a\\.b\\009c._mirovex._tcp.local."), "a\\.b\\009c");  // other escapes stay
    EXPECT_EQ(instance_display_name("\xea\xb1\xb0\xec\x8b\xa4\x1b[2J._mirovex._tcp.local."), "거실[2J");

    std::vector<DiscoveredCore> cores = {{"a", "A", "10.0.0.1", 1}, {"b", "B", "10.0.0.2", 2}};
    EXPECT_EQ(find_core_by_id(cores, "b"), cores[1]);
    // Ids are compared exactly, unlike TXT keys, where case doesn't matter.
    EXPECT_EQ(find_core_by_id(cores, "B"), std::nullopt);
    EXPECT_EQ(find_core_by_id(cores, "c"), std::nullopt);
}

// A Core advertised by an independent DNS-SD implementation, on the loopback-only network of this
// test process, which the advertiser shares.
TEST(DiscoverCores, FindsACoreAdvertisedByZeroconf) {
    SKIP_WITHOUT_LOOPBACK_ONLY_NETWORK();
    const auto script = std::filesystem::path(NET_TEST_SOURCE_DIR) / "advertise_core.py";
    // The process id keeps test processes running side by side from seeing each other's file.
    const auto ready = std::filesystem::temp_directory_path() / ("veltaro-net-" + std::to_string(getpid()) + ".ready");
    // A leftover file would end the wait below before the advertiser is up.
    std::filesystem::remove(ready);
    // Mode "w" makes this process hold the write end of the script's standard input, which stays
    // open until pclose.
    FILE* advertiser =
        popen(("/usr/bin/python3 " + script.string() + " " + ready.string() + " 'Living Room' core-7f3a 47321").c_str(),
              "w");
    ASSERT_TRUE(advertiser);
    // Waits at most 100 * 100 ms, about 10 s, for the script to create the file.
    for (int i = 0; i < 100 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(100ms);
    const bool started = std::filesystem::exists(ready);
    const auto found = started ? discover_cores(2s) : std::vector<DiscoveredCore>{};
    // pclose closes the pipe and waits for the child, so the script must end by itself. This and
    // the removal come before the assertions, because a failed ASSERT returns at once and would
    // skip them.
    pclose(advertiser);
    std::filesystem::remove(ready);
    ASSERT_TRUE(started) << "the advertiser did not start";
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (DiscoveredCore{"core-7f3a", "Living Room", "192.168.0.7", 47321}));
    EXPECT_EQ(find_core_by_id(found, "core-7f3a"), found[0]);
}

TEST(DiscoverCores, NoCoreGivesTheEmptyListAfterTheDuration) {
    SKIP_WITHOUT_LOOPBACK_ONLY_NETWORK();
    const auto start = std::chrono::steady_clock::now();
    auto found = discover_cores(300ms);
    // Finding nothing must not end the search early. There is no upper bound, so a slow machine
    // doesn't fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(found.empty());
}
