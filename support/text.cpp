/*
 * Byte-level text helpers: ASCII case folding and trimming, and walks over UTF-8 that trim,
 * validate, repair or cut. One strict decoder drives the Unicode trim, the validity check and the
 * repair: it yields a scalar's length, or 0 and the bytes to skip, so the loops that go on past
 * bad input still advance by at least one byte. Cutting by scalar count uses a looser rule of its
 * own, based on the lead byte. The trims return views into the caller's text, which must outlive
 * them.
 */
#include "support/text.h"

namespace support {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Bytes of multi-byte UTF-8 characters are outside A-Z and pass unchanged, whatever the
        // locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(kSpace);
    return text.substr(begin, end - begin + 1);
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string first_scalars(std::string_view utf8, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < utf8.size(); ++n) {
        auto lead = static_cast<unsigned char>(utf8[pos]);
        // The length the lead byte announces: for 0xc3 0xa9 it is 2, so the loop below takes one
        // continuation byte and the scalar counts once.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        ++pos;
        // Continuation bytes only; a broken sequence ends the scalar early rather than overrunning.
        for (std::size_t k = 1; k < length && pos < utf8.size() &&
                                (static_cast<unsigned char>(utf8[pos]) & 0xc0) == 0x80;
             ++k) {
            ++pos;
        }
    }
    return std::string(utf8.substr(0, pos));
}

}  // namespace support

namespace support {
namespace {

// Decodes one scalar at `pos`; returns its length, or 0 for an invalid sequence, in which case
// `invalid_length` is the length of the maximal invalid subpart (at least 1).
std::size_t decode_scalar(std::string_view s, std::size_t pos, char32_t& out, std::size_t& invalid_length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(pos);
    invalid_length = 1;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    // Bounds for the first continuation byte. The lead narrows them to shut out overlong forms
    // (0xe0, 0xf0), surrogates (0xed) and values above U+10FFFF (0xf4); later bytes get the full
    // range again.
    unsigned char lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= s.size()) return 0;
        unsigned char c = byte(pos + k);
        if (c < lo || c > hi) return 0;
        lo = 0x80;
        hi = 0xbf;
        value = (value << 6) | (c & 0x3f);
        // The accepted bytes form the invalid subpart if the next one fails: e2 82 41 returns 0
        // with invalid_length 2, so 41 is decoded afresh.
        invalid_length = k + 1;
    }
    out = value;
    return length;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view utf8) {
    // Scan forwards once, remembering where the first and after the last non-space scalar are.
    std::size_t begin = utf8.size(), end = 0, pos = 0;
    while (pos < utf8.size()) {
        char32_t c = 0;
        std::size_t invalid = 1;
        std::size_t length = decode_scalar(utf8, pos, c, invalid);
        // An invalid sequence counts as text, so trimming keeps it.
        bool space = length != 0 && is_white_space(c);
        std::size_t step = length != 0 ? length : invalid;
        if (!space) {
            // begin still at the size means nothing found yet; pos is below the size here, so the
            // two cannot be confused.
            if (begin == utf8.size()) begin = pos;
            end = pos + step;
        }
        pos += step;
    }
    if (begin >= end) return {};
    return utf8.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        std::size_t invalid = 1;
        std::size_t length = decode_scalar(text, pos, c, invalid);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t c = 0;
        std::size_t invalid = 1;
        std::size_t length = decode_scalar(bytes, pos, c, invalid);
        if (length != 0) {
            out.append(bytes.substr(pos, length));
            pos += length;
        } else {
            // U+FFFD in UTF-8. One bad byte can become three, so the result may outgrow the
            // reserved size.
            out.append("\xef\xbf\xbd");
            pos += invalid;
        }
    }
    return out;
}

}  // namespace support
