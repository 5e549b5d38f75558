/*
 * Feeds synthetic PCM into the modulator and turns what comes out into numbers a test can measure.
 * A PcmSpec fixes format, length, block size and failures, and its Signal is evaluated per frame
 * and channel as FakePcm decodes. The fake goes into an engine::Decoder, the modulator takes that
 * over, and drain pulls blocks until the end. bit_stream then unpacks one channel to ±1, whose
 * mean is the signal level the bits carry.
 */
#pragma once
// Shared by the modulator tests: a PCM decoder kind made from a formula, and the bit stream read
// back out of DoP samples.

#include "engine/decode/decoder.h"
#include "engine/decode/sdm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace sdm_test {

constexpr std::uint32_t dsd64 = 2822400;
constexpr std::uint32_t dsd128 = 5644800;
constexpr double full_scale = 2147483648.0;

// A sample value for (frame, channel).
using Signal = std::function<std::int32_t(std::uint64_t frame, std::uint64_t channel)>;

// Full scale is 2^31, so -1.0 fits an int32 exactly but +1.0 does not: it clamps to 2147483647.
// Without the clamp that cast would be undefined.
inline std::int32_t level(double value) {
    const double scaled = std::round(value * full_scale);
    return static_cast<std::int32_t>(std::clamp(scaled, -full_scale, full_scale - 1));
}

inline Signal dc(double value) {
    return [value](std::uint64_t, std::uint64_t) { return level(value); };
}

// Phase comes from the absolute frame number, so the wave is the same for any block size and
// continues correctly after a seek.
inline Signal sine(double amplitude, double freq, std::uint32_t rate) {
    return [=](std::uint64_t frame, std::uint64_t) {
        return level(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(frame) / rate));
    };
}

// The defaults give one second of stereo silence. Tests override fields with designated
// initializers, which must follow the declaration order here.
struct PcmSpec {
    std::uint32_t rate = 44100;
    std::uint16_t channels = 2;
    std::uint64_t frames = 44100;
    std::uint64_t block = 1000;  // frames per block
    Signal signal = dc(0);
    std::optional<std::string> note;
    bool dop = false;
    bool length_known = true;
    // Seeks land this many frames before their target.
    std::uint64_t seek_early = 0;
    std::optional<engine::DecoderError> decode_error;  // returned by every decode
    std::optional<engine::DecoderError> seek_error;
};

class FakePcm final : public engine::DecoderKind {
public:
    explicit FakePcm(PcmSpec spec) : spec_(std::move(spec)) {
        // An unknown length only hides the announced count; decode still stops at spec_.frames.
        info_.total_frames = spec_.length_known ? std::optional(spec_.frames) : std::nullopt;
        info_.path = "track.flac";
        info_.container = "flac";
        info_.codec = "flac";
        info_.note = spec_.note;
        info_.source = info_.delivered = engine::SourceFormat{spec_.rate, 24, spec_.channels};
        info_.delivered_is_dop = spec_.dop;
    }

    engine::DecoderKindId id() const override { return engine::DecoderKindId::Framework; }
    const engine::TrackInfo& info() const override { return info_; }

    engine::BlockResult decode() override {
        if (spec_.decode_error) return std::unexpected(*spec_.decode_error);
        // The end is a successful result holding an empty optional, distinct from an error, and
        // repeats on further calls.
        if (pos_ >= spec_.frames) return std::optional<engine::Block>();
        // The last block may be short: 1001 frames in blocks of 333 come as 333, 333, 333 and 2.
        const std::uint64_t n = std::min(spec_.block, spec_.frames - pos_);
        samples_.clear();
        for (std::uint64_t f = pos_; f < pos_ + n; ++f) {
            for (std::uint64_t c = 0; c < spec_.channels; ++c) samples_.push_back(spec_.signal(f, c));
        }
        pos_ += n;
        return std::optional<engine::Block>(engine::Block(samples_));
    }

    engine::SeekResult seek(std::uint64_t frame) override {
        if (spec_.seek_error) return std::unexpected(*spec_.seek_error);
        seeks.push_back(frame);
        // Compared before subtracting because the frames are unsigned: with seek_early 100, target
        // 22050 lands on 21950 and target 50 on 0 instead of wrapping.
        pos_ = frame > spec_.seek_early ? frame - spec_.seek_early : 0;
        return pos_;
    }

    std::vector<std::uint64_t> seeks;

private:
    PcmSpec spec_;
    engine::TrackInfo info_;
    std::uint64_t pos_ = 0;
    std::vector<std::int32_t> samples_;
};

inline engine::Decoder fake_decoder(PcmSpec spec) {
    auto kind = std::make_unique<FakePcm>(std::move(spec));
    engine::TrackInfo info = kind->info();
    return engine::Decoder(std::move(info), std::nullopt, std::move(kind));
}

// A refusal is recorded as a test failure and gives null, so callers check the pointer before
// relying on it.
inline std::unique_ptr<engine::SigmaDeltaModulator> modulator(PcmSpec spec, std::uint32_t dsd_rate) {
    auto made = engine::SigmaDeltaModulator::create(fake_decoder(std::move(spec)), dsd_rate);
    if (!made) {
        ADD_FAILURE() << made.error().display();
        return nullptr;
    }
    return std::move(*made);
}

// Every DoP sample up to the end; fails the test on a decoder error.
inline std::vector<std::int32_t> drain(engine::DecoderKind& kind) {
    std::vector<std::int32_t> all;
    for (;;) {
        auto block = kind.decode();
        if (!block) {
            ADD_FAILURE() << block.error().display();
            return all;
        }
        // Two layers: the outer result was checked for an error above, the inner optional is empty
        // at the end of the track.
        if (!*block) return all;
        all.insert(all.end(), (*block)->begin(), (*block)->end());
    }
}

// One channel's DSD bits as ±1, earliest first (bits 23 down to 8 of each sample).
inline std::vector<double> bit_stream(const std::vector<std::int32_t>& dop, std::size_t channels, std::size_t channel) {
    std::vector<double> bits;
    bits.reserve(dop.size() / channels * 16);
    for (std::size_t i = channel; i < dop.size(); i += channels) {
        const auto word = static_cast<std::uint32_t>(dop[i]);
        // Bits 24 to 31 are ignored, so this reads samples with or without DoP markers.
        for (int b = 23; b >= 8; --b) bits.push_back((word >> b) & 1u ? 1.0 : -1.0);
    }
    return bits;
}

// Needs begin < end <= values.size(); an empty range would divide by zero.
inline double mean(const std::vector<double>& values, std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += values[i];
    return sum / static_cast<double>(end - begin);
}

}  // namespace sdm_test
