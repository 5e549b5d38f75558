// Hex and strict base64 as they arrive from a Core (pairing messages, tags, fingerprints): what
// decodes re-encodes to the same text, since only the canonical form may decode, and every byte
// string survives the round trip.

#include "fuzz_check.h"
#include "support/encoding.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    const std::span<const std::uint8_t> bytes(data, size);

    if (auto decoded = support::base64_decode(input)) {
        FUZZ_CHECK(decoded->size() == input.size() / 4 * 3 - (input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0));
        FUZZ_CHECK(support::base64_encode(*decoded) == input);
    }
    auto base64 = support::base64_encode(bytes);
    FUZZ_CHECK(base64.size() == (size + 2) / 3 * 4);
    auto back = support::base64_decode(base64);
    FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));

    if (auto decoded = support::hex_decode(input)) {
        FUZZ_CHECK(decoded->size() * 2 == input.size());
        FUZZ_CHECK(support::hex_encode(*decoded) == support::ascii_lower(input));
    }
    auto hex = support::hex_encode(bytes);
    auto unhexed = support::hex_decode(hex);
    FUZZ_CHECK(unhexed && std::equal(unhexed->begin(), unhexed->end(), bytes.begin(), bytes.end()));
    return 0;
}
