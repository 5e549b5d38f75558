#include "output/net/text_filters.h"

#include "support/text.h"

#include <cstdint>
#include <optional>

namespace veltaro_output::net {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Scalar {
    char32_t value;
    std::size_t length;  // bytes consumed
};

// The scalar at the start of `bytes`, or nullopt for an invalid sequence (its first byte is then
// consumed on its own, as the WHATWG decoder and Rust's lossy conversion do for a bad lead byte).
std::optional<Scalar> next_scalar(std::string_view bytes, std::size_t& consumed) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    consumed = 1;
    if (lead < 0x80) return Scalar{lead, 1};
    std::size_t length;
    char32_t value;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return std::nullopt;
        const std::uint8_t b = byte(i);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return std::nullopt;
        // A maximal prefix of a valid sequence is replaced by one U+FFFD.
        consumed = i + 1;
        value = value << 6 | (b & 0x3F);
    }
    return Scalar{value, length};
}

template <typename Keep>
std::string filter_utf8(std::string_view bytes, Keep keep) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t consumed = 0;
        auto scalar = next_scalar(bytes, consumed);
        if (!scalar) {
            out += kReplacement;
        } else if (keep(scalar->value)) {
            out.append(bytes.substr(0, scalar->length));
        }
        bytes.remove_prefix(consumed);
    }
    return out;
}

}  // namespace

std::string keep_name_chars(std::string_view text, std::size_t count) {
    std::string out;
    for (char c : text) {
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

std::string utf8_lossy(std::string_view bytes) {
    return filter_utf8(bytes, [](char32_t) { return true; });
}

std::string strip_control_chars(std::string_view peer_text) {
    return filter_utf8(peer_text, [](char32_t c) { return !(c < 0x20 || (c >= 0x7F && c <= 0x9F)); });
}

}  // namespace veltaro_output::net
