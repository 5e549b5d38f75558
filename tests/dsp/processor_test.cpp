/*
 * Drives DspProcessor as a render loop would, with blocks of interleaved words edited in place and
 * a stream position counted in frames. DspShared carries settings in and status out: process picks
 * up a change and, except at the first build, cross-fades to the new chain over 30 ms. Gain events
 * travel separately, through the sender that create returns beside the processor, and apply from
 * the frame they name. With default settings the samples pass through untouched. Exact checks on
 * processed samples use Int32 output, which adds no dither.
 */
#include "engine/dsp/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace engine;
using engine::output::SampleFormat;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The seed is fixed so that runs repeat: the same seed and count give the same words, spread over
// the whole 32-bit range.
std::vector<std::int32_t> noise(std::size_t count, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::vector<std::int32_t> out(count);
    for (auto& v : out) v = static_cast<std::int32_t>(gen());
    return out;
}

DspSettings volume(float db) {
    DspSettings s;
    s.volume_db = db;
    return s;
}

// A convolver whose "filter" doubles every sample once prepared for a rate.
class DoublingConvolver : public Convolver {
public:
    std::uint64_t identity() const override { return 42; }
    // Records the rate and sets ready, which is what makes filter_for_rate return a handle. A test
    // can also set ready by hand to model a filter that comes late.
    std::shared_ptr<const RateFilter> prepare(std::uint32_t rate) override {
        prepared.push_back(rate);
        ready = true;
        return nullptr;
    }
    // The handle uses the aliasing constructor with an empty owner: it is non-null but owns
    // nothing, so dropping it does not delete this object. It points at no real RateFilter and
    // must not be dereferenced.
    std::shared_ptr<const RateFilter> filter_for_rate(std::uint32_t) const override {
        // Any non-null handle will do: the chain only passes it back to new_state.
        return ready ? std::shared_ptr<const RateFilter>(std::shared_ptr<int>(), reinterpret_cast<const RateFilter*>(this))
                     : nullptr;
    }
    std::string status_line() const override { return "컨볼루션: 시험"; }
    // The state works in place and remembers nothing, so its reset has nothing to clear.
    std::unique_ptr<ConvolutionState> new_state(std::shared_ptr<const RateFilter>, std::size_t) const override {
        struct Doubling : ConvolutionState {
            void process(double* samples, std::size_t count) override {
                for (std::size_t i = 0; i < count; ++i) samples[i] *= 2;
            }
            void reset() override {}
        };
        return std::make_unique<Doubling>();
    }
    std::vector<std::uint32_t> prepared;
    bool ready = false;
};

}  // namespace

TEST(DspProcessor, DefaultSettingsPassThroughBitExact) {
    auto shared = DspShared::create();
    for (auto format : {SampleFormat::Int16, SampleFormat::Int24In32, SampleFormat::Int32, SampleFormat::Float32}) {
        auto [events, dsp] = DspProcessor::create(shared, 48000, 2, format);
        events.push({0, -6});  // normalisation is off: the gain changes nothing
        std::uint64_t position = 0;
        // Lengths are in words, so in stereo the position moves on by half of that. They run from
        // a single frame to 12288 frames.
        for (std::size_t len : {2u, 1024u, 509u * 2, 8192u * 3}) {
            auto block = noise(len, static_cast<std::uint32_t>(len));
            auto copy = block;
            dsp->process(block.data(), block.size(), position);
            EXPECT_EQ(block, copy);
            position += len / 2;
        }
        EXPECT_FALSE(dsp->has_chain());
    }
    // Four processors were created for the same rate, and it is listed once.
    EXPECT_EQ(shared->rates(), std::vector<std::uint32_t>{48000});
}

// The step follows from the bits the output keeps of a 32-bit word: 16 bits give 2^16 = 65536, and
// both 24-bit layouts give 2^8 = 256. Int32 and Float32 use a step of 1 and no dither. The fade
// length is 44100 x 30 / 1000 = 1323 frames.
TEST(DspProcessor, StepAndDitherFollowTheOutputFormat) {
    struct Case {
        SampleFormat format;
        double step;
        bool dither;
    } cases[] = {
        {SampleFormat::Int16, 65536, true},     {SampleFormat::Int24Packed, 256, true},
        {SampleFormat::Int24In32, 256, true},   {SampleFormat::Int32, 1, false},
        {SampleFormat::Float32, 1, false},
    };
    auto shared = DspShared::create();
    for (const auto& c : cases) {
        auto [events, dsp] = DspProcessor::create(shared, 44100, 2, c.format);
        EXPECT_EQ(dsp->step(), c.step);
        EXPECT_EQ(dsp->dither(), c.dither);
        EXPECT_FALSE(dsp->always_quantize());
        EXPECT_EQ(dsp->fade_len(), 1323u);
    }
    // Requantising without processing: every sample lands on the 16-bit grid, dithered.
    auto [events, dsp] = DspProcessor::create(shared, 44100, 2, SampleFormat::Int16);
    // No effect is on here, so without this switch the block would pass through unchanged.
    dsp->set_always_quantize(true);
    auto block = noise(4096);
    auto copy = block;
    dsp->process(block.data(), block.size(), 0);
    for (std::size_t i = 0; i < block.size(); ++i) {
        ASSERT_EQ(block[i] % 65536, 0);
        // Dither moves a sample by less than one step and rounding by at most half a step more, so
        // two steps is a loose bound. The difference is taken in double, where it cannot overflow.
        ASSERT_LE(std::abs(static_cast<double>(block[i]) - copy[i]), 2 * 65536.0);
    }
    EXPECT_EQ(shared->clipped(), 0u);  // no processing active: clips are not counted
}

TEST(DspProcessor, SettingsChangeCrossFadesOver30ms) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const std::uint64_t fade = rate * 30 / 1000;
        auto shared = DspShared::create(volume(-120));  // muted
        auto [events, dsp] = DspProcessor::create(shared, rate, 2, SampleFormat::Int32);
        const std::int32_t v = 1 << 30;
        std::vector<std::int32_t> block(2 * 4000, v);
        dsp->process(block.data(), block.size(), 0);  // first build: no fade
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block.back(), 0);

        shared->set_settings({});  // back to no processing: fade from the muted chain
        std::fill(block.begin(), block.end(), v);
        // Uneven pieces across the fade.
        std::size_t done = 0;
        // The pieces are 7, 1000 and 2993 frames, so the fade crosses two block boundaries and
        // ends inside the third piece. Its progress has to carry over between calls.
        for (std::size_t len : {2u * 7, 2u * 1000, 2u * 2993}) {
            dsp->process(block.data() + done, len, 4000 + done / 2);
            done += len;
        }
        EXPECT_EQ(fade, rate == 48000 ? 1440u : 1323u);
        for (std::uint64_t k = 0; k < fade; ++k) {
            // Frame k has weight (k + 1) / fade, so the first frame already moves and the last
            // reaches exactly 1. Coming from mute at 48 kHz, frame 0 is 2^30 / 1440, which rounds
            // to 745654.
            const double w = static_cast<double>(k + 1) / static_cast<double>(fade);
            ASSERT_EQ(block[2 * k], static_cast<std::int32_t>(std::round(v * w))) << k;
            ASSERT_EQ(block[2 * k + 1], block[2 * k]);
        }
        for (std::size_t i = 2 * fade; i < block.size(); ++i) ASSERT_EQ(block[i], v) << i;
        // The end of the fade also lets go of the muted chain. Default settings need none, so the
        // processor is back to passing samples through.
        EXPECT_FALSE(dsp->fading());
        EXPECT_FALSE(dsp->has_chain());
    }
}

// From one real chain to another, and a second change while that fade runs: the chain being
// faded out is dropped and the fade starts again from the then current one.
TEST(DspProcessor, FadesBetweenRealChainsAndRestartsOnASecondChange) {
    const std::uint64_t fade = 1440;  // 30 ms at 48 kHz
    auto shared = DspShared::create(volume(-6));
    auto [events, dsp] = DspProcessor::create(shared, 48000, 2, SampleFormat::Int32);
    const std::int32_t v = 1 << 30;
    const auto gain = [](double db) { return std::pow(10, db / 20.0); };
    // 400 frames are fewer than the 1440 of a fade, so one block after a change the fade is still
    // running.
    std::vector<std::int32_t> block(2 * 400, v);
    dsp->process(block.data(), block.size(), 0);
    EXPECT_NEAR(block[0], v * gain(-6), 1);

    // Expected output of a linear cross-fade between two constant gains, where first_k is the
    // number of fade frames done before this block. Both chains work on the same input, so the
    // weights w and 1 - w apply directly to their gains. The limit of 1 allows for rounding to a
    // whole word.
    const auto check = [&](double from_db, double to_db, std::uint64_t first_k) {
        for (std::uint64_t f = 0; f < block.size() / 2; ++f) {
            const double w = static_cast<double>(first_k + f + 1) / static_cast<double>(fade);
            const double expected = v * (gain(to_db) * w + gain(from_db) * (1 - w));
            ASSERT_NEAR(block[2 * f], expected, 1) << f;
            ASSERT_EQ(block[2 * f + 1], block[2 * f]);
        }
    };
    shared->set_settings(volume(-12));
    std::fill(block.begin(), block.end(), v);
    dsp->process(block.data(), block.size(), 400);
    check(-6, -12, 0);
    EXPECT_TRUE(dsp->fading());

    shared->set_settings(volume(-20));
    std::fill(block.begin(), block.end(), v);
    dsp->process(block.data(), block.size(), 800);
    check(-12, -20, 0);  // not from -6, and from the fade's start again

    // The restarted fade has 1040 frames left and this block holds 1440, so the fade ends here.
    std::vector<std::int32_t> rest(2 * fade, v);
    dsp->process(rest.data(), rest.size(), 1200);
    EXPECT_FALSE(dsp->fading());
    EXPECT_NEAR(rest.back(), v * gain(-20), 1);
}

TEST(DspProcessor, GainEventsLandOnTheirFrame) {
    DspSettings s;
    s.normalize = true;
    auto shared = DspShared::create(s);
    auto [events, dsp] = DspProcessor::create(shared, 48000, 2, SampleFormat::Int32);
    // A quarter of full scale leaves room for the +3 dB event without clipping.
    const std::int32_t v = 1 << 29;
    const double cut = std::pow(10, -6 / 20.0);
    // Event frames are absolute stream positions. The block starts at 1000, so frame 1100 is index
    // 100 in it: the block splits into 100 frames at 0 dB, 100 at -6 dB and 56 at +3 dB, with no
    // ramp between them.
    ASSERT_TRUE(events.push({1000 + 100, -6}));  // inside the next block
    ASSERT_TRUE(events.push({1000 + 200, 3}));
    std::vector<std::int32_t> block(2 * 256, v);
    dsp->process(block.data(), block.size(), 1000);
    for (std::size_t f = 0; f < 256; ++f) {
        const double g = f < 100 ? 1.0 : f < 200 ? cut : std::pow(10, 3 / 20.0);
        ASSERT_EQ(block[2 * f], static_cast<std::int32_t>(std::round(v * g))) << f;
    }
    // The report is in hundredths of a dB, so 3 dB reads as 300, and the last event applied is the
    // one that shows.
    EXPECT_EQ(shared->normalization_centibels(), 300);
    EXPECT_FLOAT_EQ(dsp->norm_db(), 3);

    // An event for a frame already passed applies from the start of the block; a NaN gain is 0 dB.
    ASSERT_TRUE(events.push({5, -6}));
    std::fill(block.begin(), block.end(), v);
    dsp->process(block.data(), block.size(), 2000);
    EXPECT_EQ(block[0], static_cast<std::int32_t>(std::round(v * cut)));
    ASSERT_TRUE(events.push({0, kNaN}));
    std::fill(block.begin(), block.end(), v);
    dsp->process(block.data(), block.size(), 3000);
    EXPECT_EQ(block[0], v);
    EXPECT_EQ(shared->normalization_centibels(), 0);

    // Gains are clamped to -40..+20 dB, and the reported value is the one applied.
    ASSERT_TRUE(events.push({0, 30}));
    // The small input keeps the clamp visible: 2^20 x 10 is 10485760, far below full scale,
    // whereas 1 << 29 would clip at this gain.
    std::fill(block.begin(), block.end(), 1 << 20);
    dsp->process(block.data(), block.size(), 4000);
    EXPECT_EQ(block[0], static_cast<std::int32_t>(std::round((1 << 20) * 10.0)));
    EXPECT_EQ(shared->normalization_centibels(), 2000);

    // Infinite gains saturate at the clamps.
    ASSERT_TRUE(events.push({0, std::numeric_limits<float>::infinity()}));
    std::fill(block.begin(), block.end(), 1 << 20);
    dsp->process(block.data(), block.size(), 5000);
    EXPECT_EQ(block[0], static_cast<std::int32_t>(std::round((1 << 20) * 10.0)));
    EXPECT_EQ(shared->normalization_centibels(), 2000);
    ASSERT_TRUE(events.push({0, -std::numeric_limits<float>::infinity()}));
    std::fill(block.begin(), block.end(), 1 << 20);
    dsp->process(block.data(), block.size(), 6000);
    // The lower clamp, -40 dB, is a factor of 0.01, so 10485.76 rounds to 10486.
    EXPECT_EQ(block[0], static_cast<std::int32_t>(std::round((1 << 20) * 0.01)));
    EXPECT_EQ(shared->normalization_centibels(), -4000);
}

// Events wait in two places: the ring, and a single slot for the one taken out but not yet due.
// The block at position 0 moves an event into that slot, so reset has to clear both. At position
// 2000 a leftover event would be overdue and would cut the samples to about half.
TEST(DspProcessor, RingKeeps64EventsAndResetDropsThem) {
    DspSettings s;
    s.normalize = true;
    auto shared = DspShared::create(s);
    auto [events, dsp] = DspProcessor::create(shared, 48000, 1, SampleFormat::Int32);
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(events.push({1000, -6}));
    EXPECT_FALSE(events.push({1000, -6}));  // full: dropped
    std::vector<std::int32_t> block(16, 1 << 20);
    dsp->process(block.data(), block.size(), 0);  // takes one as pending, not yet due
    dsp->reset();
    std::fill(block.begin(), block.end(), 1 << 20);
    dsp->process(block.data(), block.size(), 2000);
    EXPECT_EQ(block[0], 1 << 20);  // nothing left to apply
    EXPECT_TRUE(events.push({0, -6}));
}

// The preamp takes effect once the equaliser is on, even without bands. At +6 dB, a factor of
// about 2, all 200 full-scale words go over the top; they are held at the largest word instead of
// wrapping to negative ones.
TEST(DspProcessor, ClipsAreCountedOnlyWhileProcessing) {
    DspSettings s;
    s.eq_enabled = true;
    s.preamp_db = 6;
    auto shared = DspShared::create(s);
    auto [events, dsp] = DspProcessor::create(shared, 48000, 2, SampleFormat::Int32);
    std::vector<std::int32_t> block(2 * 100, std::numeric_limits<std::int32_t>::max());
    dsp->process(block.data(), block.size(), 0);
    EXPECT_EQ(shared->clipped(), 200u);
    EXPECT_EQ(block[0], std::numeric_limits<std::int32_t>::max());
}

// The low shelf carries state past the end of the block, so a second run over the same input would
// differ if reset left that state in place. Int32 output has no dither, which lets the two runs be
// compared word for word.
TEST(DspProcessor, ResetRestartsFiltersFromSilence) {
    DspSettings s;
    s.eq_enabled = true;
    s.bands = {{100, 12, 1, kLowShelf}};
    auto shared = DspShared::create(s);
    auto [events, dsp] = DspProcessor::create(shared, 48000, 2, SampleFormat::Int32);
    auto first = noise(2 * 512);
    auto a = first;
    dsp->process(a.data(), a.size(), 0);
    dsp->reset();
    auto b = first;
    dsp->process(b.data(), b.size(), 0);
    EXPECT_EQ(a, b);
}

TEST(DspProcessor, ConvolutionWaitsForItsFilter) {
    auto conv = std::make_shared<DoublingConvolver>();
    DspSettings s;
    s.convolution = conv;
    auto shared = DspShared::create();
    auto [events, dsp] = DspProcessor::create(shared, 44100, 2, SampleFormat::Int32);
    EXPECT_TRUE(conv->prepared.empty());  // nothing to prepare with the defaults
    std::vector<std::int32_t> block(2 * 2000, 1 << 20);
    dsp->process(block.data(), block.size(), 0);

    conv->ready = false;
    shared->set_settings(s);  // prepares every rate in use before the change shows
    // The rate is known to the shared object because the processor was created on it, before the
    // settings arrived.
    EXPECT_EQ(conv->prepared, std::vector<std::uint32_t>{44100});
    conv->ready = false;  // as if the filter were not prepared yet: the old chain goes on
    std::fill(block.begin(), block.end(), 1 << 20);
    dsp->process(block.data(), block.size(), 2000);
    EXPECT_EQ(block.back(), 1 << 20);
    conv->ready = true;  // found at a later block: fade in
    std::fill(block.begin(), block.end(), 1 << 20);
    dsp->process(block.data(), block.size(), 4000);
    // The settings were not stored again, so the processor has to look for the filter anew at a
    // later block. The block's 2000 frames exceed the fade of 1323, so its last word shows the
    // full doubling.
    EXPECT_EQ(block.back(), 1 << 21);
    EXPECT_EQ(shared->status_lines(), std::vector<std::string>{"컨볼루션: 시험"});
}

// Runs set_settings and process at the same time, as a control thread and an audio thread would.
// Samples are not checked during the race, because which settings a block meets depends on timing;
// only the final state is certain.
TEST(DspProcessor, RebuildsWhileSettingsChangeOnAnotherThread) {
    auto shared = DspShared::create();
    auto [events, dsp] = DspProcessor::create(shared, 48000, 2, SampleFormat::Int24In32);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            DspSettings s;
            s.eq_enabled = true;
            s.bands = {{1000, static_cast<float>(i % 12 + 1), 1, kPeaking}};
            s.balance_db = static_cast<float>(i % 3);
            shared->set_settings(std::move(s));
        }
        done = true;
    });
    std::vector<std::int32_t> block(2 * 480);
    std::uint64_t position = 0;
    // process works in place, so the block is filled afresh before the call; otherwise the boost
    // would build up from block to block.
    auto render = [&] {
        std::fill(block.begin(), block.end(), 1 << 24);
        dsp->process(block.data(), block.size(), position);
        position += 480;
    };
    while (!done.load()) render();
    // Joining first means that no store is in progress during the last render. The last settings
    // stored have the equaliser on, so a chain must exist afterwards.
    writer.join();
    render();  // the lock is free now: the last settings are taken up
    EXPECT_TRUE(dsp->has_chain());
}
