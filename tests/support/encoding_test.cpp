/*
 * Pins the text encoders, the SHA-256 digest, the clamping number cast and the scalar cutter to
 * fixed inputs and results. The tests share no state, so each one can run alone.
 */
#include "support/encoding.h"
#include "support/numeric.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <limits>

using namespace support;

TEST(Base64, RoundTripsAndRefusesNonCanonical) {
    struct Case {
        std::string text;
        std::string encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(as_bytes(c.text)), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.text);
    }
    // The bits left over before the padding must be zero: "Zg==" ends in g (100000), while "Zh=="
    // ends in h (100001) and would decode to the same "f". Missing padding, text after padding,
    // whitespace and the URL-safe '-' are refused too.
    for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad));
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    Bytes bytes{0x00, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes), "00abff");
    EXPECT_EQ(hex_decode("00ABff"), bytes);
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
}

TEST(Sha256, KnownDigest) {
    EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SaturatingCast, ClampsAndMapsNanToZero) {
    EXPECT_EQ(saturating_cast<int>(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(saturating_cast<int>(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(saturating_cast<int>(-1e300), std::numeric_limits<int>::min());
    // 2147483648.0 is 2^31, one past the largest int32; 9.3e18 below likewise lies just past 2^63,
    // about 9.22e18.
    EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<int>(-2.7), -2);
}

TEST(FirstScalars, CutsOnScalarBoundaries) {
    EXPECT_EQ(first_scalars("거실 스피커", 2), "거실");
    EXPECT_EQ(first_scalars("ab", 5), "ab");
    // The four escaped bytes are one scalar, so a count of 2 keeps five bytes.
    EXPECT_EQ(first_scalars("a\xF0\x9F\x8E\xB5z", 2), "a\xF0\x9F\x8E\xB5");
}
