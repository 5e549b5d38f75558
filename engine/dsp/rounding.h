#pragma once
// Rounding to the nearest integer with halves away from zero, without a library call per sample.

#include <cstdint>

namespace engine::detail {

// Exact for |v| < 2^63; callers range-check first.
inline std::int64_t round_half_away(double v) {
    const auto i = static_cast<std::int64_t>(v);  // toward zero
    const double frac = v - static_cast<double>(i);
    // Without branches: with dither the fraction is random and a branch would mispredict.
    return i + static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
}

}  // namespace engine::detail
