#pragma once
// Floating-point samples (full scale ±1.0) in our format: × 2^31, held within the 32-bit range,
// NaN as 0, and either rounded half away from zero or truncated toward zero. One sample at a time,
// or a block, four at a time where the processor has SSE2, to the same values.

#include "support/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace support {

enum class FloatRounding { HalfAwayFromZero, TowardZero };

template <FloatRounding rounding = FloatRounding::HalfAwayFromZero>
constexpr std::int32_t float_to_sample(double value) noexcept {
    const double scaled = value * 2147483648.0;
    if constexpr (rounding == FloatRounding::HalfAwayFromZero) {
        return saturating_round<std::int32_t>(scaled);
    } else {
        return saturating_cast<std::int32_t>(scaled);
    }
}

#if defined(__SSE2__)
// Four 32-bit floats read from `floats` (any alignment), to the values of float_to_sample: × 2^31
// is exact in float as in double, and so are the whole part and what is left without it for every
// value in range.
template <FloatRounding rounding = FloatRounding::HalfAwayFromZero>
inline __m128i four_floats_to_samples(const void* floats) noexcept {
    const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(static_cast<const float*>(floats)), _mm_set1_ps(2147483648.0f));
    __m128i whole = _mm_cvttps_epi32(scaled);
    if constexpr (rounding == FloatRounding::HalfAwayFromZero) {
        const __m128 rest = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
        // A true comparison is all ones, -1: a step up from the half, a step down from minus it.
        whole = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(rest, _mm_set1_ps(0.5f))));
        whole = _mm_add_epi32(whole, _mm_castps_si128(_mm_cmple_ps(rest, _mm_set1_ps(-0.5f))));
    }
    // From 2^31 up the top, below -2^31 the bottom, NaN 0.
    const __m128i over = _mm_castps_si128(_mm_cmpge_ps(scaled, _mm_set1_ps(2147483648.0f)));
    const __m128i under = _mm_castps_si128(_mm_cmplt_ps(scaled, _mm_set1_ps(-2147483648.0f)));
    whole = _mm_or_si128(_mm_andnot_si128(over, whole), _mm_and_si128(over, _mm_set1_epi32(INT32_MAX)));
    whole = _mm_or_si128(_mm_andnot_si128(under, whole), _mm_and_si128(under, _mm_set1_epi32(INT32_MIN)));
    return _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(scaled, scaled)), whole);
}
#endif

// Converts `count` 32-bit floats read from `floats` (any alignment, any buffer: the bytes a reader
// hands out, or the very words of `out` when converting in place) into `out`.
template <FloatRounding rounding = FloatRounding::HalfAwayFromZero>
inline void floats_to_samples(const void* floats, std::size_t count, std::int32_t* out) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(floats);
    std::size_t i = 0;
#if defined(__SSE2__)
    for (const std::size_t groups = count - count % 4; i < groups; i += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), four_floats_to_samples<rounding>(bytes + i * sizeof(float)));
    }
#endif
    for (; i < count; ++i) {
        float value;
        std::memcpy(&value, bytes + i * sizeof value, sizeof value);
        out[i] = float_to_sample<rounding>(value);
    }
}

}  // namespace support
