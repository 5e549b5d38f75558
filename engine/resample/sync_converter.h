#pragma once
// Detail of the resampler: an FFT-based synchronous rate converter. Every block of `in_frames`
// input frames per channel becomes exactly `out_frames` output frames (in x to = out x from).
// Each block is transformed with the block before it (overlap-save over two blocks), filtered
// by a windowed-sinc anti-aliasing filter in the frequency domain, and the spectrum is cut or
// zero-extended to the output length before the inverse transform. The filter is centred half a
// block back, so the output runs `delay` = out_frames / 2 frames behind the signal.
// Upsampling four times or more, that long inverse transform, most of whose bins are zero, runs
// as one short transform per output phase instead: the same result up to rounding, and faster.
// The fast kernels also leave the earlier block where it is and write the next one over the
// block before it: the transform of that half-turned segment differs only in the sign of every
// odd bin, which the product with the response turns back.

#include "engine/dsp/fftw.h"
#include "engine/resample/resample.h"
#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::detail {

enum class ConverterWindow { BlackmanHarris, BlackmanHarrisSquared };

class SyncConverter {
public:
    // Refuses (with its reason as text) rates or blocks it cannot convert exactly. The Reference
    // kernel keeps the plain form: one whole-length inverse transform, blocks moved by copying.
    static support::Result<SyncConverter> create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                 std::uint64_t in_frames, std::uint64_t channels,
                                                 ConverterWindow window, ResampleKernel kernel);

    std::uint64_t in_frames() const { return in_frames_; }
    std::uint64_t out_frames() const { return out_frames_; }
    std::uint64_t delay() const { return out_frames_ / 2; }

    // The current block's input of one channel (in_frames values, full scale 1.0).
    double* input(std::size_t channel) { return segments_[channel].data() + current_half_ * in_frames_; }
    // Converts the block in every channel's input.
    void run();
    // The last block's output of one channel (out_frames values).
    const double* output(std::size_t channel) const { return outputs_[channel].data() + out_frames_; }
    // Forgets every earlier block.
    void reset();
    // Inverse transforms per block (1: one of the whole length).
    std::uint64_t output_split() const { return out_split_; }

private:
    // z = x h over the first bins, every odd bin negated when the segment's halves are swapped.
    using Multiply = void (*)(const Complex* x, const Complex* h, Complex* z, std::uint64_t bins, bool turned);

    SyncConverter(RealFft in_fft, RealFft out_fft) : in_fft_(std::move(in_fft)), out_fft_(std::move(out_fft)) {}
    void run_split_output(const Complex* freq, bool turned, double* out);

    RealFft in_fft_;   // length 2 x in_frames
    RealFft out_fft_;  // length 2 x out_frames, or 2 x out_frames / out_split
    std::uint64_t out_split_ = 1;
    Multiply multiply_ = nullptr;
    bool in_place_blocks_ = false;  // the next block goes over the one before the last
    std::uint64_t current_half_ = 1;  // which half of each segment holds the current block
    // With a split output side: the response shifted for each output phase, and room for one
    // part's bins and samples.
    std::vector<FftwBuffer<Complex>> shifted_responses_;
    FftwBuffer<double> part_;
    FftwBuffer<Complex> part_spectrum_;
    std::uint64_t in_frames_ = 0;
    std::uint64_t out_frames_ = 0;
    std::uint64_t shared_bins_ = 0;  // min(in, out) + 1
    FftwBuffer<Complex> response_;   // the filter's spectrum, scaled for the inverse transform
    FftwBuffer<Complex> spectrum_;
    std::vector<FftwBuffer<double>> segments_;  // per channel: previous and current block
    std::vector<FftwBuffer<double>> outputs_;   // per channel: 2 x out_frames
};

}  // namespace engine::detail
