#pragma once
// Long FIR filters (room correction, headphone responses) for the sound-processing chain: the
// impulse responses resampled once per output rate, cut into equal partitions and kept as
// spectra, then uniformly partitioned overlap-save convolution block by block. Preparation runs
// on opening and settings threads; the render thread only looks a prepared filter up, without
// waiting, and convolves with it.

#include "engine/dsp/convolution.h"
#include "support/error.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine::detail {
class RealFft;
}  // namespace engine::detail

namespace engine {

// The impulse responses prepared for one output rate; immutable once made.
struct RateFilter {
    // Per response channel, `partitions` x `bins` values, partition 0 first, already scaled by
    // 1/(2B) so the inverse transform needs no normalisation.
    std::vector<std::vector<std::complex<double>>> spectra;
    std::uint64_t block = 0;       // B: frames per block and per partition
    std::uint64_t bins = 0;        // B + 1
    std::uint64_t partitions = 0;  // P
    std::uint32_t rate = 0;
    // The real transform of length 2B, shared by every filter and state of that length. Plans
    // live for the whole process, so dropping a filter on a render thread never reaches FFTW's
    // planner lock.
    const detail::RealFft* fft = nullptr;
};

}  // namespace engine

namespace engine::convolve {

// Frames per block for an output rate: about 21 ms of audio, a power of two within 256..16384.
std::uint64_t block_length(std::uint32_t rate);

// One response resampled from rate `from` to rate `to` with a Blackman-windowed sinc (cut-off
// at 0.97 of the lower Nyquist frequency); leads in by the filter's half width and drops
// trailing near-zero samples. Unchanged when the rates are equal.
std::vector<double> resample_response(const std::vector<double>& response, std::uint32_t from, std::uint32_t to);

// The one-per-rate cache of prepared filters; never shrinks.
class RateFilterCache {
public:
    // Waits for the lock.
    std::shared_ptr<const RateFilter> find(std::uint32_t rate) const;
    // Never waits: nothing while the lock is held.
    std::shared_ptr<const RateFilter> try_find(std::uint32_t rate) const;
    // Keeps `filter` unless one for its rate got in first; returns the one kept.
    std::shared_ptr<const RateFilter> insert(std::shared_ptr<const RateFilter> filter);
    // Holds the lock, as a preparation does for its lookups (for tests of the render-thread path).
    std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }

private:
    std::shared_ptr<const RateFilter> find_locked(std::uint32_t rate) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const RateFilter>> filters_;
};

// What a supplier of settings gives to make a convolver.
struct ImpulseResponses {
    std::string name;                           // for the log and the status line
    std::vector<std::vector<double>> channels;  // one per output channel, or one for all
    std::uint32_t rate = 0;                     // sample rate of the responses
    std::uint64_t identity = 0;                 // equal identities are the same settings value
    double protection_db = 0;                   // attenuation against overload that goes with them
};

class Convolver final : public engine::Convolver {
public:
    // Fails on a zero rate or a sample that is not finite.
    static support::Result<std::shared_ptr<Convolver>> create(ImpulseResponses responses);

    std::uint64_t identity() const override { return identity_; }
    const std::string& name() const { return name_; }
    std::uint32_t ir_rate() const { return ir_rate_; }
    double protection_db() const { return protection_db_; }
    const std::vector<std::vector<double>>& impulse_responses() const { return impulse_responses_; }

    // Waits for the cache lock only for lookups and the final insert; the heavy work runs
    // outside it. Nothing when the transform cannot be planned (logged).
    std::shared_ptr<const RateFilter> prepare(std::uint32_t rate) override;
    std::shared_ptr<const RateFilter> filter_for_rate(std::uint32_t rate) const override {
        return rate_filters_.try_find(rate);
    }
    std::string status_line() const override;
    std::unique_ptr<engine::ConvolutionState> new_state(std::shared_ptr<const RateFilter> filter,
                                                        std::size_t channels) const override;

    RateFilterCache& rate_filters() { return rate_filters_; }

    explicit Convolver(ImpulseResponses responses);  // use `create`

private:
    std::string name_;
    std::vector<std::vector<double>> impulse_responses_;
    std::uint64_t identity_;
    double protection_db_;
    std::uint32_t ir_rate_;
    RateFilterCache rate_filters_;
};

}  // namespace engine::convolve
