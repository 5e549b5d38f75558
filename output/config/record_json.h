#pragma once
// The JSON form shared by the data files. Reading: one object (or an array of the values in field
// order); unknown keys are ignored, absent ones keep their defaults, while a key given twice, a
// value of the wrong type or out of range, or any syntax error makes the whole text invalid.
// Writing: pretty-printed in field order, two-blank indent, no line feed at the end.

#include "support/json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltaro_output::config::detail {

using support::OrderedJson;

// One stored field: its key and how to set it from a value (false for a wrong type).
template <typename Record>
struct Field {
    std::string_view key;
    bool (*read)(const OrderedJson& value, Record& record);
};

// Syntax check with duplicate keys refused at every depth.
std::optional<OrderedJson> parse_strict(std::string_view text);

std::string write_pretty(const OrderedJson& object);

inline bool read_value(const OrderedJson& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

inline bool read_value(const OrderedJson& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

template <typename T>
    requires std::is_unsigned_v<T>
bool read_value(const OrderedJson& v, T& out) {
    if (!v.is_number_unsigned()) {
        // A non-negative integer parses as unsigned; anything else here is a wrong type or below 0.
        return false;
    }
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(u);
    return true;
}

inline bool read_value(const OrderedJson& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    std::vector<std::string> items;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
}

template <typename Record, std::size_t N>
std::optional<Record> read_record(std::string_view text, const std::array<Field<Record>, N>& fields) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::nullopt;
    Record record{};
    if (parsed->is_object()) {
        for (const auto& field : fields) {
            auto it = parsed->find(field.key);
            if (it != parsed->end() && !field.read(*it, record)) return std::nullopt;
        }
        return record;
    }
    if (parsed->is_array()) {
        if (parsed->size() > N) return std::nullopt;
        for (std::size_t i = 0; i < parsed->size(); ++i) {
            if (!fields[i].read((*parsed)[i], record)) return std::nullopt;
        }
        return record;
    }
    return std::nullopt;
}

}  // namespace veltaro_output::config::detail
