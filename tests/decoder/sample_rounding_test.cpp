// The fall-back decoder's float samples in our format, against the library's rounding they must
// equal: × 2^31, halves away from zero, saturated, NaN as 0.

#include "engine/decode/mf.h"
#include "support/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

TEST(DecoderFallBack, FloatSamplesRoundAsTheLibraryDoes) {
    const auto library = [](float value) {
        return support::saturating_cast<std::int32_t>(std::round(static_cast<double>(value) * 2147483648.0));
    };
    // Every 251st bit pattern (every sign, exponent, NaN and infinity among them), and the
    // halves and ends of the range, where rounding decides.
    std::uint64_t differ = 0;
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 251) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        differ += engine::MfDecoder::float_to_sample(value) != library(value);
    }
    EXPECT_EQ(differ, 0u);
    for (const double whole : {0.0, 1.0, 2.0, 1000.0, 8388607.0}) {
        for (const double sign : {1.0, -1.0}) {
            const auto value = static_cast<float>(sign * (whole + 0.5) / 2147483648.0);
            EXPECT_EQ(engine::MfDecoder::float_to_sample(value), library(value)) << value;
        }
    }
    for (const float value : {1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f), 2.0f, -2.0f}) {
        EXPECT_EQ(engine::MfDecoder::float_to_sample(value), library(value)) << value;
    }
}

}  // namespace
