// The whole sound-processing chain (10 equaliser bands, crossfeed, balance, dithered 24-bit
// output) on stereo 96 kHz, in multiples of real time on one core.

#include "engine/dsp/processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

// Feeds a looped one-second stereo signal through a DspProcessor in device-sized blocks, as many
// as make up a minute of audio, and times the loop by the wall clock. Each round builds its own
// shared settings and processor before the clock starts, so set-up is not timed and no filter
// state carries over. The fastest round, the one least disturbed by other load, gives the printed
// figure.
int main() {
    constexpr std::uint32_t rate = 96000;
    constexpr std::size_t channels = 2;
    constexpr std::size_t period = 960;  // 10 ms device buffers
    constexpr double seconds = 60;
    constexpr int rounds = 5;

    engine::DspSettings settings;
    settings.eq_enabled = true;
    settings.preamp_db = -4;
    const float freqs[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (std::size_t i = 0; i < 10; ++i) {
        // Shelves at the two ends, peaking bands between; the gains alternate between -2 and +3
        // dB, so no band is flat.
        const std::uint8_t kind = i == 0 ? engine::kLowShelf : i == 9 ? engine::kHighShelf : engine::kPeaking;
        settings.bands.push_back({freqs[i], static_cast<float>(i % 2 ? 3 : -2), 1.41f, kind});
    }
    settings.crossfeed = engine::Crossfeed{700, 6};
    settings.balance_db = 1.5f;

    // Both tones have a whole number of hertz, so each completes whole cycles in the second and
    // the loop joins without a click.
    std::vector<std::int32_t> signal(static_cast<std::size_t>(rate) * channels);  // one second, looped
    for (std::size_t n = 0; n < rate; ++n) {
        const double t = static_cast<double>(n) / rate;
        signal[2 * n] = static_cast<std::int32_t>(0.3 * 2147483648.0 * std::sin(2 * std::numbers::pi * 440 * t));
        signal[2 * n + 1] = static_cast<std::int32_t>(0.3 * 2147483648.0 * std::sin(2 * std::numbers::pi * 1234 * t));
    }

    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        auto shared = engine::DspShared::create(settings);
        auto [events, dsp] = engine::DspProcessor::create(shared, rate, channels, engine::output::SampleFormat::Int24In32);
        std::vector<std::int32_t> block(period * channels);
        const auto total = static_cast<std::uint64_t>(seconds * rate);
        const auto start = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        for (std::uint64_t pos = 0; pos < total; pos += period) {
            // Refilled before every call, so the input is the same whatever the last call left in
            // block; this copy is part of the timed work.
            std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(offset), block.size(), block.begin());
            // 192000 samples are exactly 100 blocks of 1920, so offset returns to 0 and the copy
            // never runs past the end of signal. A period that does not divide the rate would
            // break this.
            offset = (offset + block.size()) % signal.size();
            dsp->process(block.data(), block.size(), pos);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("Sound processing, 10 bands + crossfeed + balance + dither, stereo 96 kHz: %.0fx real time "
                "on one core (goal >= 200x)\n",
                seconds / best);
    return 0;
}
