#include "engine/resample/resample.h"

#include "tests/common/sine_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

using engine::ResampleFilter;
using engine::Resampler;

namespace {

constexpr double kFull = 2147483648.0;

std::vector<std::int32_t> sine(double freq, double rate, double amplitude, std::size_t frames, std::size_t channels) {
    std::vector<std::int32_t> out(frames * channels);
    for (std::size_t n = 0; n < frames; ++n) {
        const auto v = static_cast<std::int32_t>(
            std::lround(amplitude * kFull * std::sin(2 * std::numbers::pi * freq * static_cast<double>(n) / rate)));
        for (std::size_t c = 0; c < channels; ++c) out[n * channels + c] = v;
    }
    return out;
}

Resampler make(std::uint32_t from, std::uint32_t to, std::uint64_t ch, ResampleFilter filter,
               engine::ResampleKernel kernel = engine::resample_kernels_here().back()) {
    auto r = Resampler::create(from, to, ch, filter, kernel);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return std::move(*r);
}

std::vector<std::int32_t> run_all(Resampler& r, const std::vector<std::int32_t>& input, std::size_t chunk) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < input.size(); i += chunk * r.channels()) {
        const std::size_t n = std::min(chunk * r.channels(), input.size() - i);
        r.process(std::span(input).subspan(i, n), out);
    }
    r.flush(out);
    return out;
}

// Largest deviation (relative to full scale, in dB) of channel 0 from amplitude x sin(2 pi f t)
// over output frames [from, to).
double error_db(const std::vector<std::int32_t>& out, std::size_t channels, double freq, double rate, double amplitude,
                std::size_t begin, std::size_t end) {
    double worst = 0;
    for (std::size_t j = begin; j < end; ++j) {
        const double ideal = amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(j) / rate);
        worst = std::max(worst, std::fabs(out[j * channels] / kFull - ideal));
    }
    return 20 * std::log10(worst + 1e-300);
}

// What a mono output holds besides the tone `kept` (all of it when 0), away from the edges,
// relative to the RMS of a 0.9 full-scale input tone.
double unwanted_db(const std::vector<std::int32_t>& out, double kept, std::uint32_t rate) {
    const std::size_t begin = rate / 10, end = out.size() - rate / 10;
    double level;
    if (kept == 0) {
        double sum = 0;
        for (std::size_t j = begin; j < end; ++j) sum += (out[j] / kFull) * (out[j] / kFull);
        level = 10 * std::log10(sum / static_cast<double>(end - begin) + 1e-300);
    } else {
        level = test::fit_sine(out, 1, 0, kept, rate, begin, end).residual_db;
    }
    return level - 20 * std::log10(0.9 / std::sqrt(2.0));
}

}  // namespace

TEST(Resampler, PlansBlocksFromTheRateRatio) {
    struct Case {
        std::uint32_t from, to;
        ResampleFilter filter;
        ResampleFilter used;
        std::uint64_t in_block, out_block, ratio;
    } cases[] = {
        {44100, 48000, ResampleFilter::LinearPhase, ResampleFilter::LinearPhase, 1176, 1280, 0},
        {48000, 44100, ResampleFilter::LinearPhase, ResampleFilter::LinearPhase, 1280, 1176, 0},
        {44100, 88200, ResampleFilter::LinearPhase, ResampleFilter::LinearPhase, 1024, 2048, 0},
        {44100, 48000, ResampleFilter::LinearPhaseShort, ResampleFilter::LinearPhaseShort, 294, 320, 0},
        {44100, 48000, ResampleFilter::MinimumPhase, ResampleFilter::LinearPhase, 1176, 1280, 0},
        {96000, 48000, ResampleFilter::MinimumPhase, ResampleFilter::LinearPhase, 2048, 1024, 0},
        {48000, 96000, ResampleFilter::MinimumPhase, ResampleFilter::MinimumPhase, 0, 0, 2},
        {44100, 88200, ResampleFilter::MinimumPhase, ResampleFilter::MinimumPhase, 0, 0, 2},
        {44100, 352800, ResampleFilter::MinimumPhase, ResampleFilter::MinimumPhase, 0, 0, 8},
        // A ratio too large for the minimum-phase design takes the linear-phase converter.
        {1000, 512000, ResampleFilter::MinimumPhase, ResampleFilter::LinearPhase, 1024, 524288, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " filter " << int(c.filter));
        auto r = make(c.from, c.to, 2, c.filter);
        EXPECT_EQ(r.filter(), c.used);
        EXPECT_EQ(r.in_block(), c.in_block);
        EXPECT_EQ(r.out_block(), c.out_block);
        EXPECT_EQ(r.ratio(), c.ratio);
        if (c.ratio) {
            EXPECT_EQ(r.delay(), 0u);
        }
    }
}

TEST(Resampler, RefusesZeroRatesAndChannels) {
    struct Case {
        std::uint32_t from, to;
        std::uint64_t ch;
        const char* text;
    } cases[] = {
        {0, 48000, 2, "리샘플러를 만들 수 없어요: 0 Hz → 48000 Hz, 2 ch"},
        {44100, 0, 2, "리샘플러를 만들 수 없어요: 44100 Hz → 0 Hz, 2 ch"},
        {44100, 48000, 0, "리샘플러를 만들 수 없어요: 44100 Hz → 48000 Hz, 0 ch"},
    };
    for (const auto& c : cases) {
        auto r = Resampler::create(c.from, c.to, c.ch, ResampleFilter::LinearPhase);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
    }
    // A ratio whose blocks would be absurdly large is refused by the converter, with its reason.
    auto huge = Resampler::create(4294967291u, 44100, 2, ResampleFilter::LinearPhase);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().text.starts_with("리샘플러를 만들 수 없어요 (4294967291 Hz → 44100 Hz): "))
        << huge.error().text;
}

TEST(Resampler, AccountingIsExactOverChunkingsAndFlushes) {
    struct Case {
        std::uint32_t from, to;
        ResampleFilter filter;
        std::vector<std::size_t> stretches;  // input frames between flushes
        std::size_t chunk;
    } cases[] = {
        {44100, 48000, ResampleFilter::LinearPhase, {1000}, 1000},
        {44100, 48000, ResampleFilter::LinearPhase, {1000, 1, 0, 5000}, 7},
        {48000, 44100, ResampleFilter::LinearPhase, {12345, 3}, 509},
        {96000, 44100, ResampleFilter::LinearPhase, {2560 * 3, 1}, 2560},
        {44100, 96000, ResampleFilter::LinearPhaseShort, {999, 4410}, 64},
        {44100, 88200, ResampleFilter::MinimumPhase, {1000, 77}, 33},
        {32000, 44100, ResampleFilter::LinearPhaseShort, {1}, 1},
        {44100, 44100, ResampleFilter::LinearPhase, {3000}, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " chunk " << c.chunk);
        const std::size_t ch = 2;
        auto r = make(c.from, c.to, ch, c.filter);
        std::uint64_t total = 0;
        std::uint64_t delivered = 0;
        for (auto frames : c.stretches) {
            auto input = sine(1000, c.from, 0.5, frames, ch);
            auto out = run_all(r, input, c.chunk);
            const std::uint64_t expected =
                (static_cast<std::uint64_t>(frames) * c.to + c.from - 1) / c.from;
            EXPECT_EQ(out.size(), expected * ch);
            total += expected;
            delivered += out.size() / ch;
            EXPECT_EQ(r.output_frames(), total);
        }
        EXPECT_EQ(delivered, total);
    }
    // The example: 1000 frames at 44100 -> 48000, then a flush, give exactly 1089 frames.
    auto r = make(44100, 48000, 2, ResampleFilter::LinearPhase);
    std::vector<std::int32_t> out;
    r.process(sine(1000, 44100, 0.5, 1000, 2), out);
    EXPECT_EQ(r.output_frames(), 1089u);
    r.flush(out);
    EXPECT_EQ(out.size(), 1089u * 2);
    EXPECT_EQ(r.output_frames(), 1089u);
    // A whole track, long enough that a ratio off by a few parts per million shows: 4 s at 44.1 kHz
    // are exactly 4 s at 48 kHz.
    auto track = make(44100, 48000, 2, ResampleFilter::LinearPhase);
    EXPECT_EQ(run_all(track, sine(1000, 44100, 0.5, 4 * 44100, 2), 4096).size(), 192000u * 2);
    EXPECT_EQ(track.output_frames(), 192000u);
}

TEST(Resampler, LinearPhaseSineStaysBelowMinus140dB) {
    struct Case {
        std::uint32_t from, to;
    } cases[] = {{44100, 48000}, {96000, 44100}, {44100, 96000}, {48000, 44100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        const std::size_t ch = 2;
        auto r = make(c.from, c.to, ch, ResampleFilter::LinearPhase);
        const std::size_t frames = c.from;  // one second
        auto out = run_all(r, sine(1000, c.from, 0.9, frames, ch), 4096);
        const std::size_t n = out.size() / ch;
        // Away from the edges, where the abrupt start and end ring.
        const double err = error_db(out, ch, 1000, c.to, 0.9, c.to / 10, n - c.to / 10);
        EXPECT_LT(err, -140);
        EXPECT_EQ(out[0], out[1]);
    }
}

TEST(Resampler, StopbandIsAtLeast120dBDown) {
    struct Case {
        std::uint32_t from, to;
        double tone;      // input tone
        double kept;      // the tone that should remain in the output (0: none)
    } cases[] = {
        {96000, 44100, 30000, 0},      // above the output's Nyquist: must vanish
        {96000, 44100, 23000, 0},
        {48000, 44100, 22600, 0},
        {44100, 48000, 21000, 21000},  // its image at 23100 Hz must vanish
        {44100, 96000, 20000, 20000},  // image at 24100 Hz
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " tone " << c.tone);
        auto r = make(c.from, c.to, 1, ResampleFilter::LinearPhase);
        auto out = run_all(r, sine(c.tone, c.from, 0.9, c.from, 1), 8192);
        EXPECT_LT(unwanted_db(out, c.kept, c.to), -120);
    }
}

TEST(Resampler, MinimumPhaseHasUnityDcGainAndWholeFrames) {
    for (std::uint32_t to : {88200u, 176400u}) {
        SCOPED_TRACE(to);
        auto r = make(44100, to, 2, ResampleFilter::MinimumPhase);
        const std::uint64_t L = to / 44100;
        EXPECT_EQ(r.ratio(), L);
        const std::int32_t v = 1 << 29;
        std::vector<std::int32_t> input(2 * 2000, v);
        std::vector<std::int32_t> out;
        r.process(std::span(input).first(2 * 7), out);
        EXPECT_EQ(out.size(), 7 * L * 2);  // every input frame yields exactly L frames
        r.process(std::span(input).subspan(2 * 7), out);
        EXPECT_EQ(out.size(), 2000 * L * 2);
        // Settled: every phase of both channels sits at v.
        for (std::size_t i = out.size() - 2 * L * 8; i < out.size(); ++i) EXPECT_NEAR(out[i], v, 64) << i;
    }
}

TEST(Resampler, ClipsOvershootAndCountsIt) {
    // A full-scale square wave overshoots after band-limiting (Gibbs).
    for (auto filter : {ResampleFilter::LinearPhase, ResampleFilter::MinimumPhase}) {
        SCOPED_TRACE(int(filter));
        auto r = make(44100, 88200, 1, filter);
        std::vector<std::int32_t> square(44100);
        for (std::size_t i = 0; i < square.size(); ++i) {
            square[i] = (i / 50) % 2 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
        }
        auto out = run_all(r, square, 4096);
        EXPECT_GT(r.clipped(), 0u);
        EXPECT_NE(std::find(out.begin(), out.end(), std::numeric_limits<std::int32_t>::max()), out.end());
        EXPECT_NE(std::find(out.begin(), out.end(), std::numeric_limits<std::int32_t>::min()), out.end());
        const auto before = r.clipped();
        r.reset();
        EXPECT_EQ(r.clipped(), before);
        EXPECT_EQ(r.output_frames(), 0u);
    }
}

TEST(Resampler, ResetRepeatsTheFirstStretchExactly) {
    auto r = make(44100, 48000, 2, ResampleFilter::LinearPhase);
    auto input = sine(440, 44100, 0.5, 3000, 2);
    auto first = run_all(r, input, 300);
    r.reset();
    auto again = run_all(r, input, 1000);
    EXPECT_EQ(first, again);
}

TEST(FallbackRates, OrdersRunsByFamily) {
    struct Case {
        std::uint32_t wanted;
        std::vector<std::uint32_t> device;
        std::vector<std::uint32_t> order;
    } cases[] = {
        {44100, {32000, 48000, 88200, 96000}, {48000, 88200, 96000, 32000}},
        {44100, {44100, 48000}, {48000}},
        {48000, {44100, 48000, 96000, 88200, 88200}, {96000, 88200, 44100}},
        {96000, {88200, 0, 192000, 176400, 44100, 48000}, {192000, 176400, 88200, 48000, 44100}},
        {44100, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(engine::fallback_rates(c.wanted, c.device), c.order);
    }
}

namespace {

// The prototype low-pass of the minimum-phase design, straight from its definition.
std::vector<double> minimum_phase_prototype(std::uint64_t L) {
    const std::size_t n = 256 * L;
    std::vector<double> h(n);
    const double k0 = static_cast<double>(n - 1) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = (static_cast<double>(i) - k0) / static_cast<double>(L) * 0.9686926707991865;
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        h[i] = sinc * (0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a));
    }
    return h;
}

// |H| of taps at `freq` for taps running at `rate`.
double magnitude(const std::vector<double>& h, double freq, double rate) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double w = 2 * std::numbers::pi * freq / rate * static_cast<double>(i);
        re += h[i] * std::cos(w);
        im -= h[i] * std::sin(w);
    }
    return std::hypot(re, im);
}

}  // namespace

// The minimum-phase filter, read back as the response to an impulse: the prototype's magnitude
// response at unity DC gain per phase, with its energy at the front instead of the middle.
TEST(Resampler, MinimumPhaseResponseKeepsThePrototypeMagnitudeWithItsEnergyUpFront) {
    constexpr std::uint64_t L = 2;
    constexpr double from = 44100;
    constexpr double to = from * L;
    auto r = make(44100, 88200, 1, ResampleFilter::MinimumPhase);
    const double v = 1 << 30;
    std::vector<std::int32_t> impulse(300, 0);
    impulse[0] = static_cast<std::int32_t>(v);
    std::vector<std::int32_t> out;
    r.process(impulse, out);
    ASSERT_GE(out.size(), 256 * L);
    std::vector<double> h(256 * L);
    for (std::size_t k = 0; k < h.size(); ++k) h[k] = out[k] / v;

    std::vector<double> proto = minimum_phase_prototype(L);
    double sum = 0;
    for (double t : proto) sum += t;
    for (double& t : proto) t *= static_cast<double>(L) / sum;
    double min_sum = 0;
    for (double t : h) min_sum += t;
    EXPECT_NEAR(min_sum, static_cast<double>(L), 1e-6);

    // Pass band to within a thousandth of a dB; stop band as deep as the prototype's, well down.
    for (double f : {100.0, 1000.0, 10000.0, 18000.0, 20000.0}) {
        SCOPED_TRACE(f);
        EXPECT_NEAR(20 * std::log10(magnitude(h, f, to)), 20 * std::log10(magnitude(proto, f, to)), 1e-3);
    }
    for (double f : {24100.0, 30000.0, 40000.0}) {
        SCOPED_TRACE(f);
        const double got = 20 * std::log10(magnitude(h, f, to) / L);
        EXPECT_LT(got, -90);
        EXPECT_NEAR(got, 20 * std::log10(magnitude(proto, f, to) / L), 6);
    }

    // Minimum phase: of all filters with this magnitude, its energy arrives first. The linear-phase
    // prototype peaks in its middle; this one within its first few taps.
    const auto peak = std::max_element(h.begin(), h.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_LT(peak - h.begin(), 16);
    double energy = 0, proto_energy = 0, total = 0, proto_total = 0;
    for (std::size_t k = 0; k < h.size(); ++k) total += h[k] * h[k], proto_total += proto[k] * proto[k];
    EXPECT_NEAR(total, proto_total, proto_total * 1e-3);
    for (std::size_t k = 0; k < h.size(); ++k) {
        energy += h[k] * h[k];
        proto_energy += proto[k] * proto[k];
        ASSERT_GE(energy / total, proto_energy / proto_total - 1e-6) << k;
    }
}

// The short linear-phase filter: less latency, and still far below hearing in and out of band.
TEST(Resampler, LinearPhaseShortQuality) {
    struct Case {
        std::uint32_t from, to;
        double tone, kept;
    } cases[] = {{44100, 48000, 1000, 1000}, {48000, 44100, 1000, 1000}, {96000, 44100, 30000, 0}, {44100, 48000, 21000, 21000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " tone " << c.tone);
        auto r = make(c.from, c.to, 1, ResampleFilter::LinearPhaseShort);
        EXPECT_EQ(r.filter(), ResampleFilter::LinearPhaseShort);
        auto out = run_all(r, sine(c.tone, c.from, 0.9, c.from, 1), 1000);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(std::ceil(double(c.from) * c.to / c.from)));
        // Measured: -157 and -160 dB of error on 1 kHz, the 30 kHz tone gone, 21 kHz's image at -190 dB.
        EXPECT_LT(unwanted_db(out, c.kept, c.to), c.kept == 0 ? -120 : -140);
    }
    // Its delay is shorter than the long filter's.
    EXPECT_LT(make(44100, 48000, 1, ResampleFilter::LinearPhaseShort).delay(),
              make(44100, 48000, 1, ResampleFilter::LinearPhase).delay());
}

// Every vector kernel this processor runs gives the reference path's samples and clip count in
// each direction the player uses, exactly, for mono, stereo and more channels (the stereo kernels
// interleave on their own), on a signal that clips in places. The split inverse transform sums in
// another order, but its differences lie millions of times below one output step. Every channel
// comes out as it would alone, also when fed in pieces of an odd number of frames (the stereo
// split takes two frames a step and the odd one on its own).
TEST(Resampler, VectorKernelsMatchTheReferencePath) {
    const std::pair<std::uint32_t, std::uint32_t> directions[] = {
        {44100, 88200}, {44100, 176400}, {44100, 352800}, {48000, 384000}, {44100, 48000}, {44100, 192000},
        {48000, 44100}, {96000, 88200},  {88200, 44100},  {192000, 44100}, {384000, 48000},
    };
    for (const auto& [from, to] : directions) {
        for (const std::uint64_t ch : {1u, 2u, 3u}) {
            // A loud tone of its own in each channel, with a full-scale square burst: band-limiting
            // it overshoots.
            const std::size_t frames = from / 5;
            std::vector<std::int32_t> input(frames * ch);
            for (std::size_t c = 0; c < ch; ++c) {
                const auto tone = sine(997 + 300.0 * static_cast<double>(c), from, 0.7, frames, 1);
                for (std::size_t n = 0; n < frames; ++n) {
                    const bool burst = n >= frames / 3 && n < frames / 2;
                    input[n * ch + c] = !burst ? tone[n]
                                        : (n / (40 + c)) % 2 ? std::numeric_limits<std::int32_t>::min()
                                                             : std::numeric_limits<std::int32_t>::max();
                }
            }
            auto reference = make(from, to, ch, ResampleFilter::LinearPhase, engine::ResampleKernel::Reference);
            auto expected = run_all(reference, input, 1229);
            // Each channel is its own: the same as that channel alone (which pins the order in
            // which the frames are split and put back together).
            for (std::size_t c = 0; c < ch && ch > 1; ++c) {
                std::vector<std::int32_t> alone(frames), alone_expected;
                for (std::size_t n = 0; n < frames; ++n) alone[n] = input[n * ch + c];
                auto mono = make(from, to, 1, ResampleFilter::LinearPhase, engine::ResampleKernel::Reference);
                const auto alone_out = run_all(mono, alone, 4096);
                for (std::size_t n = 0; n < expected.size() / ch; ++n) alone_expected.push_back(expected[n * ch + c]);
                EXPECT_EQ(alone_out, alone_expected) << from << " -> " << to << ", channel " << c << " of " << ch;
            }
            for (const auto kernel : engine::resample_kernels_here()) {
                SCOPED_TRACE(testing::Message() << from << " -> " << to << ", " << ch << " ch, kernel "
                                                << static_cast<int>(kernel));
                auto r = make(from, to, ch, ResampleFilter::LinearPhase, kernel);
                const auto got = run_all(r, input, 1000);
                ASSERT_EQ(got.size(), expected.size());
                EXPECT_EQ(got, expected);
                EXPECT_EQ(r.clipped(), reference.clipped());
            }
        }
    }
}
