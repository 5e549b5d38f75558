#pragma once
// Float-to-integer conversions that saturate (NaN gives 0): a plain cast out of range is undefined.

#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

namespace support {

template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) noexcept {
    if (std::isnan(value)) return 0;
    constexpr auto lo = static_cast<From>(std::numeric_limits<To>::min());
    // The maximum of a wide integer rounds up in floating point; compare against it as a bound.
    constexpr auto hi = static_cast<From>(std::numeric_limits<To>::max());
    if (value <= lo) return std::numeric_limits<To>::min();
    if (value >= hi) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

// Integer-to-integer narrowing that clamps into the target range.
template <std::integral To, std::integral From>
constexpr To clamp_cast(From value) noexcept {
    if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

}  // namespace support
