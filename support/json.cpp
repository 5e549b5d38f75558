#include "support/json.h"

namespace support {

std::optional<Json> parse_json(std::string_view text) {
    auto value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
    auto value = OrderedJson::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace support
