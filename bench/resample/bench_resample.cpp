// Speed of the LinearPhase resampler against libsoxr at its very-high-quality setting, on the
// same stereo input in the same process, with a quality figure for each beside it.

#include "engine/resample/resample.h"
#include "tests/common/sine_fit.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr double kFull = 2147483648.0;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kChunk = 4096;  // frames per call, like a decoder block
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

std::vector<std::int32_t> test_signal(double rate, double seconds, double freq) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int32_t> out(frames * kChannels);
    for (std::size_t n = 0; n < frames; ++n) {
        const double v = 0.9 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(n) / rate);
        out[n * kChannels] = out[n * kChannels + 1] = static_cast<std::int32_t>(std::lround(v * kFull));
    }
    return out;
}

// What a sine fit leaves of channel 0 over the middle of the output, dB relative to full scale.
double residual_db(const std::vector<std::int32_t>& out, double freq, double rate) {
    const std::size_t n = out.size() / kChannels;
    return test::fit_sine(out, kChannels, 0, freq, rate, n / 10, n - n / 10).residual_db;
}

struct Run {
    double seconds = 1e30;
    std::vector<std::int32_t> output;
};

Run run_ours(std::uint32_t from, std::uint32_t to, const std::vector<std::int32_t>& input) {
    Run best;
    for (int round = 0; round < kRounds; ++round) {
        auto r = engine::Resampler::create(from, to, kChannels, engine::ResampleFilter::LinearPhase);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().text.c_str());
            std::exit(1);
        }
        std::vector<std::int32_t> out;
        out.reserve(input.size() * to / from + 65536);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < input.size(); i += kChunk * kChannels) {
            const std::size_t len = std::min(kChunk * kChannels, input.size() - i);
            r->process(std::span(input).subspan(i, len), out);
        }
        r->flush(out);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (t < best.seconds) best = {t, std::move(out)};
    }
    return best;
}

Run run_soxr(std::uint32_t from, std::uint32_t to, const std::vector<std::int32_t>& input) {
    Run best;
    for (int round = 0; round < kRounds; ++round) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_t s = soxr_create(from, to, kChannels, &error, &io, &quality, &runtime);
        if (error) {
            std::fprintf(stderr, "soxr: %s\n", error);
            std::exit(1);
        }
        std::vector<std::int32_t> out(input.size() * to / from + 65536 * kChannels);
        std::size_t written = 0;
        const auto start = Clock::now();
        const std::size_t frames = input.size() / kChannels;
        for (std::size_t f = 0; f <= frames;) {
            const std::size_t len = std::min(kChunk, frames - f);
            std::size_t idone = 0, odone = 0;
            const std::int32_t* in = len ? input.data() + f * kChannels : nullptr;  // null: end of input
            soxr_process(s, in, len, &idone, out.data() + written * kChannels, out.size() / kChannels - written,
                         &odone);
            written += odone;
            if (!in) {
                if (odone == 0) break;
                continue;
            }
            f += idone;
            if (f == frames) f = frames;  // next pass signals the end
            if (len == 0) break;
        }
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        soxr_delete(s);
        out.resize(written * kChannels);
        if (t < best.seconds) best = {t, std::move(out)};
    }
    return best;
}

}  // namespace

int main() {
    const double seconds = 60;
    const double tone = 1000;
    const std::uint32_t from = 44100;
    const auto input = test_signal(from, seconds, tone);
    std::printf("Resampler LinearPhase vs soxr very high quality, stereo, %.0f s of input, best of %d\n", seconds,
                kRounds);
    for (std::uint32_t to : {96000u, 48000u}) {
        const Run ours = run_ours(from, to, input);
        const Run soxr = run_soxr(from, to, input);
        std::printf("%u -> %u Hz: ours %.1fx real time, soxr %.1fx real time, speed ratio %.2fx (goal >= 1.0); "
                    "1 kHz residual ours %.1f dB, soxr %.1f dB\n",
                    from, to, seconds / ours.seconds, seconds / soxr.seconds, soxr.seconds / ours.seconds,
                    residual_db(ours.output, tone, to), residual_db(soxr.output, tone, to));
    }
    return 0;
}
