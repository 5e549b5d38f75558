// Decoded floating-point samples in our format: × 2^31, rounded half away from zero (truncated
// toward zero for WavPack and APE), saturated, NaN as 0; rounded exactly as the library's round
// followed by saturation gave them.
#include "helpers.h"
#include "engine/decode/mf.h"
#include "platform/ffmpeg.h"
#include "support/numeric.h"
#include "support/sample_conversion.h"
#include "tests/common/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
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

// The same as floats, as the decoders hand them out.
std::vector<float> edge_floats() {
    std::vector<float> floats;
    for (const double value : edge_values()) floats.push_back(static_cast<float>(value));
    return floats;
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
        support::SampleBuffer got;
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

// The rule for one sample, rounded and truncated, on the values that decide it.
TEST(SampleConversion, OneSample) {
    using support::FloatRounding;
    const struct {
        float value;
        std::int32_t rounded, truncated;
    } cases[] = {
        {0.5f, 1'073'741'824, 1'073'741'824},
        {-0.25f, -536'870'912, -536'870'912},
        {1.0f, INT32_MAX, INT32_MAX},
        {-1.0f, INT32_MIN, INT32_MIN},
        {2.0f, INT32_MAX, INT32_MAX},
        {-2.0f, INT32_MIN, INT32_MIN},
        {std::nextafter(1.0f, 0.0f), 2'147'483'520, 2'147'483'520},  // just below 2^31
        {1.5f / 2147483648.0f, 2, 1},
        {-1.5f / 2147483648.0f, -2, -1},
        {0.5f / 2147483648.0f, 1, 0},
        {-0.5f / 2147483648.0f, -1, 0},
        {std::numeric_limits<float>::infinity(), INT32_MAX, INT32_MAX},
        {-std::numeric_limits<float>::infinity(), INT32_MIN, INT32_MIN},
        {std::nanf(""), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::float_to_sample<FloatRounding::HalfAwayFromZero>(c.value), c.rounded) << c.value;
        EXPECT_EQ(support::float_to_sample<FloatRounding::TowardZero>(c.value), c.truncated) << c.value;
    }
    // Every 251st bit pattern (every sign, exponent, NaN and infinity among them), then the
    // halves and ends of the range, as the library's rounding gives them.
    std::uint64_t differ = 0;
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 251) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        differ += support::float_to_sample(value) != by_library_round(value);
    }
    EXPECT_EQ(differ, 0u);
    for (const float sample : edge_floats()) {
        if (support::float_to_sample(sample) != by_library_round(sample)) {
            ADD_FAILURE() << "value " << sample << " gives " << support::float_to_sample(sample) << ", not "
                          << by_library_round(sample);
            break;
        }
    }
}

// A block gives what the rule gives one sample at a time: every value at every position of a group
// of four, every tail shorter than four, input at any byte alignment or the output itself, and
// nothing written past the block.
template <support::FloatRounding rounding>
void expect_block_as_one_sample() {
    const std::vector<float> floats = edge_floats();
    constexpr std::int32_t untouched = 0x5A5A5A5A;
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t trim = 0; trim < 4; ++trim) {
            SCOPED_TRACE("from " + std::to_string(start) + ", " + std::to_string(trim) + " fewer");
            const std::size_t count = floats.size() - start - trim;
            std::vector<std::int32_t> want(count);
            for (std::size_t i = 0; i < count; ++i) want[i] = support::float_to_sample<rounding>(floats[start + i]);

            // From bytes one past an aligned address, as a reader's buffer may hand them out.
            std::vector<unsigned char> bytes(count * sizeof(float) + 1);
            std::memcpy(bytes.data() + 1, floats.data() + start, count * sizeof(float));
            std::vector<std::int32_t> got(count + 4, untouched);
            support::floats_to_samples<rounding>(bytes.data() + 1, count, got.data());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "from bytes";
            EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(count), got.end(),
                                    [](std::int32_t v) { return v == untouched; }))
                << "written past the block";

            // In place, over the floats' own words.
            std::vector<std::int32_t> words(count);
            std::memcpy(words.data(), floats.data() + start, count * sizeof(float));
            support::floats_to_samples<rounding>(words.data(), count, words.data());
            EXPECT_EQ(words, want) << "in place";
        }
    }
}

TEST(SampleConversion, BlocksAsOneSampleAtATime) {
    expect_block_as_one_sample<support::FloatRounding::HalfAwayFromZero>();
    expect_block_as_one_sample<support::FloatRounding::TowardZero>();
}

// A float WAV of `values`, one channel at 44.1 kHz.
void write_float_wav(const std::filesystem::path& path, const std::vector<float>& values) {
    const auto data_bytes = static_cast<std::uint32_t>(values.size() * sizeof(float));
    std::string out;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    out += "RIFF";
    put(36 + data_bytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(3, 2);  // IEEE float
    put(1, 2);
    put(44100, 4);
    put(44100 * 4, 4);
    put(4, 2);
    put(32, 2);
    out += "data";
    put(data_bytes, 4);
    out.append(reinterpret_cast<const char*>(values.data()), data_bytes);
    test::write_file(path, out);
}

// Each sample as `rule` makes it of its value; the first that is not fails.
template <typename Rule>
void expect_samples(const std::vector<std::int32_t>& got, const std::vector<float>& values, Rule rule) {
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (got[i] != rule(values[i])) {
            ADD_FAILURE() << "sample " << i << " of value " << values[i] << " gives " << got[i] << ", not "
                          << rule(values[i]);
            return;
        }
    }
}

TEST(SampleConversion, FallBackFloatsRoundAsTheLibraryRoundDid) {
    const std::vector<float> values = edge_floats();
    test::TempDir dir;
    write_float_wav(dir / "edges.wav", values);
    auto kind = engine::MfDecoder::open(dir / "edges.wav");
    ASSERT_TRUE(kind) << kind.error().display();
    engine::TrackInfo info = (*kind)->info();
    engine::Decoder decoder(std::move(info), std::nullopt, std::move(*kind));
    expect_samples(decoder_test::decode_all(decoder), values, [](float v) { return by_library_round(v); });
}

TEST(SampleConversion, WavpackFloatsTruncate) {
    // Finite values only: what WavPack keeps of a NaN or an infinity is its own affair.
    std::vector<float> values = edge_floats();
    std::erase_if(values, [](float v) { return !std::isfinite(v); });
    test::TempDir dir;
    write_float_wav(dir / "edges.wav", values);
    const auto made = test::run_process({"/usr/bin/wavpack", "-q", "-y", (dir / "edges.wav").string(), "-o",
                                         (dir / "edges.wv").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    engine::Decoder decoder = decoder_test::open_file_at(dir / "edges.wv");
    ASSERT_EQ(decoder.kind_id(), engine::DecoderKindId::Wavpack);
    expect_samples(decoder_test::decode_all(decoder), values,
                   [](float v) { return support::saturating_cast<std::int32_t>(std::trunc(v * 2147483648.0)); });
}

}  // namespace
