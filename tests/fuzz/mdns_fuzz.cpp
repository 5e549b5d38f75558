// An mDNS packet from the network: the codec, then the browse and the list of Cores built from what
// it resolved. Whatever a packet holds, every record stays within the packet's bounds and the DNS
// limits, the browse keeps to its bounds, and the Cores' texts carry no control characters.

#include "fuzz_check.h"
#include "output/net/core_collector.h"
#include "output/net/mdns.h"
#include "support/text.h"

#include <chrono>

using namespace veltaro_output::net;

namespace {

constexpr std::size_t kMinRecord = 11;  // the root name, type, class, TTL and a zero rdlength

void check_name(const mdns::Name& name) {
    std::size_t wire = 1;
    for (const auto& label : name) {
        FUZZ_CHECK(!label.empty() && label.size() <= 63);
        wire += 1 + label.size();
    }
    FUZZ_CHECK(wire <= 255);
    // Names without characters that need escapes read back from their text form.
    const auto text = mdns::name_text(name);
    if (text.find('\\') == std::string::npos) FUZZ_CHECK(mdns::parse_name_text(text) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto records = mdns::parse_response({data, size});
    if (!records) return 0;
    FUZZ_CHECK(size >= 12);
    FUZZ_CHECK(records->size() <= (size - 12) / kMinRecord);
    for (const auto& record : *records) {
        check_name(record.name);
        check_name(record.target);
        std::size_t txt_bytes = 0;
        for (const auto& s : record.txt) txt_bytes += 1 + s.size();
        FUZZ_CHECK(txt_bytes <= size);
        if (record.type == mdns::A) FUZZ_CHECK(record.address.is_v4());
        if (record.type == mdns::AAAA) FUZZ_CHECK(record.address.is_v6());
    }

    // The same packet twice: a second copy may add nothing new.
    mdns::ServiceBrowser browser("_mirovex._tcp.local.");
    CoreCollector collector;
    auto events = browser.feed(*records); 
    FUZZ_CHECK(events.size() <= 64);
    FUZZ_CHECK(browser.feed(*records).empty());
    for (const auto& event : events) {
        FUZZ_CHECK(!event.addresses.empty() && event.addresses.size() <= 16);
        FUZZ_CHECK(support::ascii_lower(event.fullname).ends_with("._mirovex._tcp.local."));  // DNS ignores case
        collector.add(event);
    }
    const auto questions = browser.due_questions(mdns::ServiceBrowser::Clock::now());
    FUZZ_CHECK(questions.size() <= 1 + 2 * 64 + 2 * 64);
    FUZZ_CHECK(mdns::build_query(questions).size() <= 12 + questions.size() * (255 + 4));

    for (const auto& core : collector.cores()) {
        FUZZ_CHECK(!core.id.empty() && !core.host.empty());
        FUZZ_CHECK(support::is_valid_utf8(core.name) && !fuzz::has_control_chars(core.name));
        FUZZ_CHECK(support::is_valid_utf8(core.id) && !fuzz::has_control_chars(core.id));
    }
    return 0;
}
