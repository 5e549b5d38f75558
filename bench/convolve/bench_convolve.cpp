// Partitioned convolution of stereo audio with a half-second response (measured at 48 kHz and
// resampled to each rate), in multiples of real time on one core. The block length follows the
// rate, so every rate runs the same number of blocks per second.

#include "engine/convolve/convolver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

int main() {
    constexpr std::uint32_t ir_rate = 48000;
    constexpr std::size_t channels = 2;
    constexpr double seconds = 10;
    constexpr int rounds = 3;

    // A decaying noise tail, like a room's.
    std::mt19937 gen(1);
    std::normal_distribution<double> dist(0, 0.1);
    std::vector<std::vector<double>> responses(channels, std::vector<double>(ir_rate / 2));
    for (auto& r : responses) {
        for (std::size_t n = 0; n < r.size(); ++n) r[n] = dist(gen) * std::exp(-6.0 * n / r.size());
    }
    auto conv = engine::convolve::Convolver::create({"bench", responses, ir_rate, 1, 0});
    if (!conv) {
        std::fprintf(stderr, "%s\n", conv.error().text.c_str());
        return 1;
    }

    for (std::uint32_t rate : {44100u, 48000u, 96000u, 192000u, 384000u, 768000u}) {
        auto filter = (*conv)->prepare(rate);
        const std::size_t period = rate / 100;  // 10 ms device buffers
        std::vector<double> signal(period * channels);
        for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.3 * std::sin(0.01 * static_cast<double>(i));
        std::vector<double> block(signal.size());
        const auto total = static_cast<std::uint64_t>(seconds * rate);
        double best = 1e30;
        for (int round = 0; round < rounds; ++round) {
            auto state = (*conv)->new_state(filter, channels);
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t pos = 0; pos < total; pos += period) {
                std::copy(signal.begin(), signal.end(), block.begin());
                state->process(block.data(), block.size());
            }
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        const double multiple = seconds / best;
        std::printf("Convolution, stereo, 0.5 s response, %u Hz (block %llu, %llu partitions): %.0fx real time\n", rate,
                    static_cast<unsigned long long>(filter->block), static_cast<unsigned long long>(filter->partitions),
                    multiple);
    }
    return 0;
}
