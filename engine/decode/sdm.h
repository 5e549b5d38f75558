#pragma once
// PCM-to-DSD (decoder kind 5): wraps a PCM decoder and turns its samples into a 1-bit stream at a
// chosen DSD rate, packed for DoP (16 DSD bits of one channel in bits 8-23 of each sample, the
// earliest bit in bit 23; the sample source stamps the markers). The PCM is resampled to 1/8 of the
// DSD rate, interpolated linearly by 8 and fed to a sixth-order error-feedback modulator per
// channel whose noise shaping is chosen by DSD rate.

#include "engine/decode/decoder.h"
#include "engine/resample/resample.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace engine {

// One channel's noise shaper: noise transfer function B(z)/A(z), both sixth order with a leading 1.
struct NoiseShaper {
    std::array<double, 6> loop_coefs{};      // c1..c6 = b1 - a1 .. b6 - a6
    std::array<double, 6> feedback_coefs{};  // a1..a6
    std::array<double, 6> shaper_state{};    // s1..s6, s1 the newest
    std::uint64_t resets = 0;                // times the state was cleared because the loop ran away

    // One modulator step with input u; returns the output bit (true for +1).
    bool step(double u);
};

// A fresh shaper with the coefficient set for `dsd_rate`.
NoiseShaper noise_shaper_for_rate(std::uint32_t dsd_rate);

class SigmaDeltaModulator final : public DecoderKind {
public:
    // Takes over `inner` (a PCM decoder) for modulation at `dsd_rate`, a multiple of 16; refuses
    // DoP input, a track without channels or rate, and other rates. `inner` is dropped on failure.
    static std::expected<std::unique_ptr<SigmaDeltaModulator>, DecoderError> create(Decoder inner, std::uint32_t dsd_rate);

    DecoderKindId id() const override { return DecoderKindId::PcmToDsd; }
    const TrackInfo& info() const override { return info_; }
    // DoP samples at dsd_rate / 16 frames per second; the inner decoder's failures unchanged.
    BlockResult decode() override;
    // `frame` in DoP frames; returns the frame reached, in the same unit.
    SeekResult seek(std::uint64_t frame) override;

    std::uint32_t dsd_rate() const { return dsd_rate_; }
    const std::vector<NoiseShaper>& shapers() const { return shapers_; }

private:
    SigmaDeltaModulator(Decoder inner, TrackInfo info, std::optional<Resampler> resampler, std::uint32_t dsd_rate);

    void modulate_pending();

    Decoder inner_;
    TrackInfo info_;
    std::optional<Resampler> resampler_;  // inner rate to dsd_rate / 8; absent when equal
    std::uint32_t dsd_rate_;
    std::uint32_t inner_rate_;
    std::uint64_t channels_;
    std::uint64_t steps_ = 8;
    std::vector<std::int32_t> pending_;            // PCM at dsd_rate / 8 waiting to be modulated
    std::vector<std::optional<double>> previous_;  // per channel: the last value modulated, scaled
    std::vector<NoiseShaper> shapers_;
    std::vector<std::uint32_t> words_;  // per channel: DSD bits of the current output sample
    std::uint64_t bits_ = 0;            // bits collected per channel so far, 0..16
    bool ended_ = false;
    std::vector<std::int32_t> output_;
};

}  // namespace engine
