/*
 * Cuts strings down to permitted characters or lengths. Peer text takes one path: its UTF-8 is
 * repaired, control characters are dropped byte by byte, and the rest is cut by characters;
 * peer_name then applies its shorter limit to that result.
 */
#include "output/net/text_filters.h"

#include "support/text.h"

namespace veltaro_output::net {

std::string keep_name_chars(std::string_view text, std::size_t count) {
    std::string out;
    for (char c : text) {
        // Bytes equal characters here, because only ASCII is ever kept.
        if (out.size() >= count) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
    }
    return out;
}

std::string truncate_chars(std::string_view utf8, std::size_t count) { return support::first_scalars(utf8, count); }

std::string keep_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

std::string strip_control_chars(std::string_view peer_text) {
    const auto text = support::utf8_lossy(peer_text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Line breaks and tabs separate words: a blank keeps them apart.
        if (byte == '\r' || byte == '\n' || byte == '\t') {
            out.push_back(' ');
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) continue;
        // C1 controls U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // Skips the second byte as well, or a stray continuation byte would remain. C2 85
            // disappears whole, while C2 A0 fails the test and is kept.
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    // Cut last, so removed characters don't use up the limit.
    return truncate_chars(out, kPeerTextChars);
}

std::string peer_name(std::string_view peer_text) { return truncate_chars(strip_control_chars(peer_text), kPeerNameChars); }

}  // namespace veltaro_output::net
