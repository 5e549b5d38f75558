/*
 * Checks stored text and turns it into a JSON value, or a JSON value back into text.
 */
#include "output/config/record_json.h"

#include <set>

namespace veltaro_output::config::detail {

std::optional<OrderedJson> parse_strict(std::string_view text) {
    // One key set per object still open, innermost last: {"a":{"a":1}} passes, while {"a":1,"a":2}
    // sets the flag.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto check_keys = [&](int, OrderedJson::parse_event_t event, OrderedJson& value) {
        switch (event) {
            case OrderedJson::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case OrderedJson::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case OrderedJson::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(value.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default:
                break;
        }
        // Returning false would only drop the element, not fail the parse, so a repeat is
        // remembered in the flag.
        return true;
    };
    // With exceptions turned off, a syntax error comes back as a discarded value.
    auto value = OrderedJson::parse(text, check_keys, false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

std::string write_pretty(const OrderedJson& object) {
    // Invalid UTF-8 can only come from a typed-in value; it is stored replaced rather than lost.
    return object.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace veltaro_output::config::detail
