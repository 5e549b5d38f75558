// DSD-to-PCM conversion: the filter's size, its tables, levels, a converted tone and the filter
// history after seeks.

#include "support/numeric.h"
#include "tests/common/sine_fit.h"
#include "tests/dsd/dsd_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>

using namespace dsd_test;

TEST(DsdToPcm, FilterSizeAndBytesPerFrame) {
    test::TempDir dir;
    struct Case {
        std::uint32_t dsd_rate, pcm_rate;
        std::size_t tables;
        std::uint64_t bytes_per_frame;
    };
    const Case cases[] = {
        {2822400, 88200, 69, 4},     // 552 taps
        {2822400, 176400, 69, 2},
        {5644800, 88200, 138, 8},    // 1,104 taps
        {11289600, 352800, 276, 4},  // 2,208 taps
        {3072000, 96000, 75, 4},     // 600 taps
    };
    for (const Case& c : cases) {
        auto reader = reader_at(write(dir, "a.dsf", dsf_file({Bytes(64, 0x69)}, {.rate = c.dsd_rate})), false, c.pcm_rate);
        EXPECT_EQ(reader.table_count(), c.tables) << c.dsd_rate << " to " << c.pcm_rate;
        EXPECT_EQ(reader.bytes_per_frame(), c.bytes_per_frame) << c.dsd_rate << " to " << c.pcm_rate;
    }
}

TEST(DsdToPcm, RatesWithoutAWholeByteRatioAreRefused) {
    test::TempDir dir;
    const auto path = write(dir, "b.dsf", dsf_file({Bytes(64, 0x69)}));
    for (std::uint32_t rate : {96000u, 0u, 705600u}) {
        auto source = engine::open_media(file_at(path));
        ASSERT_TRUE(source);
        auto reader = engine::DsdReader::create(std::move(*source), false, rate);
        ASSERT_FALSE(reader) << rate;
        EXPECT_EQ(reader.error().kind(), engine::DecoderError::Kind::Unsupported);
        EXPECT_EQ(reader.error().detail(), "DSD를 이 샘플레이트로는 변환할 수 없어요") << rate;
    }
}

TEST(DsdToPcm, ByteTablesMeetTheEarliestBitWithTheFirstTap) {
    const std::vector<double> taps{1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 30, 40, 50, 60, 70, 80};
    const auto tables = engine::dsd_byte_tables(taps);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0][0xFF], 36);
    EXPECT_EQ(tables[0][0x00], -36);
    EXPECT_EQ(tables[0][0x80], 1 - 35);
    EXPECT_EQ(tables[1][0x01], 80 - 280);
}

TEST(DsdToPcm, KaiserTapsAreASymmetricLowPass) {
    const auto taps = engine::kaiser_sinc_taps(552, 275.5, 40000.0 / 2822400, 12.26526);
    ASSERT_EQ(taps.size(), 552u);
    for (std::size_t i = 0; i < taps.size() / 2; ++i) EXPECT_DOUBLE_EQ(taps[i], taps[551 - i]) << i;
    // The middle taps are the largest; the window takes the ends close to zero.
    EXPECT_GT(taps[275], 0.0);
    EXPECT_EQ(std::max_element(taps.begin(), taps.end()) - taps.begin(), 275);
    EXPECT_LT(std::abs(taps[0]), taps[275] * 1e-5);
    // Sampled, the sinc's gain at DC is 1 before normalisation already.
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-5);
}

TEST(DsdToPcm, ConstantStreamsGiveFullScaleAndSilence) {
    test::TempDir dir;
    struct Case {
        std::uint8_t byte;
        std::int32_t low, high;
    };
    // All ones or all zeros is twice full scale and saturates; the idle pattern is 120 dB down or
    // more.
    const Case cases[] = {{0xFF, 2147483647, 2147483647}, {0x00, -2147483647 - 1, -2147483647 - 1}, {0x69, -2200, 2200}};
    for (const engine::DsdKernel kernel : engine::dsd_kernels_here())
        for (const Case& c : cases) {
            const auto path = write(dir, "c.dsf", dsf_file({Bytes(4096, c.byte), Bytes(4096, c.byte)}));
            auto reader = reader_at(path, false, 88200, kernel);
            const auto all = decode_all([&] { return reader.decode(); });
            ASSERT_EQ(all.size(), 2048u);
            // Past the first 69 bytes the window holds only the stream's own bytes.
            const auto [low, high] = std::minmax_element(all.begin() + 2 * 20, all.end());
            EXPECT_GE(*low, c.low) << kernel_name(kernel) << ", " << int(c.byte);
            EXPECT_LE(*high, c.high) << kernel_name(kernel) << ", " << int(c.byte);
        }
}

namespace {

// The filter the converter is built with, applied bit by bit: output frame j sums the last
// 8 × T DSD bits up to its own, the earliest with the first tap, idle bytes before the stream.
std::vector<std::int32_t> direct_fir(const Bytes& bytes, std::uint32_t dsd_rate, std::size_t tables, std::size_t step) {
    const std::size_t count = tables * 8;
    auto taps = engine::kaiser_sinc_taps(count, double(count - 1) * 0.5, 40000.0 / dsd_rate, 12.26526);
    const double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
    for (double& tap : taps) tap /= sum;
    std::vector<std::int32_t> out(bytes.size() / step);
    for (std::size_t j = 0; j < out.size(); ++j) {
        double y = 0;
        for (std::size_t t = 0; t < tables; ++t) {
            const auto at = static_cast<std::ptrdiff_t>((j + 1) * step + t) - static_cast<std::ptrdiff_t>(tables);
            const std::uint8_t byte = at < 0 ? engine::dsd_idle_byte : bytes[static_cast<std::size_t>(at)];
            for (int b = 0; b < 8; ++b) y += (byte & (0x80 >> b)) ? taps[8 * t + b] : -taps[8 * t + b];
        }
        const double x = std::clamp(std::round(2 * y * 2147483648.0), -2147483648.0, 2147483647.0);
        out[j] = static_cast<std::int32_t>(x);
    }
    return out;
}

// The converter's own sum: table after table, oldest byte first, in doubles, then rounded as our
// format is. Every kernel must give it bit for bit.
std::vector<std::int32_t> table_sum(const Bytes& bytes, const std::vector<std::array<double, 256>>& tables, std::size_t step) {
    std::vector<std::int32_t> out(bytes.size() / step);
    for (std::size_t j = 0; j < out.size(); ++j) {
        double y = 0;
        for (std::size_t t = 0; t < tables.size(); ++t) {
            const auto at = static_cast<std::ptrdiff_t>((j + 1) * step + t) - static_cast<std::ptrdiff_t>(tables.size());
            y += tables[t][at < 0 ? engine::dsd_idle_byte : bytes[static_cast<std::size_t>(at)]];
        }
        out[j] = support::saturating_round<std::int32_t>(2 * y * 2147483648.0);
    }
    return out;
}

}  // namespace

// Every kernel this processor can run, at every rate pair whose rows differ in length, against the
// filter summed directly, and bit for bit against the tables summed in order: random bytes reach
// every table entry and round either way, channels of different bytes over three decodes show a
// mix-up of channels or of what one block leaves the next, and an odd last block leaves a frame
// past the last whole vector.
TEST(DsdToPcm, EveryKernelGivesTheDirectFilterSum) {
    test::TempDir dir;
    struct Case {
        std::uint32_t dsd_rate, pcm_rate;
        std::size_t channels = 2;  // mono and more than two are handed out each their own way
    };
    const Case cases[] = {
        {2822400, 88200},      {2822400, 176400, 1}, {2822400, 352800},    {5644800, 88200, 3}, {5644800, 352800},
        {11289600, 88200},     {11289600, 705600},   {22579200, 88200, 1}, {22579200, 705600},  {45158400, 88200},
        {3072000, 96000, 3},   {6144000, 96000},     {6144000, 384000},    {12288000, 768000},  {49152000, 96000},
    };
    std::uint32_t seed = 12345;
    auto random_bytes = [&](std::size_t n) {
        Bytes out(n);
        for (auto& byte : out) {
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(seed >> 24);
        }
        return out;
    };
    for (const Case& c : cases) {
        const std::size_t step = c.dsd_rate / c.pcm_rate / 8;
        const std::size_t frames = 2 * 4096 + 301;
        Channels channels;
        for (std::size_t ch = 0; ch < c.channels; ++ch) channels.push_back(random_bytes(frames * step));
        const auto path = write(dir, "r.dsf", dsf_file(channels, {.rate = c.dsd_rate, .bits = 8}));
        for (const engine::DsdKernel kernel : engine::dsd_kernels_here()) {
            auto reader = reader_at(path, false, c.pcm_rate, kernel);
            const auto all = decode_all([&] { return reader.decode(); });
            ASSERT_EQ(all.size(), c.channels * frames);
            const std::size_t count = reader.table_count() * 8;
            auto taps = engine::kaiser_sinc_taps(count, double(count - 1) * 0.5, 40000.0 / c.dsd_rate, 12.26526);
            const double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
            for (double& tap : taps) tap /= sum;
            const auto tables = engine::dsd_byte_tables(taps);
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                const auto exact = table_sum(channels[ch], tables, step);
                std::size_t differing = 0;
                for (std::size_t j = 0; j < frames; ++j) differing += all[c.channels * j + ch] != exact[j];
                EXPECT_EQ(differing, 0u) << kernel_name(kernel) << ", " << c.dsd_rate << " to " << c.pcm_rate
                                         << ", channel " << ch;
                const auto want = direct_fir(channels[ch], c.dsd_rate, reader.table_count(), step);
                std::int64_t worst = 0;
                std::size_t worst_at = 0;
                for (std::size_t j = 0; j < frames; ++j) {
                    const std::int64_t error = std::abs(std::int64_t(all[c.channels * j + ch]) - want[j]);
                    if (error > worst) worst = error, worst_at = j;
                }
                // Only the order of the additions differs.
                EXPECT_LE(worst, 1) << kernel_name(kernel) << ", " << c.dsd_rate << " to " << c.pcm_rate
                                    << ", channel " << ch << ", frame " << worst_at;
            }
        }
    }
}

// A 1 kHz tone modulated to DSD comes out as a 1 kHz PCM sine of twice the modulator's level
// (DSD's full scale is half the modulation range), in both the 44.1 and the 48 kHz family.
TEST(DsdToPcm, ToneKeepsItsLevelAndFrequency) {
    test::TempDir dir;
    struct Case {
        std::uint32_t dsd_rate, pcm_rate;
    };
    for (const Case& c : {Case{2822400, 88200}, Case{2822400, 176400}, Case{5644800, 88200}, Case{3072000, 96000}}) {
        const std::size_t bytes = c.dsd_rate / 8 / 4;  // 0.25 s
        const Channels channels{dsd_tone(1000, 0.25, c.dsd_rate, bytes), Bytes(bytes, 0x69)};
        auto decoder = engine::open_decoder(file_at(write(dir, "tone.dff", dff_file(channels, c.dsd_rate))),
                                            {.pcm_rate = c.pcm_rate});
        ASSERT_TRUE(decoder) << decoder.error().display();
        const auto all = decode_all([&] { return decoder->next_block(); });
        const std::size_t frames = all.size() / 2;
        ASSERT_EQ(frames, decoder->info.total_frames.value());
        // Leave out the filter's start from idle history at both ends.
        const auto left = test::fit_sine(all, 2, 0, 1000, c.pcm_rate, frames / 10, frames - frames / 10);
        EXPECT_NEAR(left.amplitude, 0.5, 0.001) << c.dsd_rate << " to " << c.pcm_rate;
        EXPECT_LT(left.residual_db, -60) << c.dsd_rate << " to " << c.pcm_rate;
        const auto right = test::fit_sine(all, 2, 1, 1000, c.pcm_rate, frames / 10, frames - frames / 10);
        EXPECT_LT(right.amplitude, 1e-5) << c.dsd_rate << " to " << c.pcm_rate;
        // Off by a little in frequency, the fit finds almost nothing.
        const auto detuned = test::fit_sine(all, 2, 0, 1100, c.pcm_rate, frames / 10, frames - frames / 10);
        EXPECT_LT(detuned.amplitude, 0.05);
    }
}

// After a seek the filter starts from idle history, as it does at the start of a file: a file
// whose bytes before the target are idle converts the same with or without the seek.
TEST(DsdToPcm, SeekStartsFromIdleHistory) {
    test::TempDir dir;
    const std::size_t bytes = 40000, target_frame = 3000;
    Bytes tone = dsd_tone(1000, 0.25, 2822400, bytes);
    std::fill(tone.begin(), tone.begin() + target_frame * 4, 0x69);
    const auto path = write(dir, "d.dsf", dsf_file({tone}, {.bits = 8}));

    auto straight = reader_at(path, false, 88200);
    const auto whole = decode_all([&] { return straight.decode(); });

    auto seeking = reader_at(path, false, 88200);
    ASSERT_TRUE(seeking.decode());  // the history now holds the tone's bytes
    EXPECT_EQ(seeking.seek(9000), 9000u);
    ASSERT_TRUE(seeking.decode());
    EXPECT_EQ(seeking.seek(target_frame), target_frame);
    const auto after = decode_all([&] { return seeking.decode(); });
    ASSERT_EQ(after.size(), whole.size() - target_frame);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), whole.begin() + target_frame));
}
