// What a Core sends while pairing: its SPAKE2 message and its key-confirmation tag, with the
// fingerprint binding; and the typed code. A message the fuzzer makes up may be refused only with
// the library's two failures, and no made-up tag may ever be accepted.
// Input: 33 bytes of peer message, 32 bytes of tag, then the binding; the whole input as a code.

#include "fuzz_check.h"
#include "pair_code/pair_code.h"

#include <algorithm>

namespace {

// Fixed "random" bytes: the device's secret does not matter to what is checked here.
const pair_code::RandomSource kFixedRandom = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); };

void check_code(std::string_view input) {
    auto digits = pair_code::parse_pair_code(input);
    if (!digits) {
        FUZZ_CHECK(!pair_code::start_pairing(input, kFixedRandom));
        return;
    }
    FUZZ_CHECK(digits->size() == 6 && std::all_of(digits->begin(), digits->end(), [](char c) { return c >= '0' && c <= '9'; }));
    // The digits are those of the input, in order.
    std::string in_input;
    std::copy_if(input.begin(), input.end(), std::back_inserter(in_input), [](char c) { return c >= '0' && c <= '9'; });
    FUZZ_CHECK(in_input == *digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_code(fuzz::as_text(data, size));

    auto start = pair_code::start_pairing("123456", kFixedRandom);
    FUZZ_CHECK(start.has_value());
    const auto peer = input.first(std::min(size, pair_code::kMessageSize));
    const auto rest = input.subspan(peer.size());
    const auto tag = rest.first(std::min(rest.size(), pair_code::kTagSize));
    const auto binding = fuzz::as_text(data + peer.size() + tag.size(), size - peer.size() - tag.size());

    auto keys = pair_code::finish_pairing(std::move(start->state), peer, binding, tag);
    FUZZ_CHECK(!keys.has_value());
    FUZZ_CHECK(keys.error() == pair_code::PairCodeError::InvalidPeerMessage ||
               keys.error() == pair_code::PairCodeError::CodeMismatch);
    FUZZ_CHECK(!pair_code::error_text(keys.error()).empty());

    // The framing of hmac_parts keeps part boundaries apart: the same bytes cut in two other
    // places give another tag.
    if (size >= 2) {
        const std::size_t cut = data[0] % size;
        const std::size_t other = (cut + 1) % (size + 1);
        const std::array<std::span<const std::uint8_t>, 2> a{input.first(cut), input.subspan(cut)};
        const std::array<std::span<const std::uint8_t>, 2> b{input.first(other), input.subspan(other)};
        const pair_code::Key key{};
        FUZZ_CHECK(pair_code::hmac_parts(key, "label", a) != pair_code::hmac_parts(key, "label", b));
        FUZZ_CHECK(pair_code::hmac_parts(key, "label", a) == pair_code::hmac_parts(key, "label", a));
    }
    return 0;
}
