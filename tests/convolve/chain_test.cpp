// The convolver inside the sound-processing chain: prepared off the render thread, looked up
// without waiting, postponing the chain's rebuild while its cache is busy.
#include "engine/convolve/convolver.h"
#include "engine/dsp/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>
#include <vector>

using engine::DspProcessor;
using engine::DspSettings;
using engine::DspShared;
using engine::convolve::Convolver;
using engine::output::SampleFormat;

namespace {

// A single tap of 1.0, so apart from the delay the output equals the input. The -3 is the overflow
// protection in dB that the status line reports.
std::shared_ptr<Convolver> unit_impulse(std::uint32_t rate = 48000) {
    auto conv = Convolver::create({"방", {{1.0}}, rate, 7, -3});
    EXPECT_TRUE(conv);
    return *conv;
}

std::vector<std::int32_t> noise(std::size_t count, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    // Stays within half of full scale, well away from the ends where saturation could hide a
    // difference.
    std::uniform_int_distribution<std::int32_t> dist(-(1 << 30), 1 << 30);
    std::vector<std::int32_t> out(count);
    for (auto& v : out) v = dist(gen);
    return out;
}

}  // namespace

TEST(ConvolveChain, UnitImpulseDelaysTheStreamByOneBlock) {
    DspSettings settings;
    settings.convolution = unit_impulse();
    auto shared = DspShared::create(settings);
    auto [events, dsp] = DspProcessor::create(shared, 48000, 2, SampleFormat::Int32);
    const auto input = noise(2 * 4000);
    auto out = input;
    // 500 frames a call do not divide the 1024-frame block, so blocks straddle calls. The last
    // argument is the position in frames, half the sample index for two channels.
    for (std::size_t at = 0; at < out.size(); at += 2 * 500) dsp->process(out.data() + at, 2 * 500, at / 2);
    EXPECT_TRUE(dsp->has_chain());
    const std::size_t delay = 2 * 1024;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + delay, [](std::int32_t v) { return v == 0; }));
    // Compared exactly: the remaining 2976 frames must be the first 2976 input frames bit for bit.
    EXPECT_TRUE(std::equal(out.begin() + delay, out.end(), input.begin()));
}

TEST(ConvolveChain, BusyCacheOnlyPostponesTheRebuild) {
    DspSettings settings;
    settings.convolution = unit_impulse();
    auto conv = std::static_pointer_cast<Convolver>(settings.convolution);
    auto shared = DspShared::create(settings);
    auto [events, dsp] = DspProcessor::create(shared, 48000, 2, SampleFormat::Int32);
    ASSERT_TRUE(conv->filter_for_rate(48000));  // prepared by the processor's creation
    auto block = noise(2 * 256);
    const auto copy = block;
    {
        // Another thread holds the cache, as a preparation does; the render side gives up at once.
        std::promise<void> holding, done;
        // Two promises order the threads: holding says the cache is taken, done lets it go again.
        std::thread holder([&] {
            auto held = conv->rate_filters().hold();
            holding.set_value();
            done.get_future().wait();
        });
        holding.get_future().wait();
        dsp->process(block.data(), block.size(), 0);
        // Released only after process has returned, so a render side that waited for the cache
        // would hang here instead of passing.
        done.set_value();
        holder.join();
    }
    EXPECT_FALSE(dsp->has_chain());
    EXPECT_EQ(block, copy);  // no processing yet: bit-exact
    // The next block tries the build again, and with the cache free it succeeds.
    dsp->process(block.data(), block.size(), 256);
    EXPECT_TRUE(dsp->has_chain());
}

TEST(ConvolveChain, NewSettingsArePreparedForEveryRateInUse) {
    auto shared = DspShared::create();
    // Both processors stay alive through the test, which keeps 44100 and 96000 in use when the
    // settings change.
    auto a = DspProcessor::create(shared, 44100, 2, SampleFormat::Int16);
    auto b = DspProcessor::create(shared, 96000, 2, SampleFormat::Int16);
    auto conv = unit_impulse(44100);
    DspSettings settings;
    settings.convolution = conv;
    shared->set_settings(settings);
    // Nothing here calls prepare, so both filters must have been made before set_settings
    // returned.
    EXPECT_EQ(conv->filter_for_rate(44100)->block, 1024u);
    EXPECT_EQ(conv->filter_for_rate(96000)->block, 2048u);
    const auto lines = shared->status_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "컨볼루션: 방 (1탭, 44.1 kHz, 1채널), 넘침 막기 -3.0 dB"), lines.end());
}
