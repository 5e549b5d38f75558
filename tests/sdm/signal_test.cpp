// What the bit stream carries: the level of DC inputs, a tone's level and frequency with the noise
// moved out of the audio band, and a loop that survives full-scale and overload input.

#include "helpers.h"

#include "engine/dsp/fftw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace sdm_test;

namespace {

// The modulator works 6 dB below full scale: a PCM level v gives a bit mean of v / 2.
constexpr double kLoopGain = 0.5;

struct Spectrum {
    std::vector<double> power;  // per bin, relative to a full-scale (±1) sine's peak power
    double bin_hz = 0;
};

// Blackman-Harris windowed power spectrum of the first n values (n a power of two).
Spectrum spectrum(const std::vector<double>& x, std::size_t begin, std::size_t n, double rate) {
    auto fft = engine::detail::RealFft::create(n);
    EXPECT_TRUE(fft);
    engine::detail::FftwBuffer<double> in(n);
    engine::detail::FftwBuffer<engine::detail::Complex> out(n / 2 + 1);
    double window_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        window_sum += w;
        in[i] = x[begin + i] * w;
    }
    fft->forward(in.data(), out.data());
    Spectrum s{std::vector<double>(n / 2 + 1), rate / static_cast<double>(n)};
    // A sine of amplitude A shows a peak of A x window_sum / 2.
    const double scale = 2.0 / window_sum;
    for (std::size_t k = 0; k <= n / 2; ++k) s.power[k] = std::norm(out[k] * scale);
    return s;
}

// Summed power of the bins in [from, to) Hz, skipping the `exclude` bins around `skip_hz`.
double band_power(const Spectrum& s, double from, double to, double skip_hz = -1, std::size_t exclude = 0) {
    double sum = 0;
    const auto skip = static_cast<std::ptrdiff_t>(std::llround(skip_hz / s.bin_hz));
    for (auto k = static_cast<std::size_t>(from / s.bin_hz); k < static_cast<std::size_t>(to / s.bin_hz); ++k) {
        if (skip_hz >= 0 && std::abs(static_cast<std::ptrdiff_t>(k) - skip) <= static_cast<std::ptrdiff_t>(exclude)) continue;
        sum += s.power[k];
    }
    return sum;
}

double db(double power) { return 10 * std::log10(power + 1e-300); }

}  // namespace

TEST(Signal, BitDensityFollowsDcLevels) {
    const double levels[] = {-1.0, -0.75, -0.5, -0.1, 0.0, 0.001, 0.25, 0.5, 0.9, 1.0};
    for (const double v : levels) {
        // Stereo with opposite levels, through the resampler.
        auto m = modulator({.rate = 44100, .frames = 8820, .block = 1024,
                            .signal = [v](std::uint64_t, std::uint64_t c) { return level(c == 0 ? v : -v); }},
                           dsd64);
        const auto dop = drain(*m);
        for (std::size_t c = 0; c < 2; ++c) {
            const auto bits = bit_stream(dop, 2, c);
            // Skip the resampler's run-in and tail.
            const double measured = mean(bits, bits.size() / 4, bits.size() * 3 / 4);
            const double expected = (c == 0 ? v : -v) * kLoopGain;
            EXPECT_NEAR(measured, expected, 1e-3) << "level " << v << ", channel " << c;
        }
        EXPECT_EQ(m->shapers()[0].resets + m->shapers()[1].resets, 0u) << "level " << v;
    }
}

TEST(Signal, ToneKeepsLevelAndFrequencyWithTheNoiseAboveTheAudioBand) {
    struct Case {
        std::uint32_t dsd_rate;
        double amplitude;
        double audio_db;  // most noise and distortion up to 20 kHz, dB against full scale
    };
    const Case cases[] = {{dsd64, 0.5, -120}, {dsd128, 0.5, -150}, {dsd64, 0.01, -120}};
    // The tone falls exactly on a bin of the analysis (about 1 kHz), so that the window leaks
    // nothing of it beyond its main lobe.
    const std::size_t n = std::size_t{1} << 20;
    const double freq = 372.0 * dsd64 / static_cast<double>(n);
    for (const auto& c : cases) {
        auto m = modulator({.rate = 44100, .channels = 1, .frames = 44100, .block = 4096,
                            .signal = sine(c.amplitude, freq, 44100)},
                           c.dsd_rate);
        const auto bits = bit_stream(drain(*m), 1, 0);
        ASSERT_GE(bits.size(), n + 100000);
        const Spectrum s = spectrum(bits, 100000, n, c.dsd_rate);

        // The peak lies at 1 kHz and carries the tone at the loop's level.
        const auto audio_end = s.power.begin() + static_cast<std::ptrdiff_t>(20000 / s.bin_hz);
        const auto peak = std::max_element(s.power.begin() + 1, audio_end) - s.power.begin();
        EXPECT_NEAR(static_cast<double>(peak) * s.bin_hz, freq, s.bin_hz / 2) << c.dsd_rate;
        const double tone = band_power(s, freq - 5 * s.bin_hz, freq + 6 * s.bin_hz);
        const double expected = c.amplitude * kLoopGain;
        // The window's main lobe holds the whole power of the sine: sum of bins x 1.0/ENBW.
        const double enbw = 2.0044;
        EXPECT_NEAR(std::sqrt(tone / enbw), expected, expected * 0.01) << c.dsd_rate;

        // Noise and distortion up to 20 kHz stay far below the tone; the shaped noise sits above it.
        const double audio = band_power(s, 20, 20000, freq, 5) / enbw;
        const double high = band_power(s, 100000, 1000000) / enbw;
        EXPECT_LT(db(audio), c.audio_db) << c.dsd_rate << " amplitude " << c.amplitude;
        EXPECT_GT(db(high), -20) << c.dsd_rate;
        EXPECT_EQ(m->shapers()[0].resets, 0u);
    }
}

TEST(Signal, FullScaleAndOverloadKeepTheLoopRunning) {
    // Full-scale sine and square waves: the resampler's overshoot is clipped at full scale, so the
    // loop sees the most it can, and must neither run away nor stop.
    struct Case {
        const char* what;
        Signal signal;
        double mean;
    };
    const Case cases[] = {
        {"full-scale sine", sine(1.0, 1000, 44100), 0.0},
        {"full-scale square",
         [](std::uint64_t f, std::uint64_t) { return (f / 22) % 2 == 0 ? level(1.0) : level(-1.0); },
         0.0},
        {"full-scale DC", dc(1.0), kLoopGain},
    };
    for (const auto& c : cases) {
        auto m = modulator({.rate = 44100, .channels = 1, .frames = 44100, .block = 4096, .signal = c.signal}, dsd64);
        const auto bits = bit_stream(drain(*m), 1, 0);
        EXPECT_NEAR(mean(bits, bits.size() / 4, bits.size() * 3 / 4), c.mean, 2e-3) << c.what;
        for (const double s : m->shapers()[0].shaper_state) EXPECT_TRUE(std::isfinite(s)) << c.what;
        // Not stuck at one value: the stream still alternates.
        const auto ones = std::count(bits.begin(), bits.end(), 1.0);
        EXPECT_GT(ones, 0) << c.what;
        EXPECT_LT(static_cast<std::size_t>(ones), bits.size()) << c.what;
    }
}

TEST(Signal, TheGuardResetsARunawayLoopAndRecovers) {
    // Inputs no PCM level can reach, fed to the shaper directly: far beyond full scale, and NaN.
    const double overloads[] = {3.0, -20.0, std::numeric_limits<double>::quiet_NaN()};
    for (const double u : overloads) {
        engine::NoiseShaper shaper = engine::noise_shaper_for_rate(dsd64);
        for (int i = 0; i < 1000; ++i) shaper.step(u);
        EXPECT_GT(shaper.resets, 0u) << u;
        const std::uint64_t resets = shaper.resets;
        // Back to silence: the loop settles and stops resetting, with an even bit balance.
        double sum = 0;
        for (int i = 0; i < 20000; ++i) {
            const bool bit = shaper.step(0.0);
            if (i >= 10000) sum += bit ? 1 : -1;
        }
        EXPECT_LE(shaper.resets, resets + 1) << u;
        EXPECT_NEAR(sum / 10000, 0.0, 1e-3) << u;
        for (const double s : shaper.shaper_state) EXPECT_TRUE(std::isfinite(s)) << u;
    }
}
