// A Core address as a user types it or as a Core hands it out: parse_core_address, and the round
// trip through format_host_port for every address it accepts.

#include "fuzz_check.h"
#include "output/net/address.h"
#include "support/text.h"

using namespace veltaro_output::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    auto address = parse_core_address(input);
    if (!address) {
        FUZZ_CHECK(address.error().text.starts_with("주소를 알아볼 수 없어요: "));
        FUZZ_CHECK(address.error().text.ends_with(":47320처럼 입력해 주세요."));
        return 0;
    }
    FUZZ_CHECK(address->host.find('/') == std::string::npos);
    FUZZ_CHECK(address->host.size() <= input.size());
    // A bracketed host is taken unchecked: an empty one, one with blanks at its ends or one that
    // starts with "[" cannot be written back in a form that reads the same.
    const auto& host = address->host;
    if (host.empty() || host.front() == '[' || support::trim_unicode(host).size() != host.size()) return 0;
    const auto written = format_host_port(address->host, address->port);
    auto again = parse_core_address(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *address);
    return 0;
}
