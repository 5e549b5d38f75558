/*
 * Checks the block convolver against a plain time-domain convolution written out in the helpers.
 * The usual path is to create a Convolver from impulse responses, prepare a filter for an output
 * rate, open a state on that filter for a number of channels, and push interleaved samples through
 * it in place. The output must equal the direct result delayed by one block, however the input is
 * cut into calls. Filters are cached per rate and shared between states, while the history of a
 * stream lives in its state. Other tests cover resampling, the cache under contention, the status
 * line and refused input.
 */
#include "engine/convolve/convolver.h"

#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace convolve = engine::convolve;
using engine::RateFilter;
using engine::convolve::Convolver;
using engine::convolve::ImpulseResponses;

namespace {

// The rate is that of the responses, not of the output. A refused creation fails the test with its
// error text and yields null.
std::shared_ptr<Convolver> make(std::vector<std::vector<double>> responses, std::uint32_t rate = 48000,
                                double protection_db = 0) {
    auto conv = Convolver::create({"방", std::move(responses), rate, 7, protection_db});
    EXPECT_TRUE(conv) << conv.error().text;
    return conv ? *conv : nullptr;
}

// The fixed seed makes runs repeatable; different seeds keep response and input unrelated.
std::vector<double> noise(std::size_t count, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<double> out(count);
    for (auto& v : out) v = dist(gen);
    return out;
}

// The tap at index delay is 1, so impulse(5) has six taps and shifts a signal by five frames.
std::vector<double> impulse(std::size_t delay) {
    std::vector<double> h(delay + 1, 0.0);
    h[delay] = 1;
    return h;
}

// Runs interleaved samples through the state in chunks of the given frame counts, cycling.
std::vector<double> run(engine::ConvolutionState& state, std::vector<double> samples, std::size_t channels,
                        const std::vector<std::size_t>& chunks) {
    const std::size_t frames = samples.size() / channels;
    std::size_t done = 0;
    for (std::size_t i = 0; done < frames; ++i) {
        // The last chunk is cut to the frames that remain, so the chunk sizes need not add up to
        // the input length.
        const std::size_t n = std::min(chunks[i % chunks.size()], frames - done);
        state.process(samples.data() + done * channels, n * channels);
        done += n;
    }
    return samples;
}

// Channel `c` of the interleaved input convolved directly with h, then delayed by `delay` frames.
std::vector<double> direct(const std::vector<double>& input, std::size_t channels, std::size_t c,
                           const std::vector<double>& h, std::size_t delay) {
    const std::size_t frames = input.size() / channels;
    std::vector<double> out(frames, 0.0);
    // Frames before the delay stay 0, as the convolver gives silence until its first block is
    // complete.
    for (std::size_t n = delay; n < frames; ++n) {
        const std::size_t m = n - delay;
        double sum = 0;
        // Stopping at k = m treats the input before the start as silence. With h = {0.5, -0.25}
        // and delay 1024, frame 1025 has m = 1 and gives 0.5 * x[1] - 0.25 * x[0].
        for (std::size_t k = 0; k < h.size() && k <= m; ++k) sum += h[k] * input[(m - k) * channels + c];
        out[n] = sum;
    }
    return out;
}

void expect_channel(const std::vector<double>& got, std::size_t channels, std::size_t c,
                    const std::vector<double>& want, const std::string& what) {
    for (std::size_t n = 0; n < want.size(); ++n) {
        // A fatal failure leaves only this helper, so one bad channel reports its first wrong
        // frame and the caller goes on to the next. The tolerance allows for double rounding.
        ASSERT_NEAR(got[n * channels + c], want[n], 1e-9) << what << ", frame " << n;
    }
}

}  // namespace

TEST(Convolve, BlockLengthFollowsTheRate) {
    // The values fit rate * 1024 / 48000 rounded up to a power of two and held between 256 and
    // 16384: 44100 gives 940.8 and so 1024, 12000 gives exactly 256, 12047 just passes 257 and so
    // needs 512, and 1536000 would need 32768 but stops at 16384.
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {44100, 1024},  {48000, 1024},  {88200, 2048},  {96000, 2048},   {176400, 4096},
        {192000, 4096}, {352800, 8192}, {384000, 8192}, {705600, 16384}, {768000, 16384},
        {8000, 256},    {12000, 256},   {12047, 512},   {1536000, 16384}, {0, 256},
    };
    for (auto [rate, block] : cases) EXPECT_EQ(convolve::block_length(rate), block) << rate;
}

TEST(Convolve, KnownResponsesMatchDirectConvolutionDelayedByOneBlock) {
    constexpr std::size_t B = 1024;  // at 48000 Hz
    const struct {
        const char* name;
        std::vector<double> h;
    } responses[] = {
        {"unit impulse", impulse(0)},
        {"delayed impulse", impulse(5)},
        {"impulse past the first partition", impulse(B + 37)},
        {"short FIR", {0.5, -0.25, 0.125}},
        {"long FIR over three partitions", noise(2 * B + 300, 9)},
    };
    // Everything in one call, single frames, uneven sizes, exactly one block, and one frame less
    // or more than a block, so block ends fall at the start, middle and end of calls.
    const std::vector<std::vector<std::size_t>> chunkings = {
        {5000}, {1}, {7, 333, 1025}, {B}, {B - 1, B + 1},
    };
    const std::size_t channels = 2;
    const auto input = noise(5000 * channels);
    for (const auto& r : responses) {
        auto conv = make({r.h});
        auto filter = conv->prepare(48000);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->block, B);
        // Partitions are whole blocks, rounded up: the 1062 taps of impulse(B + 37) need 2, and
        // 2348 taps need 3.
        EXPECT_EQ(filter->partitions, (r.h.size() + B - 1) / B) << r.name;
        for (const auto& chunks : chunkings) {
            // A new state for each chunking, so no tail of the previous run leaks in; the filter
            // itself is shared.
            auto state = conv->new_state(filter, channels);
            const auto out = run(*state, input, channels, chunks);
            const std::string what = std::string(r.name) + ", first chunk " + std::to_string(chunks[0]);
            // One response for all channels: both are filtered with it.
            for (std::size_t c = 0; c < channels; ++c) expect_channel(out, channels, c, direct(input, channels, c, r.h, B), what);
        }
    }
}

TEST(Convolve, ResponsesMapToChannelsAndExtraChannelsPassThroughDelayed) {
    constexpr std::size_t B = 1024;
    const std::vector<double> left = {0.5, 0.5};
    const std::vector<double> right = impulse(3);
    auto conv = make({left, right});
    auto filter = conv->prepare(48000);
    const std::size_t channels = 3;
    const auto input = noise(3000 * channels, 4);
    auto state = conv->new_state(filter, channels);
    const auto out = run(*state, input, channels, {600});
    expect_channel(out, channels, 0, direct(input, channels, 0, left, B), "left");
    expect_channel(out, channels, 1, direct(input, channels, 1, right, B), "right");
    // The channel without a response must still be one block late, or it would run ahead of the
    // two filtered ones.
    expect_channel(out, channels, 2, direct(input, channels, 2, impulse(0), B), "third, unfiltered");
}

TEST(Convolve, PartialTrailingFrameIsLeftAlone) {
    auto conv = make({{0.5}});
    auto filter = conv->prepare(48000);
    auto a = conv->new_state(filter, 2);
    auto b = conv->new_state(filter, 2);
    auto input = noise(2 * 2000, 3);
    std::vector<double> odd(input.begin(), input.begin() + 5);  // two frames and a half
    // Five values at two channels hold two whole frames; the fifth value must be neither changed
    // nor remembered by the state.
    a->process(odd.data(), odd.size());
    EXPECT_EQ(odd[4], input[4]);
    std::vector<double> even(input.begin(), input.begin() + 4);
    b->process(even.data(), even.size());
    // Both states took exactly two frames: the rest comes out the same.
    std::vector<double> rest_a(input.begin() + 4, input.end());
    auto rest_b = rest_a;
    a->process(rest_a.data(), rest_a.size());
    b->process(rest_b.data(), rest_b.size());
    // Exact equality is fair here, since both states do the same arithmetic on the same frames. A
    // swallowed half frame would shift everything after it.
    EXPECT_EQ(rest_a, rest_b);
}

TEST(Convolve, ResetRestartsFromSilence) {
    auto conv = make({noise(1500, 2)});
    auto filter = conv->prepare(48000);
    auto used = conv->new_state(filter, 2);
    auto fresh = conv->new_state(filter, 2);
    // 2500 frames are two blocks of 1024 and 452 frames over, and the 1500 taps reach into a
    // second partition, so both a half-filled block and older history have to be cleared.
    run(*used, noise(2 * 2500, 5), 2, {700});  // leaves a block half collected
    used->reset();
    const auto input = noise(2 * 4000, 6);
    EXPECT_EQ(run(*used, input, 2, {333}), run(*fresh, input, 2, {333}));
}

TEST(Convolve, ResponsesAreResampledToTheOutputRate) {
    const struct {
        std::uint32_t from, to;
        // The cut-off as a fraction of the input's Nyquist frequency: 0.97, scaled by to / from
        // when the rate goes down, so that nothing above the new Nyquist frequency folds back.
        double fc;
    } cases[] = {
        {44100, 96000, 0.97},
        {48000, 44100, 0.97 * 44100 / 48000},
        {48000, 96000, 0.97},
        {96000, 48000, 0.97 * 0.5},
    };
    for (const auto& c : cases) {
        const double r = static_cast<double>(c.to) / c.from;
        // Resampling a unit impulse returns the resampler's own response, which the checks below
        // measure.
        const auto y = convolve::resample_response(impulse(0), c.from, c.to);
        // The peak sits after the lead-in of ceil(32 / fc) input samples.
        const auto peak = std::max_element(y.begin(), y.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
        // For 48000 to 96000 the lead-in is ceil(32 / 0.97) = 33 input samples, or 66 output
        // samples. Other ratios put the peak between samples, hence the half-sample tolerance.
        EXPECT_NEAR(static_cast<double>(peak - y.begin()), std::ceil(32 / c.fc) * r, 0.5) << c.from << " -> " << c.to;
        // A pass-band tone keeps its level: DC and 1 kHz at the output rate.
        double dc = 0;
        // The sum of the taps is the gain at DC, and one Fourier term gives the gain at a single
        // frequency. Both must stay near 1 although the number of taps changes with the rate.
        std::complex<double> tone = 0;
        for (std::size_t k = 0; k < y.size(); ++k) {
            dc += y[k];
            tone += y[k] * std::polar(1.0, -2 * std::numbers::pi * 1000 * static_cast<double>(k) / c.to);
        }
        EXPECT_NEAR(dc, 1, 1e-3) << c.from << " -> " << c.to;
        EXPECT_NEAR(std::abs(tone), 1, 1e-3) << c.from << " -> " << c.to;
        // Past the cut-off the level falls away (22 kHz at 96000 Hz, above 0.97 x 22050 Hz).
        if (c.from == 44100) {
            // Measured at 30 kHz, above the input's Nyquist frequency of 22050 Hz, where anything
            // left would be an image made by the resampling.
            std::complex<double> high = 0;
            for (std::size_t k = 0; k < y.size(); ++k) {
                high += y[k] * std::polar(1.0, -2 * std::numbers::pi * 30000 * static_cast<double>(k) / c.to);
            }
            EXPECT_LT(std::abs(high), 1e-3);
        }
    }
    // Equal rates must return the response itself, not a filtered copy that is merely close.
    const auto same = noise(100, 8);
    EXPECT_EQ(convolve::resample_response(same, 48000, 48000), same);
}

TEST(Convolve, PreparedFilterIsTheResampledResponse) {
    const auto h = noise(300, 10);
    auto conv = make({h}, 44100);
    auto filter = conv->prepare(96000);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->rate, 96000u);
    EXPECT_EQ(filter->block, 2048u);
    // Resampling separately here shows that prepare uses this response as it is, with no gain or
    // trimming of its own.
    const auto resampled = convolve::resample_response(h, 44100, 96000);
    EXPECT_EQ(filter->partitions, (resampled.size() + 2047) / 2048);
    const auto input = noise(6000, 11);
    auto state = conv->new_state(filter, 1);
    expect_channel(run(*state, input, 1, {1000}), 1, 0, direct(input, 1, 0, resampled, 2048), "44100 at 96000");
}

TEST(Convolve, EachRateIsPreparedOnceAndLogged) {
    test::LogCapture log;
    auto conv = make({impulse(0)}, 48000);
    // The lookup never builds a filter, so it finds nothing until prepare has run for that rate.
    EXPECT_FALSE(conv->filter_for_rate(48000));
    auto first = conv->prepare(48000);
    EXPECT_EQ(conv->prepare(48000), first);
    EXPECT_EQ(conv->filter_for_rate(48000), first);
    auto high = conv->prepare(705600);
    auto low = conv->prepare(8000);
    EXPECT_EQ(high->block, 16384u);
    EXPECT_EQ(low->block, 256u);
    EXPECT_EQ(conv->filter_for_rate(705600), high);
    EXPECT_NE(high, first);
    // Four prepare calls but three messages: the repeated 48000 came from the cache.
    EXPECT_EQ(log.messages().size(), 3u);
    EXPECT_TRUE(log.contains("컨볼루션 준비: 방 → 48000 Hz, 블록 1024, 1조각"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.target, "engine::convolve");
}

TEST(Convolve, LookupNeverWaitsForTheCache) {
    auto conv = make({impulse(0)});
    auto filter = conv->prepare(48000);
    {
        auto held = conv->rate_filters().hold();
        // Run on another thread so that a lookup that waits shows up as a timeout while this
        // thread keeps the cache held.
        auto lookup = std::async(std::launch::async, [&] { return conv->filter_for_rate(48000); });
        ASSERT_EQ(lookup.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the lookup waited";
        // A busy cache looks the same to the caller as a missing filter: null, to be tried again
        // later.
        EXPECT_FALSE(lookup.get());
    }
    EXPECT_EQ(conv->filter_for_rate(48000), filter);
}

TEST(Convolve, ConcurrentPreparationsKeepTheFirstFilter) {
    auto conv = make({noise(5000, 12)}, 44100);
    std::vector<std::shared_ptr<const RateFilter>> got(4);
    std::vector<std::thread> threads;
    // The vector already has its four slots, so the captured references stay valid, and each
    // thread writes only its own.
    for (auto& slot : got) threads.emplace_back([&conv, &slot] { slot = conv->prepare(48000); });
    for (auto& t : threads) t.join();
    // Threads may compute the same filter at once, but all must end up with the one stored first,
    // so the pointers are compared and not the contents.
    for (const auto& f : got) EXPECT_EQ(f, got[0]);
    EXPECT_EQ(conv->filter_for_rate(48000), got[0]);
}

TEST(Convolve, StatusLine) {
    // Taps are those of the longest response, here 4096 and not 11. A protection of -0.04 dB would
    // print as 0.0, so that part is left out.
    const struct {
        std::vector<std::vector<double>> responses;
        std::uint32_t rate;
        double protection_db;
        const char* line;
    } cases[] = {
        {{impulse(4095), impulse(10)}, 44100, -3, "컨볼루션: 방 (4096탭, 44.1 kHz, 2채널), 넘침 막기 -3.0 dB"},
        {{impulse(99)}, 48000, -0.04, "컨볼루션: 방 (100탭, 48.0 kHz, 1채널)"},
        {{}, 96000, 0, "컨볼루션: 방 (0탭, 96.0 kHz, 0채널)"},
    };
    for (const auto& c : cases) EXPECT_EQ(make(c.responses, c.rate, c.protection_db)->status_line(), c.line);
}

TEST(Convolve, BadResponsesAreRefused) {
    auto zero_rate = Convolver::create({"방", {{1.0}}, 0, 1, 0});
    ASSERT_FALSE(zero_rate);
    EXPECT_EQ(zero_rate.error().text, "임펄스 응답의 샘플레이트가 0이에요");
    // The bad value is in the second response, index 1, and the message counts channels from 1.
    auto nan = Convolver::create({"방", {{1.0}, {0.5, std::nan("")}}, 48000, 1, 0});
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().text, "임펄스 응답 2번 채널에 유한하지 않은 값이 있어요");
}

TEST(Convolve, NoResponsesPassEveryChannelThroughDelayed) {
    auto conv = make({});
    auto filter = conv->prepare(48000);
    ASSERT_TRUE(filter);
    // Even with no responses there is one partition, so the stream keeps the usual delay of one
    // block.
    EXPECT_EQ(filter->partitions, 1u);
    const auto input = noise(2 * 3000, 13);
    auto state = conv->new_state(filter, 2);
    const auto out = run(*state, input, 2, {999});
    for (std::size_t c = 0; c < 2; ++c) expect_channel(out, 2, c, direct(input, 2, c, impulse(0), 1024), "pass-through");
}
