#pragma once
// JSON helpers: messages to the Core use nlohmann::json (sorted keys, compact); data files use
// ordered_json (field order, pretty). Reading is lenient: a missing or mistyped field keeps its default.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace support {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How deep a peer's text may nest its arrays and objects. Parsing and destroying a value are
// iterative, but copying, comparing and writing it recurse once per level: a text nested deeper
// than any message needs is refused before anything of it is built.
inline constexpr std::size_t kJsonDepthLimit = 64;

enum class JsonRefusal { Malformed, TooDeep };

// Parses without throwing, refusing malformed text and text nested deeper than kJsonDepthLimit.
std::expected<Json, JsonRefusal> read_json(std::string_view text);
// The same when the reason does not matter: nullopt for either.
std::optional<Json> parse_json(std::string_view text);
std::optional<OrderedJson> parse_ordered_json(std::string_view text);

// The value of `key` when `object` is an object holding it with a type convertible to T.
template <typename T, typename J>
std::optional<T> json_field(const J& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    const auto& v = *it;
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number_integer()) return std::nullopt;
        if (v.is_number_unsigned()) {
            auto u = v.template get<std::uint64_t>();
            if (std::cmp_greater(u, std::numeric_limits<T>::max())) return std::nullopt;
            return static_cast<T>(u);
        }
        auto s = v.template get<std::int64_t>();
        if (!std::in_range<T>(s)) return std::nullopt;
        return static_cast<T>(s);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return std::nullopt;
    }
    try {
        return v.template get<T>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

template <typename T, typename J>
T json_field_or(const J& object, std::string_view key, T fallback) {
    auto v = json_field<T>(object, key);
    return v ? std::move(*v) : std::move(fallback);
}

}  // namespace support
