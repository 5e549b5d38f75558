#pragma once
// Sample-rate conversion of interleaved 32-bit samples on the decoder thread, with exact frame
// accounting: after any input and a flush, a stretch has produced exactly
// ceil(input frames x to / from) output frames, the filter's delay already removed.

#include "support/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace engine {

enum class ResampleFilter : std::uint8_t {
    LinearPhase = 0,       // FFT converter, base block 1024 frames, squared Blackman-Harris
    LinearPhaseShort = 1,  // FFT converter, base block 128 frames, plain Blackman-Harris
    MinimumPhase = 2,      // polyphase minimum-phase interpolator for whole-number upsampling
};

// How the FFT variant runs its transforms: `Reference` with whole-length inverse transforms, one
// bin multiplied and one sample converted at a time; the others with the inverse transform split
// by output phase when upsampling and vector arithmetic (SSE2 or AVX2), which give the same
// output.
enum class ResampleKernel { Reference, Portable, Avx2 };

// The vector kernels this processor runs, the fastest last.
const std::vector<ResampleKernel>& resample_kernels_here();

class Resampler {
public:
    // `Resampler::new`. MinimumPhase falls back to LinearPhase unless `to_rate` is a whole
    // multiple of `from_rate` above it.
    static support::Result<Resampler> create(std::uint32_t from_rate, std::uint32_t to_rate, std::uint64_t channels,
                                             ResampleFilter filter,
                                             ResampleKernel kernel = resample_kernels_here().back());

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    // Appends the converted samples of the whole frames of `input` to `output`.
    void process(std::span<const std::int32_t> input, std::vector<std::int32_t>& output);
    // Ends the current stretch: appends its tail and starts a new stretch as if newly created,
    // keeping `earlier_output` and `clipped`.
    void flush(std::vector<std::int32_t>& output);
    // Back to the state at creation, keeping `clipped`.
    void reset();

    // earlier_output + ceil(input_frames x to_rate / from_rate).
    std::uint64_t output_frames() const;

    std::uint32_t from_rate() const { return from_rate_; }
    std::uint32_t to_rate() const { return to_rate_; }
    std::uint64_t channels() const { return channels_; }
    ResampleFilter filter() const { return filter_; }
    std::uint64_t delay() const { return delay_; }
    std::uint64_t clipped() const { return clipped_; }
    std::uint64_t input_frames() const { return input_frames_; }
    std::uint64_t output_done() const { return output_done_; }
    std::uint64_t earlier_output() const { return earlier_output_; }
    // Frames per block of the FFT variant (0 for the polyphase variant).
    std::uint64_t in_block() const;
    std::uint64_t out_block() const;
    // The polyphase variant's ratio L (0 for the FFT variant).
    std::uint64_t ratio() const;

    class Impl;

private:
    Resampler(std::uint32_t from_rate, std::uint32_t to_rate, std::uint64_t channels, ResampleFilter filter,
              std::unique_ptr<Impl> impl);

    std::uint32_t from_rate_ = 0;
    std::uint32_t to_rate_ = 0;
    std::uint64_t channels_ = 0;
    ResampleFilter filter_ = ResampleFilter::LinearPhase;
    std::uint64_t input_frames_ = 0;
    std::uint64_t output_done_ = 0;
    std::uint64_t earlier_output_ = 0;
    std::uint64_t clipped_ = 0;
    std::uint64_t delay_ = 0;
    std::uint64_t to_skip_ = 0;
    std::unique_ptr<Impl> impl_;
};

// The order in which output negotiation tries a device's other rates when it refuses `wanted`.
std::vector<std::uint32_t> fallback_rates(std::uint32_t wanted, std::span<const std::uint32_t> device_rates);

}  // namespace engine
