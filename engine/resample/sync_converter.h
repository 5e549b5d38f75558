#pragma once
// Detail of the resampler: an FFT-based synchronous rate converter. Every block of `in_frames`
// input frames per channel becomes exactly `out_frames` output frames (in x to = out x from).
// The anti-aliasing filter, a windowed sinc one block long, works by overlap-save: each transform
// takes the last kBlocksPerTransform blocks and the block before them, filters them in the
// frequency domain, and cuts or zero-extends the spectrum to the output length before the inverse
// transform, which yields the output of those blocks. So the transforms run once every
// kBlocksPerTransform blocks and the output comes in bursts of that many blocks (one block, the
// first after a reset, so the first output comes as early as with one transform a block); the
// filter is centred half a block back, so the output runs `delay` = out_frames / 2 frames behind
// the signal.
// Upsampling, that long inverse transform, most of whose bins are zero, runs
// as one short transform per output phase instead: the same result up to rounding, and faster.

#include "engine/dsp/fftw.h"
#include "engine/resample/resample.h"
#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::detail {

enum class ConverterWindow { BlackmanHarris, BlackmanHarrisSquared };

// Blocks each transform advances: one transform of 4 blocks for 3 costs about a quarter less a
// block than one of 2 blocks for each.
inline constexpr std::uint64_t kBlocksPerTransform = 3;

class SyncConverter {
public:
    // Refuses (with its reason as text) rates or blocks it cannot convert exactly. The Reference
    // kernel keeps the plain form: one whole-length inverse transform.
    static support::Result<SyncConverter> create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                 std::uint64_t in_frames, std::uint64_t channels,
                                                 ConverterWindow window, ResampleKernel kernel);

    std::uint64_t in_frames() const { return in_frames_; }
    std::uint64_t out_frames() const { return out_frames_; }
    std::uint64_t delay() const { return out_frames_ / 2; }

    // The current block's input of one channel (in_frames values, full scale 1.0).
    double* input(std::size_t channel) { return segments_[channel].data() + next_slot_ * in_frames_; }
    // Takes the block in every channel's input; returns how many output frames it made (0, or a
    // whole number of blocks).
    std::uint64_t run();
    // The output of the last run that made any, of one channel (as many frames as it returned).
    const double* output(std::size_t channel) const {
        return outputs_[channel].data() + (kSlots - made_blocks_) * out_frames_;
    }
    // Forgets every earlier block.
    void reset();
    // Inverse transforms per transform (1: one of the whole length).
    std::uint64_t output_split() const { return out_split_; }

private:
    static constexpr std::uint64_t kSlots = kBlocksPerTransform + 1;  // blocks per transformed segment

    // z = x h over the first bins. `zs` may be `xs`.
    using Multiply = void (*)(const Complex* x, const Complex* h, Complex* z, std::uint64_t bins);
    // out[a x parts + q] = rows[q x stride + a] for a in [first, end).
    using Interleave = void (*)(const double* rows, std::uint64_t stride, std::uint64_t first, std::uint64_t end,
                                double* out, std::uint64_t parts);

    SyncConverter(RealFft in_fft, RealFft out_fft) : in_fft_(std::move(in_fft)), out_fft_(std::move(out_fft)) {}
    void transform();
    void run_split_output(const Complex* freq, double* out);

    RealFft in_fft_;   // length kSlots x in_frames
    RealFft out_fft_;  // length kSlots x out_frames, or that / out_split
    std::uint64_t out_split_ = 1;
    Multiply multiply_ = nullptr;
    Interleave interleave_ = nullptr;  // only with a split output side
    std::uint64_t next_slot_ = kSlots - 1;  // where the next block goes in each segment
    std::uint64_t pending_blocks_ = 0;      // blocks taken since the last transform
    std::uint64_t made_blocks_ = 0;         // output blocks the last transform made
    // With a split output side: the response shifted for each output phase, and room for one
    // part's bins and every part's samples.
    std::vector<FftwBuffer<Complex>> shifted_responses_;
    FftwBuffer<double> parts_;
    std::uint64_t part_stride_ = 0;  // samples from one part's start to the next in parts_
    FftwBuffer<Complex> part_spectrum_;
    std::uint64_t in_frames_ = 0;
    std::uint64_t out_frames_ = 0;
    std::uint64_t shared_bins_ = 0;  // bins both sides hold
    FftwBuffer<Complex> response_;   // the filter's spectrum, scaled for the inverse transform
    FftwBuffer<Complex> spectrum_;
    std::vector<FftwBuffer<double>> segments_;  // per channel: the block before and the blocks since
    std::vector<FftwBuffer<double>> outputs_;   // per channel: kSlots x out_frames
};

}  // namespace engine::detail
