// Decoded floating-point samples in our format: × 2^31, rounded half away from zero, saturated,
// NaN as 0, exactly as the library's round followed by saturation gave them.
#include "engine/decode/mf.h"
#include "platform/ffmpeg.h"
#include "support/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace ffmpeg = platform::ffmpeg;

std::int32_t by_library_round(double value) {
    return support::saturating_cast<std::int32_t>(std::round(value * 2147483648.0));
}

// Halves and their neighbours at both signs and across the range, the ends of the range and
// beyond, what is not a number, then a spread of ordinary samples.
std::vector<double> edge_values() {
    constexpr double scale = 2147483648.0;
    std::vector<double> values{0.0, -0.0, 1.0, -1.0, 1.5, -7.0, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                               0.49999999999999994 / scale, -0.49999999999999994 / scale};
    for (double whole : {0.0, 1.0, 2.0, 3.0, 1000.0, 8388607.0, 1073741824.0, 2147483645.0, 2147483646.0, 2147483647.0}) {
        for (double sign : {1.0, -1.0}) {
            const double half = sign * (whole + 0.5);
            for (double at : {half, std::nextafter(half, 0.0), std::nextafter(half, sign * 1e9), sign * whole}) {
                values.push_back(at / scale);
            }
        }
    }
    values.push_back(std::nextafter(1.0, 0.0));
    values.push_back(std::nextafter(-1.0, 0.0));
    values.push_back(std::nextafter(-1.0, -2.0));
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> spread(-1.2, 1.2);
    for (int i = 0; i < 100000; ++i) values.push_back(spread(random));
    if (values.size() % 6 != 0) values.resize(values.size() + 6 - values.size() % 6, 0.25);
    return values;
}

// A frame of `format` with `channels` holding `values` in interleaved order.
template <typename Sample>
ffmpeg::Frame frame_of(AVSampleFormat format, int channels, const std::vector<double>& values) {
    ffmpeg::Frame frame(av_frame_alloc());
    frame->format = format;
    av_channel_layout_default(&frame->ch_layout, channels);
    frame->nb_samples = static_cast<int>(values.size()) / channels;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return ffmpeg::Frame();
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t c = i % static_cast<size_t>(channels);
        const size_t n = i / static_cast<size_t>(channels);
        auto* plane = reinterpret_cast<Sample*>(frame->extended_data[planar ? c : 0]);
        plane[planar ? n : i] = static_cast<Sample>(values[i]);
    }
    return frame;
}

TEST(SampleConversion, FloatsRoundAsTheLibraryRoundDid) {
    const std::vector<double> values = edge_values();
    struct Case {
        AVSampleFormat format;
        int channels;
    };
    const Case cases[] = {{AV_SAMPLE_FMT_DBL, 2}, {AV_SAMPLE_FMT_DBLP, 1}, {AV_SAMPLE_FMT_DBLP, 2}, {AV_SAMPLE_FMT_DBLP, 3},
                          {AV_SAMPLE_FMT_FLT, 2}, {AV_SAMPLE_FMT_FLTP, 1}, {AV_SAMPLE_FMT_FLTP, 2}, {AV_SAMPLE_FMT_FLTP, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_sample_fmt_name(c.format)) + " " + std::to_string(c.channels));
        const bool is_float = av_get_packed_sample_fmt(c.format) == AV_SAMPLE_FMT_FLT;
        auto frame = is_float ? frame_of<float>(c.format, c.channels, values) : frame_of<double>(c.format, c.channels, values);
        ASSERT_TRUE(frame);
        std::vector<std::int32_t> got;
        ASSERT_TRUE(ffmpeg::append_s32(*frame.get(), got));
        ASSERT_EQ(got.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const double value = is_float ? static_cast<double>(static_cast<float>(values[i])) : values[i];
            if (got[i] != by_library_round(value)) {
                ADD_FAILURE() << "sample " << i << " of value " << value << " gives " << got[i] << ", not "
                              << by_library_round(value);
                break;
            }
        }
    }
}

TEST(SampleConversion, FallBackFloatsRoundAsTheLibraryRoundDid) {
    // Every 251st bit pattern (every sign, exponent, NaN and infinity among them), then the
    // halves and ends of the range, where rounding decides.
    std::uint64_t differ = 0;
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 251) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        differ += engine::MfDecoder::float_to_sample(value) != by_library_round(value);
    }
    EXPECT_EQ(differ, 0u);
    for (const double value : edge_values()) {
        const auto sample = static_cast<float>(value);
        if (engine::MfDecoder::float_to_sample(sample) != by_library_round(sample)) {
            ADD_FAILURE() << "value " << sample << " gives " << engine::MfDecoder::float_to_sample(sample) << ", not "
                          << by_library_round(sample);
            break;
        }
    }
    for (const float value : {1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f), 2.0f, -2.0f}) {
        EXPECT_EQ(engine::MfDecoder::float_to_sample(value), by_library_round(value)) << value;
    }
}

}  // namespace
