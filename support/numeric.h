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

// Rounds to the nearest integer, halves away from zero (as std::round), without the library call
// std::round is on the baseline instruction set (one per sample in the sample paths), and without
// branches: with dither the fraction is random and a branch would mispredict. Exact where the
// value's whole part fits in `To`; callers range-check first (saturating_round does).
template <std::integral To, std::floating_point From>
constexpr To round_half_away(From value) noexcept {
    // The whole part is exact, and so is what is left of the value without it.
    const auto whole = static_cast<To>(value);  // toward zero
    const From rest = value - static_cast<From>(whole);
    return static_cast<To>(whole + static_cast<To>(rest >= From(0.5)) - static_cast<To>(rest <= From(-0.5)));
}

// round_half_away that saturates like saturating_cast.
template <std::integral To, std::floating_point From>
constexpr To saturating_round(From value) noexcept {
    constexpr auto lo = static_cast<From>(std::numeric_limits<To>::min());
    constexpr auto hi = static_cast<From>(std::numeric_limits<To>::max());
    From held;
    if constexpr (std::numeric_limits<From>::digits >= std::numeric_limits<To>::digits) {
        // Both ends are exact: the value is held between them, NaN as 0.
        held = value < lo ? lo : value;
        held = held > hi ? hi : held;
        held = value == value ? held : From(0);
    } else {
        if (std::isnan(value)) return 0;
        if (value <= lo) return std::numeric_limits<To>::min();
        if (value >= hi) return std::numeric_limits<To>::max();
        held = value;
    }
    // A step away from zero cannot leave the range, since at its ends nothing is left.
    return round_half_away<To>(held);
}

// Integer-to-integer narrowing that clamps into the target range.
template <std::integral To, std::integral From>
constexpr To clamp_cast(From value) noexcept {
    if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

}  // namespace support
