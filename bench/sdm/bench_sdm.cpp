// Speed of the PCM-to-DSD path as multiples of real time, stereo at DSD64 and DSD128: from 44.1 kHz
// PCM (resampler, interpolation and modulator) and from PCM already at 1/8 of the DSD rate (the
// modulator alone). Above 1 the path keeps up with playback on one core.

#include "bench/common/thread_cpu.h"
#include "engine/decode/sdm.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

namespace {

constexpr std::uint16_t kChannels = 2;
constexpr std::uint64_t kBlock = 4096;  // frames per inner block, like a decoder's
constexpr double kSeconds = 10.0;
constexpr int kRounds = 3;

// Ten seconds of a 1 kHz sine at -1 dBFS, handed out block by block from memory.
class SinePcm final : public engine::DecoderKind {
public:
    explicit SinePcm(std::uint32_t rate) {
        info_.source = info_.delivered = engine::SourceFormat{rate, 24, kChannels};
        const auto frames = static_cast<std::uint64_t>(rate * kSeconds);
        info_.total_frames = frames;
        samples_.resize(frames * kChannels);
        for (std::uint64_t f = 0; f < frames; ++f) {
            const double v = 0.89 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(f) / rate);
            samples_[f * kChannels] = samples_[f * kChannels + 1] = static_cast<std::int32_t>(std::lround(v * 2147483647.0));
        }
    }
    engine::DecoderKindId id() const override { return engine::DecoderKindId::Framework; }
    const engine::TrackInfo& info() const override { return info_; }
    engine::BlockResult decode() override {
        const std::uint64_t frames = samples_.size() / kChannels;
        if (pos_ >= frames) return std::optional<engine::Block>();
        const std::uint64_t n = std::min(kBlock, frames - pos_);
        engine::Block block(samples_.data() + pos_ * kChannels, n * kChannels);
        pos_ += n;
        return std::optional<engine::Block>(block);
    }
    engine::SeekResult seek(std::uint64_t frame) override { return pos_ = frame; }

private:
    engine::TrackInfo info_;
    std::vector<std::int32_t> samples_;
    std::uint64_t pos_ = 0;
};

// Best of a few rounds: processor seconds to convert the whole track.
double convert_seconds(std::uint32_t pcm_rate, std::uint32_t dsd_rate) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        auto kind = std::make_unique<SinePcm>(pcm_rate);
        engine::TrackInfo info = kind->info();
        auto m = engine::SigmaDeltaModulator::create(engine::Decoder(info, std::nullopt, std::move(kind)), dsd_rate);
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().display().c_str());
            return 0;
        }
        std::uint64_t frames = 0;
        const double start = bench::thread_cpu_seconds();
        for (;;) {
            auto block = (*m)->decode();
            if (!block || !*block) break;
            frames += (*block)->size() / kChannels;
        }
        const double elapsed = bench::thread_cpu_seconds() - start;
        if (frames != (*m)->info().total_frames) std::fprintf(stderr, "frame count differs: %llu\n", (unsigned long long)frames);
        best = std::min(best, elapsed);
    }
    return best;
}

}  // namespace

int main() {
    struct Case {
        const char* name;
        std::uint32_t pcm_rate;
        std::uint32_t dsd_rate;
    };
    const Case cases[] = {
        {"DSD64 from 44.1 kHz", 44100, 2822400},
        {"DSD64, modulator alone", 352800, 2822400},
        {"DSD128 from 44.1 kHz", 44100, 5644800},
        {"DSD128, modulator alone", 705600, 5644800},
    };
    std::printf("PCM to DSD, stereo, %.0f s of audio, processor time, best of %d\n", kSeconds, kRounds);
    for (const auto& c : cases) {
        const double seconds = convert_seconds(c.pcm_rate, c.dsd_rate);
        std::printf("  %-26s %7.3f s  %6.1fx real time\n", c.name, seconds, kSeconds / seconds);
    }
    return 0;
}
