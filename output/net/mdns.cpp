/*
 * Turns multicast DNS packets into resolved service instances, and the gaps in what is known into
 * new questions. parse_response walks a packet with Reader and yields records,
 * ServiceBrowser::feed folds them into its lists of instances and hosts, and due_questions names
 * what those lists still lack, in the form that build_query encodes. An instance is reported once
 * its SRV, its TXT and at least one address of the SRV's target host are known, whether they came
 * in one packet or in several. Nothing here locks, so a browser must not be used from two threads
 * at once.
 */
#include "output/net/mdns.h"

#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltaro_output::net::mdns {

namespace {

constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 255;  // wire form
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxInstances = 64;  // what one browse keeps, whatever the network sends
constexpr std::size_t kMaxHosts = 64;
constexpr std::size_t kMaxAddressesPerHost = 16;
constexpr auto kAskAgainAfter = std::chrono::seconds(1);

// A cursor over a packet it does not own, so the packet must outlive it. pos_ never passes the
// end, a read that does not fit returns false, and numbers are read most significant byte first.
// Strings are copied out, so records may outlive the packet.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    bool u8(std::uint8_t& out) {
        if (pos_ + 1 > packet_.size()) return false;
        out = packet_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& out) {
        if (pos_ + 2 > packet_.size()) return false;
        out = static_cast<std::uint16_t>(packet_[pos_] << 8 | packet_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& out) {
        std::uint16_t hi, lo;
        if (!u16(hi) || !u16(lo)) return false;
        out = static_cast<std::uint32_t>(hi) << 16 | lo;
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        // pos_ is at most the size, so this subtraction cannot wrap, and a huge n cannot overflow
        // as it could in pos_ + n.
        if (n > packet_.size() - pos_) return false;
        out = packet_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

    // A name at the current position; compression pointers must point strictly backwards, which
    // also rules out loops.
    bool name(Name& out) {
        out.clear();
        std::size_t cursor = pos_;
        std::size_t limit = pos_;  // a pointer must point before the start of the part it ends
        // Where reading goes on after the name: just past the first pointer. Later jumps must not
        // change it, since they lead into earlier parts of the packet.
        std::optional<std::size_t> resume;
        // Starts at 1 for the closing zero byte: labels of 3 and 5 bytes make 1 + 4 + 6 = 11.
        // Labels reached through pointers count too, so the unpacked name is bounded as well.
        std::size_t wire_length = 1;
        for (;;) {
            if (cursor >= packet_.size()) return false;
            const std::uint8_t length = packet_[cursor];
            if ((length & 0xC0) == 0xC0) {
                if (cursor + 1 >= packet_.size()) return false;
                // The low six bits and the next byte form an offset from the start of the packet:
                // C1 05 gives 1 * 256 + 5 = 261.
                const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | packet_[cursor + 1];
                // A name that starts at 40 may jump to 12 but not to 40 itself; from there the
                // next pointer must lead below 12.
                if (target >= limit) return false;
                if (!resume) resume = cursor + 2;
                limit = target;
                cursor = target;
                continue;
            }
            if (length & 0xC0) return false;  // extended label types are not used by mDNS
            if (length == 0) {
                pos_ = resume.value_or(cursor + 1);
                return true;
            }
            if (length > kMaxLabel || cursor + 1 + length > packet_.size()) return false;
            wire_length += 1 + length;
            if (wire_length > kMaxNameLength) return false;
            out.emplace_back(reinterpret_cast<const char*>(&packet_[cursor + 1]), length);
            cursor += 1 + length;
        }
    }

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }

private:
    std::span<const std::uint8_t> packet_;
    std::size_t pos_ = 0;
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length must be exact, 4 bytes for IPv4 and 16 for IPv6; any other fails the record and with
// it the whole packet.
template <typename Address>
bool read_address(std::span<const std::uint8_t> rdata, Record& record) {
    typename Address::bytes_type bytes;
    if (rdata.size() != bytes.size()) return false;
    std::copy(rdata.begin(), rdata.end(), bytes.begin());
    record.address = Address(bytes);
    return true;
}

// Reads one record and leaves the reader at its end, even when the type or class is not wanted, so
// that the next record is read from the right place. False means malformed; true with `wanted`
// false means well-formed but to be skipped.
bool parse_record(Reader& reader, Record& record, bool& wanted) {
    std::uint16_t type, klass, rdlength;
    if (!reader.name(record.name) || !reader.u16(type) || !reader.u16(klass) || !reader.u32(record.ttl) ||
        !reader.u16(rdlength)) {
        return false;
    }
    const std::size_t start = reader.pos();
    std::span<const std::uint8_t> rdata;
    if (!reader.bytes(rdlength, rdata)) return false;
    const std::size_t end = reader.pos();
    record.type = type;
    wanted = (klass & 0x7FFF) == kClassIn;  // the top bit is the cache-flush flag
    if (!wanted) return true;
    switch (type) {
    case A:
        return read_address<boost::asio::ip::address_v4>(rdata, record);
    case AAAA:
        return read_address<boost::asio::ip::address_v6>(rdata, record);
    case PTR:
        // The name is read from the packet and not from rdata, because compression pointers count
        // from the packet's start. Reader checks only the packet's bounds, so the comparison with
        // `end` is what stops a name from running into the next record.
        reader.seek(start);
        if (!reader.name(record.target) || reader.pos() > end) return false;
        reader.seek(end);
        return true;
    case SRV: {
        reader.seek(start);
        std::uint16_t priority, weight;
        if (!reader.u16(priority) || !reader.u16(weight) || !reader.u16(record.port) || !reader.name(record.target) ||
            reader.pos() > end) {
            return false;
        }
        reader.seek(end);
        return true;
    }
    case TXT: {
        // Each string follows its length byte, so "a=b" takes four bytes. Empty rdata gives no
        // strings but is still accepted, and feed then counts the TXT as received.
        std::size_t i = 0;
        while (i < rdata.size()) {
            const std::size_t length = rdata[i];
            if (i + 1 + length > rdata.size()) return false;
            record.txt.emplace_back(reinterpret_cast<const char*>(rdata.data() + i + 1), length);
            i += 1 + length;
        }
        return true;
    }
    default:
        wanted = false;
        return true;
    }
}

}  // namespace

std::string name_text(const Name& name) {
    std::string out;
    for (const auto& label : name) {
        for (unsigned char c : label) {
            if (c == '.' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c <= 0x20 || c == 0x7F) {
                // Three decimal digits, so a space (32) becomes \032. Bytes above 0x7F are kept as
                // they are, which leaves UTF-8 names readable.
                out += fmt::format("\\{:03}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '.';
    }
    return out;
}

bool same_name(const Name& a, const Name& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.size() == y.size() && support::ascii_lower(x) == support::ascii_lower(y);
           });
}

Name parse_name_text(std::string_view dotted) {
    Name name;
    while (!dotted.empty()) {
        auto dot = dotted.find('.');
        // Empty labels are skipped: "a..b" and ".a.b" both give a and b. build_query would write
        // an empty label as a zero byte, which ends the name early.
        if (dot != 0) name.emplace_back(dotted.substr(0, dot));
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    return name;
}

// The zeroed header already stands for a standard query, so only the question count in bytes 4 and
// 5 is filled in. Names are written in full, without compression.
std::vector<std::uint8_t> build_query(const std::vector<Question>& questions) {
    std::vector<std::uint8_t> out(kHeaderSize, 0);
    out[4] = static_cast<std::uint8_t>(questions.size() >> 8);
    out[5] = static_cast<std::uint8_t>(questions.size());
    for (const auto& q : questions) {
        for (const auto& label : q.name) {
            // Cut to 63 bytes, because a larger length would reach into the top two bits of this
            // byte, and both of them set mark a pointer.
            out.push_back(static_cast<std::uint8_t>(std::min(label.size(), kMaxLabel)));
            out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(std::min(label.size(), kMaxLabel)));
        }
        out.push_back(0);
        put_u16(out, q.type);
        put_u16(out, kClassIn);
    }
    return out;
}

std::optional<std::vector<Record>> parse_response(std::span<const std::uint8_t> packet) {
    Reader reader(packet);
    std::uint16_t id, flags, questions, answers, authority, additional;
    if (!reader.u16(id) || !reader.u16(flags) || !reader.u16(questions) || !reader.u16(answers) ||
        !reader.u16(authority) || !reader.u16(additional)) {
        return std::nullopt;
    }
    const bool is_response = flags & 0x8000;
    const unsigned opcode = (flags >> 11) & 0xF;
    const unsigned rcode = flags & 0xF;
    // Flags of 0x8400 pass, for example: the top bit marks a response, opcode and rcode are 0, and
    // the authoritative bit is not looked at.
    if (!is_response || opcode != 0 || rcode != 0) return std::nullopt;
    // Repeated questions are of no use here, but they have to be read to find where the records
    // begin.
    for (unsigned i = 0; i < questions; ++i) {
        Name name;
        std::uint16_t type, klass;
        if (!reader.name(name) || !reader.u16(type) || !reader.u16(klass)) return std::nullopt;
    }
    std::vector<Record> records;
    // Up to 3 * 65535 = 196605, too much for 16 bits. The counts are only the sender's claim:
    // nothing is reserved from them, and the loop gives up as soon as the bytes run out.
    const unsigned total = static_cast<unsigned>(answers) + authority + additional;
    for (unsigned i = 0; i < total; ++i) {
        Record record;
        bool wanted = false;
        if (!parse_record(reader, record, wanted)) return std::nullopt;
        if (wanted) records.push_back(std::move(record));
    }
    return records;
}

std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
    for (const auto& entry : txt) {
        auto eq = entry.find('=');
        std::string_view entry_key = std::string_view(entry).substr(0, eq);
        if (support::ascii_lower(entry_key) != support::ascii_lower(key)) continue;
        // The first entry with the key decides, even if a later one has a value. Only the first
        // "=" splits: "id=a=b" gives "a=b", and "id=" gives the empty text rather than nullopt.
        if (eq == std::string::npos) return std::nullopt;
        return entry.substr(eq + 1);
    }
    return std::nullopt;
}

ServiceBrowser::ServiceBrowser(std::string_view service_type) : service_(parse_name_text(service_type)) {}

// The pointer leads into instances_ and holds only until that vector grows; the same goes for
// find_host and hosts_.
ServiceBrowser::Instance* ServiceBrowser::find_instance(const Name& name) {
    for (auto& i : instances_) {
        if (same_name(i.name, name)) return &i;
    }
    return nullptr;
}

ServiceBrowser::Host* ServiceBrowser::find_host(const Name& name) {
    for (auto& h : hosts_) {
        if (same_name(h.name, name)) return &h;
    }
    return nullptr;
}

// Three passes, PTR, then SRV and TXT, then addresses: each kind is kept only for something the
// pass before made known, and a packet may hold them in any order. A record that comes in a packet
// too early is ignored, and due_questions asks for it later.
std::vector<ServiceResolved> ServiceBrowser::feed(const std::vector<Record>& records) {
    // Goodbye records (TTL 0) announce a departure: nothing to learn from them in one short browse.
    auto live = [](const Record& r) { return r.ttl > 0; };
    for (const auto& r : records) {
        if (!live(r) || r.type != PTR || !same_name(r.name, service_)) continue;
        // The instance must be a label under the service type.
        if (r.target.size() != service_.size() + 1 ||
            !same_name(Name(r.target.begin() + 1, r.target.end()), service_)) {
            continue;
        }
        // A repeated PTR leaves the known instance alone, so its SRV and TXT are not lost.
        if (!find_instance(r.target) && instances_.size() < kMaxInstances) instances_.push_back(Instance{r.target, {}, {}, 0, false, {}});
    }
    for (const auto& r : records) {
        if (!live(r)) continue;
        if (r.type == SRV || r.type == TXT) {
            Instance* instance = find_instance(r.name);
            if (!instance) continue;
            if (r.type == SRV) {
                // A later SRV replaces the earlier one. If hosts_ is full the new target is not
                // added, which is why the host is checked for null before reporting.
                instance->srv.emplace(r.port, r.target);
                if (!find_host(r.target) && hosts_.size() < kMaxHosts) hosts_.push_back({r.target, {}, {}});
            } else {
                instance->txt = r.txt;
            }
        }
    }
    for (const auto& r : records) {
        if (!live(r) || (r.type != A && r.type != AAAA)) continue;
        Host* host = find_host(r.name);
        if (!host || host->addresses.size() >= kMaxAddressesPerHost) continue;
        if (std::find(host->addresses.begin(), host->addresses.end(), r.address) == host->addresses.end()) {
            host->addresses.push_back(r.address);
        }
    }

    std::vector<ServiceResolved> events;
    for (auto& instance : instances_) {
        if (!instance.srv || !instance.txt) continue;
        Host* host = find_host(instance.srv->second);
        if (!host || host->addresses.empty()) continue;
        // A host's addresses are only added to, so the count shows a gain: an instance reported
        // with one address comes again, with the full list, once its host has two.
        if (instance.reported && host->addresses.size() == instance.reported_addresses) continue;
        instance.reported = true;
        instance.reported_addresses = host->addresses.size();
        events.push_back({name_text(instance.name), instance.srv->first, host->addresses, *instance.txt});
    }
    return events;
}

// Whatever is returned is marked as asked at `now`, so the caller should send it all: a question
// left out comes up again only after its wait.
std::vector<Question> ServiceBrowser::due_questions(Clock::time_point now) {
    std::vector<Question> questions;
    // next_browse_ starts at the clock's epoch, so the first call browses at once. The gaps then
    // run 1, 2, 4, 8, 8 seconds, counted from the actual call, so a late call causes no burst.
    if (now >= next_browse_) {
        questions.push_back({service_, PTR});
        next_browse_ = now + browse_interval_;
        browse_interval_ = std::min(browse_interval_ * 2, std::chrono::milliseconds(8000));
    }
    for (auto& instance : instances_) {
        if ((instance.srv && instance.txt) || now - instance.last_asked < kAskAgainAfter) continue;
        instance.last_asked = now;
        if (!instance.srv) questions.push_back({instance.name, SRV});
        if (!instance.txt) questions.push_back({instance.name, TXT});
    }
    for (auto& host : hosts_) {
        // A and AAAA are asked together, and once either has brought an address the host is not
        // asked about again.
        if (!host.addresses.empty() || now - host.last_asked < kAskAgainAfter) continue;
        host.last_asked = now;
        questions.push_back({host.name, A});
        questions.push_back({host.name, AAAA});
    }
    return questions;
}

}  // namespace veltaro_output::net::mdns
