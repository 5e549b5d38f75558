// The text filters that peer texts, typed codes and track ids pass through, and percent_encode,
// which puts a Core's track id into a request path.

#include "fuzz_check.h"
#include "output/net/http.h"
#include "output/net/text_filters.h"
#include "support/text.h"

#include <algorithm>

using namespace veltaro_output::net;

namespace {

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which is sure to equal the number
// of characters only in valid UTF-8: C3 A9 counts as one.
std::size_t scalar_count(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Strict inverse of percent_encode: a cut-off escape or a lowercase hex digit stops the run
// instead of passing through.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The second hex digit sits at i + 2, so "%41" passes (2 < 3) and "%4" fails.
        FUZZ_CHECK(i + 2 < text.size());
        auto hex = text.substr(i + 1, 2);
        FUZZ_CHECK(std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
        out.push_back(static_cast<char>(std::stoi(std::string(hex), nullptr, 16)));
        i += 2;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    // The first byte doubles as the limit, 0 to 79: 'a' (97) gives 17. Empty input has no first
    // byte to read.
    const std::size_t count = size == 0 ? 0 : static_cast<unsigned char>(input[0]) % 80;

    auto stripped = strip_control_chars(input);
    FUZZ_CHECK(support::is_valid_utf8(stripped));
    FUZZ_CHECK(!fuzz::has_control_chars(stripped));
    FUZZ_CHECK(strip_control_chars(stripped) == stripped);
    // Invalid input is left out, since the result must be valid UTF-8 and so has to differ from
    // it.
    if (support::is_valid_utf8(input) && !fuzz::has_control_chars(input)) FUZZ_CHECK(stripped == input);

    auto name = keep_name_chars(input, count);
    FUZZ_CHECK(name.size() <= count && std::all_of(name.begin(), name.end(), is_name_char));

    auto digits = keep_digits(input);
    FUZZ_CHECK(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
    FUZZ_CHECK(keep_digits(digits) == digits);

    // A prefix; valid text is cut at a character boundary, never in the middle of one.
    auto cut = truncate_chars(input, count);
    FUZZ_CHECK(input.starts_with(cut));
    if (support::is_valid_utf8(input)) {
        FUZZ_CHECK(support::is_valid_utf8(cut));
        // With a limit of 17, three characters must all stay and twenty must become exactly 17, so
        // cutting too much fails as well.
        FUZZ_CHECK(scalar_count(cut) == std::min(count, scalar_count(input)));
    }

    auto encoded = percent_encode(input);
    FUZZ_CHECK(percent_decode(encoded) == input);
    // The round trip alone would also pass an encoder that left '/' or '?' as they are.
    FUZZ_CHECK(std::all_of(encoded.begin(), encoded.end(), [](char c) {
        return is_name_char(c) || c == '.' || c == '_' || c == '~' || c == '%';
    }));

    auto body_error = error_from_body(support::as_bytes(input));
    FUZZ_CHECK(support::is_valid_utf8(body_error) && !fuzz::has_control_chars(body_error));
    return 0;
}
