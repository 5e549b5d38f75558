#include "support/json.h"

namespace support {

namespace {

// Counts the brackets outside strings; for text that is JSON at all this is its nesting depth.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::expected<Json, JsonRefusal> read_json(std::string_view text) {
    // No JSON text holds a raw NUL, and the parser would end the text there, taking what follows.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(JsonRefusal::Malformed);
    if (nests_deeper_than(text, kJsonDepthLimit)) return std::unexpected(JsonRefusal::TooDeep);
    auto value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(JsonRefusal::Malformed);
    return value;
}

std::optional<Json> parse_json(std::string_view text) {
    auto value = read_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
    auto value = OrderedJson::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace support
