#pragma once
// Frame and time conversions with 128-bit intermediates, so that long tracks at high rates (DSD
// rates of tens of MHz) cannot overflow.

#include <cstdint>
#include <limits>

namespace engine::frame_math {

using u128 = unsigned __int128;

inline std::uint64_t saturate(u128 value) {
    return value > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(value);
}

// ⌊value × num ÷ den⌋, saturated; 0 for a den of 0.
inline std::uint64_t scale(std::uint64_t value, std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0 : saturate(static_cast<u128>(value) * num / den);
}

// value × num ÷ den rounded to the nearest whole number, saturated; 0 for a den of 0.
inline std::uint64_t scale_rounded(std::uint64_t value, std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0 : saturate((static_cast<u128>(value) * num + den / 2) / den);
}

// ⌈value × num ÷ den⌉, saturated; 0 for a den of 0.
inline std::uint64_t scale_up(std::uint64_t value, std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0 : saturate((static_cast<u128>(value) * num + den - 1) / den);
}

}  // namespace engine::frame_math
