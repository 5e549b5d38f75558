#pragma once
// One snapshot of the sound settings turned into filters and gains for one rate and channel
// count, and the quantiser that brings the result back to the output's bit depth.

#include "engine/dsp/convolution.h"
#include "engine/dsp/settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace engine {

// Normalised coefficients (already divided by a0).
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// Audio EQ Cookbook peaking / low shelf / high shelf; nothing for a band that cannot filter.
std::optional<Biquad> design_biquad(const EqBand& band, double rate);

struct DspChain {
    bool crossfeed_on = false;
    double crossfeed_coef = 0;
    double crossfeed_mix = 0;
    std::array<double, 2> crossfeed_state{0, 0};
    bool balance_on = false;
    std::array<double, 2> balance_gains{1, 1};
    std::vector<Biquad> biquads;
    // Per channel, per biquad: the two transposed-direct-form-II states (channel-major).
    std::vector<std::array<double, 2>> biquad_states;
    std::unique_ptr<ConvolutionState> convolution;
    double preamp = 1;
    double gain = 1;
    bool eq_enabled = false;
    bool normalize = false;
    std::size_t channels = 0;

    // Builds the chain for these settings. `filter` is the convolution filter prepared for this
    // rate (only looked at when the settings carry a Convolver).
    static DspChain build(const DspSettings& settings, double rate, std::size_t channels,
                          std::shared_ptr<const RateFilter> filter = nullptr);

    // Runs `count` interleaved samples through the chain into `work` (cleared and refilled),
    // as 64-bit floats with full scale 1.0.
    void process_block(const std::int32_t* input, std::size_t count, std::vector<double>& work,
                       double norm_gain);

    // Restarts every filter from silence.
    void reset();

private:
    static constexpr std::size_t kMaxVectorBiquads = 64;
    void run_biquads(double* work, std::size_t count);
    void run_biquads_stereo(double* work, std::size_t frames);
};

// Rounds 64-bit samples (full scale 1.0) back to 32-bit words at a step of 65536 (16-bit),
// 256 (24-bit) or 1 (32-bit), with triangular dither of +-1 step when asked.
struct Quantiser {
    double step = 1;
    bool dither = false;
    std::uint32_t dither_state = 0x9E3779B9u;

    // Returns the number of samples clipped.
    std::uint64_t quantise(const double* work, std::int32_t* out, std::size_t count);
};

}  // namespace engine
