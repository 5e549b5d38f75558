/*
 * Checks the arithmetic of the effects chain against values worked out by formula. DspSettings go
 * through DspChain::build with a sample rate and channel count, process_block turns interleaved
 * 32-bit words into doubles where 1.0 is full scale, and Quantiser turns doubles back into words
 * on an output grid. Filter responses are measured by feeding a sine and fitting its amplitude at
 * the output; gains and balance are read from constant input. A chain keeps filter state between
 * blocks, so the sine tests build a new chain per case and fit only the later half of the signal.
 */
#include "engine/dsp/chain.h"

#include "tests/common/sine_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

using namespace engine;

namespace {

// Scale between 32-bit words and doubles: 2^31, so the word 1 << 30 is 0.5 and the most negative
// word is exactly -1.0. The largest word is one step short of 1.0.
constexpr double kFull = 2147483648.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

double db(double gain) { return 20 * std::log10(gain); }

// Gain in dB of channel 0 of the chain for a sine at `freq`, from a least-squares fit over the
// second half of two seconds of signal.
double measured_gain_db(DspChain& chain, double freq, double rate) {
    const std::size_t ch = chain.channels;
    // The fit uses the second of the two seconds; the first lets the filter's start-up transient
    // die away, which would otherwise bend the fitted amplitude.
    const std::size_t frames = static_cast<std::size_t>(2 * rate);
    const double amp = 0.01;  // room for +30 dB
    std::vector<std::int32_t> in(frames * ch);
    for (std::size_t n = 0; n < frames; ++n) {
        const double v = amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(n) / rate);
        for (std::size_t c = 0; c < ch; ++c) in[n * ch + c] = static_cast<std::int32_t>(std::lround(v * kFull));
    }
    std::vector<double> work;
    // The length counts words over all channels, not frames. The last argument is the
    // normalisation factor, left at unity.
    chain.process_block(in.data(), in.size(), work, 1.0);
    // Back to 32-bit words for the fit.
    std::vector<std::int32_t> out(work.size());
    // No clamp is needed here: the largest gain tested, +30 dB, takes 0.01 to about 0.316 of full
    // scale.
    for (std::size_t i = 0; i < work.size(); ++i) out[i] = static_cast<std::int32_t>(std::lround(work[i] * kFull));
    return db(test::fit_sine(out, ch, 0, freq, rate, frames / 2, frames).amplitude / amp);
}

DspSettings eq_with(EqBand band) {
    DspSettings s;
    s.eq_enabled = true;
    s.bands = {band};
    return s;
}

}  // namespace

// A peaking band must reach its gain at f0 and leave distant frequencies alone. A shelf must give
// its whole gain at one end, half of it at the corner and nothing at the other end: the low shelf
// of 8 dB at 200 Hz reads 4 dB at 200 Hz, 8 dB at 20 Hz and 0 dB at 5000 Hz.
TEST(Equaliser, EachBandKindMeasuredBySineFit) {
    struct Case {
        std::uint8_t kind;
        float f0, gain, q;
        double probe;     // frequency measured
        double expected;  // dB
        double tolerance;
    } cases[] = {
        {kPeaking, 1000, 6, 1.41f, 1000, 6, 0.01},
        {kPeaking, 1000, -9.5f, 0.7f, 1000, -9.5, 0.01},
        {kPeaking, 3000, 12, 4, 3000, 12, 0.01},
        {kPeaking, 1000, 6, 1.41f, 20, 0, 0.01},
        {kPeaking, 1000, 6, 1.41f, 16000, 0, 0.05},
        {kLowShelf, 200, 8, 0.707f, 200, 4, 0.01},  // the corner sits half-way in dB
        {kLowShelf, 200, 8, 0.707f, 20, 8, 0.05},
        {kLowShelf, 200, 8, 0.707f, 5000, 0, 0.02},
        {kHighShelf, 5000, -6, 0.707f, 5000, -3, 0.01},
        {kHighShelf, 5000, -6, 0.707f, 20000, -6, 0.1},
        {kHighShelf, 5000, -6, 0.707f, 100, 0, 0.01},
        {7, 5000, -6, 0.707f, 5000, -3, 0.01},  // any other kind is a high shelf
        {kPeaking, 1000, 40, 1, 1000, 30, 0.01},  // clamped to +30 dB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " f0 " << c.f0 << " probe " << c.probe);
        auto chain = DspChain::build(eq_with({c.f0, c.gain, c.q, c.kind}), 48000, 2);
        // One band gives one biquad, though the chain has two channels. Stop here if the band was
        // left out, since the fit would then measure a flat path.
        ASSERT_EQ(chain.biquads.size(), 1u);
        EXPECT_NEAR(measured_gain_db(chain, c.probe, 48000), c.expected, c.tolerance);
    }
}

// design_biquad gives an empty result for a band with 0 dB gain, a frequency of zero, a frequency
// of 0.49 x rate (23520 Hz here) or more, a NaN frequency, or a gain that is NaN or infinite.
TEST(Equaliser, BandsThatCannotFilterAreLeftOut) {
    const double rate = 48000;
    for (EqBand band : {EqBand{1000, 0, 1, 0}, EqBand{0, 6, 1, 0}, EqBand{0.49f * 48000, 6, 1, 0},
                        EqBand{30000, 6, 1, 0}, EqBand{kNaN, 6, 1, 0}, EqBand{1000, kNaN, 1, 0},
                        EqBand{1000, std::numeric_limits<float>::infinity(), 1, 0}}) {
        SCOPED_TRACE(testing::Message() << band.freq << " Hz " << band.gain_db << " dB");
        EXPECT_FALSE(design_biquad(band, rate));
    }
    // Coefficients are compared exactly: two q values limited to the same number go through the
    // same arithmetic and must agree bit for bit.
    auto same = [](const Biquad& a, const Biquad& b) {
        return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
    };
    // q below the range is designed at its floor of 0.1, above at 30; a NaN q at its default 1.41.
    EXPECT_TRUE(same(*design_biquad({1000, 6, 0.05f, 0}, rate), *design_biquad({1000, 6, 0.01f, 0}, rate)));
    // Guards against a floor that is too high: 0.15 lies inside the range, so it must give a
    // different filter from 0.05, which is raised to 0.1.
    EXPECT_FALSE(same(*design_biquad({1000, 6, 0.05f, 0}, rate), *design_biquad({1000, 6, 0.15f, 0}, rate)));
    EXPECT_TRUE(same(*design_biquad({1000, 6, 99, 0}, rate), *design_biquad({1000, 6, 30, 0}, rate)));
    EXPECT_TRUE(same(*design_biquad({1000, 6, kNaN, 0}, rate), *design_biquad({1000, 6, 1.41f, 0}, rate)));
    // Infinities have their place on the scale: the ends of the range.
    EXPECT_TRUE(same(*design_biquad({1000, 6, kInf, 0}, rate), *design_biquad({1000, 6, 30, 0}, rate)));
    EXPECT_TRUE(same(*design_biquad({1000, 6, -kInf, 0}, rate), *design_biquad({1000, 6, 0.05f, 0}, rate)));
    // The equaliser switch decides: bands without it build no filters.
    DspSettings off = eq_with({1000, 6, 1, 0});
    off.eq_enabled = false;
    EXPECT_TRUE(DspChain::build(off, rate, 2).biquads.empty());
}

// Volume and headroom fold into one linear gain, while the preamp is a separate factor that counts
// only with the equaliser on. The table pins the ranges: volume mutes at -120 and stops at 0 dB,
// headroom lies in -24..0 dB and preamp in -60..+20 dB. Adding dB is multiplying factors, so -6
// and -3 give 10^(-9/20), about 0.355.
TEST(GainStaging, VolumeHeadroomAndPreamp) {
    struct Case {
        const char* name;
        DspSettings settings;
        double preamp, gain;
    };
    // A row starts from default settings and alters only what it names, so it also shows that the
    // other stages stay at unity.
    auto with = [](auto change) {
        DspSettings s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"mute", with([](auto& s) { s.volume_db = -120; }), 1, 0},
        {"-119.9", with([](auto& s) { s.volume_db = -119.9f; }), 1, std::pow(10, -119.9f / 20.0)},
        {"+6 is unity", with([](auto& s) { s.volume_db = 6; }), 1, 1},
        {"-6", with([](auto& s) { s.volume_db = -6; }), 1, std::pow(10, -6 / 20.0)},
        {"headroom -30 is -24", with([](auto& s) { s.headroom_db = -30; }), 1, std::pow(10, -24 / 20.0)},
        {"volume x headroom", with([](auto& s) { s.volume_db = -6, s.headroom_db = -3; }), 1, std::pow(10, -9 / 20.0)},
        {"headroom +3 is none", with([](auto& s) { s.headroom_db = 3; }), 1, 1},
        {"preamp +25 with eq", with([](auto& s) { s.eq_enabled = true, s.preamp_db = 25; }), 10, 1},
        {"preamp -70 with eq", with([](auto& s) { s.eq_enabled = true, s.preamp_db = -70; }), 0.001, 1},
        {"preamp without eq", with([](auto& s) { s.preamp_db = 25; }), 1, 1},
        {"NaN volume", with([](auto& s) { s.volume_db = kNaN; }), 1, 1},
        {"NaN headroom", with([](auto& s) { s.headroom_db = kNaN; }), 1, 1},
        {"NaN preamp", with([](auto& s) { s.eq_enabled = true, s.preamp_db = kNaN; }), 1, 1},
        // NaN has no level and takes the default; infinities are clamped like any other level.
        {"-inf volume mutes", with([](auto& s) { s.volume_db = -kInf; }), 1, 0},
        {"+inf volume is unity", with([](auto& s) { s.volume_db = kInf; }), 1, 1},
        {"-inf headroom is -24", with([](auto& s) { s.headroom_db = -kInf; }), 1, std::pow(10, -24 / 20.0)},
        {"-inf preamp is -60", with([](auto& s) { s.eq_enabled = true, s.preamp_db = -kInf; }), 0.001, 1},
        {"+inf preamp is +20", with([](auto& s) { s.eq_enabled = true, s.preamp_db = kInf; }), 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chain = DspChain::build(c.settings, 48000, 2);
        // The tolerance is relative. In the muted rows the expected gain is 0, so the tolerance is
        // 0 too and the chain's gain must be exactly zero.
        EXPECT_NEAR(chain.preamp, c.preamp, c.preamp * 1e-12);
        EXPECT_NEAR(chain.gain, c.gain, c.gain * 1e-12);
        // What the status says of the volume is what is heard.
        const bool muted = c.settings.volume_db <= -120;
        // A NaN volume compares false above, which agrees with its gain of 1; minus infinity
        // compares true and agrees with a gain of 0.
        EXPECT_EQ(muted, chain.gain == 0);
    }
    // Normalisation multiplies in only when switched on.
    DspSettings s;
    s.volume_db = -6;
    std::vector<double> work;
    const std::int32_t in[2] = {1 << 30, -(1 << 30)};
    // The factor 0.5 passed to this chain must do nothing while the switch is off: half of full
    // scale at -6 dB gives about 0.2506.
    auto chain = DspChain::build(s, 48000, 2);
    chain.process_block(in, 2, work, 0.5);
    EXPECT_DOUBLE_EQ(work[0], 0.5 * std::pow(10, -6 / 20.0));
    s.normalize = true;
    // The same input and factor through a chain built with the switch on: the result halves to
    // about 0.1253 on the left, with its negative on the right.
    chain = DspChain::build(s, 48000, 2);
    chain.process_block(in, 2, work, 0.5);
    EXPECT_DOUBLE_EQ(work[0], 0.25 * std::pow(10, -6 / 20.0));
    EXPECT_DOUBLE_EQ(work[1], -0.25 * std::pow(10, -6 / 20.0));
}

// A sine on the left only: what reaches the right is the leak, mix x the one-pole low-pass's
// response at that frequency, so the lows cross and the highs stay where they are.
TEST(Crossfeed, LeakFollowsTheLowPassResponseAndTheLevel) {
    const double rate = 48000;
    const double cutoff = 700;
    struct Case {
        float level;
        // Levels above 30 dB are held at 30, so the rows with 40 and with infinity expect the leak
        // of 30 dB.
        double mix_level;  // the level in force, dB
        double freq;
    } cases[] = {
        {6, 6, 100}, {6, 6, 10000}, {9.5f, 9.5, 100}, {9.5f, 9.5, 10000}, {40, 30, 100}, {kInf, 30, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " dB at " << c.freq << " Hz");
        DspSettings s;
        s.crossfeed = Crossfeed{static_cast<float>(cutoff), c.level};
        auto chain = DspChain::build(s, rate, 2);
        ASSERT_TRUE(chain.crossfeed_on);

        const std::size_t frames = static_cast<std::size_t>(rate);
        const double amp = 0.5;
        std::vector<std::int32_t> in(2 * frames);
        for (std::size_t n = 0; n < frames; ++n) {
            const double v = amp * std::sin(2 * std::numbers::pi * c.freq * static_cast<double>(n) / rate);
            // The right-hand words keep the zeros the vector was created with, so whatever is
            // found there after processing has crossed over.
            in[2 * n] = static_cast<std::int32_t>(std::lround(v * kFull));
        }
        std::vector<double> work;
        chain.process_block(in.data(), in.size(), work, 1);
        std::vector<std::int32_t> out(work.size());
        for (std::size_t i = 0; i < work.size(); ++i) out[i] = static_cast<std::int32_t>(std::lround(work[i] * kFull));

        // The filter's own response at the probe: H = (1 - p) / (1 - p e^-jw).
        const double p = std::exp(-2 * std::numbers::pi * cutoff / rate);
        const std::complex<double> h =
            (1 - p) / (1.0 - p * std::polar(1.0, -2 * std::numbers::pi * c.freq / rate));
        // The level is the ratio of crossed to direct signal at low frequencies: mix / (1 - mix) =
        // t. At 6 dB, t is about 0.501 and mix about 0.334.
        const double t = std::pow(10, -c.mix_level / 20);
        const double mix = t / (1 + t);
        const double leak = test::fit_sine(out, 2, 1, c.freq, rate, frames / 2, frames).amplitude / amp;
        const double kept = test::fit_sine(out, 2, 0, c.freq, rate, frames / 2, frames).amplitude / amp;
        EXPECT_NEAR(leak, mix * std::abs(h), 1e-4);
        // The left gives up what it sends across and gets nothing back from the silent right. The
        // subtraction is complex because the low-pass shifts the phase; subtracting magnitudes
        // would give the wrong amplitude.
        EXPECT_NEAR(kept, std::abs(1.0 - mix * h), 1e-4);
    }
    struct Off {
        const char* name;
        std::size_t channels;
        Crossfeed crossfeed;
    } offs[] = {{"mono", 1, {700, 6}},
                {"six channels", 6, {700, 6}},
                {"cutoff at 0.45 x rate", 2, {21600, 6}},
                {"zero cutoff", 2, {0, 6}},
                {"NaN level", 2, {700, kNaN}}};
    // Crossfeed needs two channels, a non-zero cutoff below 0.45 x rate and a level that is a
    // number. At 48 kHz, 21600 Hz is that limit itself and is already out.
    for (const auto& o : offs) {
        SCOPED_TRACE(o.name);
        DspSettings s;
        s.crossfeed = o.crossfeed;
        EXPECT_FALSE(DspChain::build(s, 48000, o.channels).crossfeed_on);
    }
}

// A positive balance lowers the left and a negative one the right; the other side stays at unity
// rather than being raised. The cut stops at 40 dB, a factor of 0.01, so 60 and the infinities end
// there. With one channel or a NaN the stage is off.
TEST(Balance, AttenuatesOneSide) {
    struct Case {
        float balance;
        std::size_t channels;
        bool on;
        double left, right;
    } cases[] = {
        {3, 2, true, std::pow(10, -3 / 20.0), 1},
        {-3, 2, true, 1, std::pow(10, -3 / 20.0)},
        {60, 2, true, std::pow(10, -40 / 20.0), 1},
        {kInf, 2, true, std::pow(10, -40 / 20.0), 1},
        {-kInf, 2, true, 1, std::pow(10, -40 / 20.0)},
        {3, 1, false, 1, 1},
        {kNaN, 2, false, 1, 1},
        {-6, 6, true, 1, std::pow(10, -6 / 20.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.balance << " dB, " << c.channels << " ch");
        DspSettings s;
        s.balance_db = c.balance;
        auto chain = DspChain::build(s, 48000, c.channels);
        EXPECT_EQ(chain.balance_on, c.on);
        // Four frames of 0.5 on all channels, so an output word divided by 0.5 is that channel's
        // gain.
        std::vector<std::int32_t> in(c.channels * 4, 1 << 30);
        std::vector<double> work;
        chain.process_block(in.data(), in.size(), work, 1);
        EXPECT_DOUBLE_EQ(work[0], 0.5 * c.left);
        if (c.channels > 1) {
            EXPECT_DOUBLE_EQ(work[1], 0.5 * c.right);
        }
        for (std::size_t i = 2; i < c.channels; ++i) EXPECT_DOUBLE_EQ(work[i], 0.5);  // further channels untouched
    }
}

// An impulse starts the filter, a long silence lets it run down, and the state must end at exactly
// zero. Without a flush, the tail of a recursive filter can linger in denormal numbers, which many
// processors compute slowly.
TEST(Equaliser, FilterStatesFlushDenormalsAndReset) {
    auto chain = DspChain::build(eq_with({1000, 6, 1, kPeaking}), 48000, 2);
    std::vector<std::int32_t> in(2 * 4800, 0);
    in[0] = 1 << 30;
    std::vector<double> work;
    // Two words are one stereo frame, so only the impulse is processed and its trace is still in
    // the state.
    chain.process_block(in.data(), 2, work, 1);
    EXPECT_NE(chain.biquad_states[0][0], 0);
    std::fill(in.begin(), in.end(), 0);
    // 200 blocks of 4800 frames make 960000 frames, or 20 seconds at 48 kHz.
    for (int i = 0; i < 200; ++i) chain.process_block(in.data(), in.size(), work, 1);
    EXPECT_EQ(chain.biquad_states[0][0], 0);  // decayed below 1e-30 and flushed, never denormal
    in[0] = 1 << 30;
    // A second impulse makes the state non-zero again; otherwise reset would have nothing to
    // clear.
    chain.process_block(in.data(), 2, work, 1);
    chain.reset();
    EXPECT_EQ(chain.biquad_states[0][0], 0);
    EXPECT_EQ(chain.biquad_states[0][1], 0);
}

// step is the distance between output levels in 32-bit words, and quantise returns how many
// samples had to be limited. The range is lopsided: with a step of 65536 the levels run from
// -32768 to 32767, so -1.0 fits, while +1.0 asks for 32768 and is held at 32767 x 65536 =
// 2147418112. A value of 0.99996 is level 32766.69 and rounds up to the top level without a clip.
// NaN comes out as 0 and counts as a clip.
TEST(Quantiser, StepsRoundingAndClipping) {
    struct Case {
        double step;
        double value;
        std::int32_t expected;
        bool clipped;
    } cases[] = {
        {65536, 1.0, 2147418112, true},  // full scale positive on 16 bits
        {65536, 0.99996, 2147418112, false},  // rounds to the top of the range, not a clip
        {65536, -1.0, -2147483647 - 1, false},
        {256, 1.0, 2147483392, true},
        {1, 1.0, 2147483647, true},
        {1, 0.5 + 0.5 / kFull, 1073741825, false},  // a half rounds away from zero
        {1, -(0.5 + 0.5 / kFull), -1073741825, false},
        {1, -1.5, -2147483647 - 1, true},
        {1, std::numeric_limits<double>::quiet_NaN(), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " value " << c.value);
        Quantiser q{c.step, false};
        // No case expects 7, so a word that quantise failed to write would show, even where the
        // right answer is 0.
        std::int32_t out = 7;
        EXPECT_EQ(q.quantise(&c.value, &out, 1), c.clipped ? 1u : 0u);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Quantiser, TriangularDitherOfOneStep) {
    for (double step : {65536.0, 256.0}) {
        SCOPED_TRACE(step);
        Quantiser q{step, true};
        // With this many samples the random spread of the averages below is about 0.001 or less,
        // well inside their limits.
        const std::size_t n = 200000;
        // A constant a quarter step above a grid point.
        std::vector<double> in(n, (1000 * step + step / 4) / kFull);
        std::vector<std::int32_t> out(n);
        EXPECT_EQ(q.quantise(in.data(), out.data(), n), 0u);
        double sum = 0, sq = 0;
        std::size_t below = 0, at = 0, above = 0;
        for (auto v : out) {
            const double e = v / step - 1000.25;
            sum += e;
            sq += e * e;
            const auto level = std::lround(v / step);
            ASSERT_EQ(v, level * static_cast<std::int32_t>(step));  // always on the output grid
            below += level == 999, at += level == 1000, above += level == 1001;
        }
        EXPECT_EQ(below + at + above, n);  // never more than one step away
        // With d triangular on (-1, 1) step: level 999 needs d < -0.75, level 1001 needs d > 0.25.
        // The mean error is 0 (no bias) and its power a quarter of a step squared.
        EXPECT_NEAR(sum / n, 0, 0.01);
        EXPECT_NEAR(sq / n, 0.25, 0.01);
        // Areas of the triangle's tails: 0.25^2 / 2 = 0.03125 below and 0.75^2 / 2 = 0.28125
        // above. Their difference, 0.25, is the quarter step of the input, which is how dither
        // keeps the mean.
        EXPECT_NEAR(static_cast<double>(below) / n, 0.25 * 0.25 / 2, 0.005);
        EXPECT_NEAR(static_cast<double>(above) / n, 0.75 * 0.75 / 2, 0.005);
    }
}

TEST(Equaliser, StereoPathMatchesChannelByChannel) {
    // The stereo path runs both channels side by side through a pipeline of filter groups; it
    // must give exactly what each channel gives alone, at every block length and filter count.
    for (std::size_t nb : {1u, 3u, 4u, 5u, 10u}) {
        DspSettings s;
        s.eq_enabled = true;
        // Neighbouring bands differ in frequency, sign of gain, q and kind, so a filter run with
        // another's coefficients or state would change the result.
        for (std::size_t b = 0; b < nb; ++b) {
            s.bands.push_back({100.0f * static_cast<float>(b + 1), b % 2 ? 4.0f : -3.0f, 0.7f + 0.3f * static_cast<float>(b),
                               static_cast<std::uint8_t>(b % 3)});
        }
        auto stereo = DspChain::build(s, 44100, 2);
        auto left = DspChain::build(s, 44100, 1);
        auto right = DspChain::build(s, 44100, 1);
        std::uint32_t seed = 7;
        // The three chains live through all the block lengths, so filter state carries over from
        // block to block. The shortest blocks have fewer frames than the longer rows have filters,
        // so a pipeline must fill and drain within them.
        for (std::size_t frames : {1u, 2u, 3u, 509u, 4u, 1u}) {
            SCOPED_TRACE(testing::Message() << nb << " filters, " << frames << " frames");
            std::vector<std::int32_t> in(2 * frames), l(frames), r(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                // The generator relies on unsigned overflow wrapping round. Dividing by 4 keeps
                // the samples within a quarter of full scale.
                seed = seed * 1664525u + 1013904223u;
                l[f] = in[2 * f] = static_cast<std::int32_t>(seed) / 4;
                seed = seed * 1664525u + 1013904223u;
                r[f] = in[2 * f + 1] = static_cast<std::int32_t>(seed) / 4;
            }
            std::vector<double> ws, wl, wr;
            stereo.process_block(in.data(), in.size(), ws, 1);
            left.process_block(l.data(), l.size(), wl, 1);
            right.process_block(r.data(), r.size(), wr, 1);
            for (std::size_t f = 0; f < frames; ++f) {
                // Equality on doubles is exact, so a different order of operations in one path,
                // enough to change the last bit, fails here.
                ASSERT_EQ(ws[2 * f], wl[f]) << f;
                ASSERT_EQ(ws[2 * f + 1], wr[f]) << f;
            }
        }
    }
}
