#pragma once
// What the sound-processing chain needs of a convolution filter set. The chain only holds these
// interfaces; the convolution engine implements them. Without a `Convolver` in the settings none
// of this is ever called.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace engine {

// A filter prepared for one output rate; opaque to the chain.
struct RateFilter;

// Per-chain convolution state, owned by one render thread.
class ConvolutionState {
public:
    virtual ~ConvolutionState() = default;
    // Convolves interleaved samples in place; a partial trailing frame is ignored.
    virtual void process(double* samples, std::size_t count) = 0;
    // Zeroes every buffer, delay line and position.
    virtual void reset() = 0;
};

class Convolver {
public:
    virtual ~Convolver() = default;
    // Two convolvers are the same settings value when their identities are equal.
    virtual std::uint64_t identity() const = 0;
    // Prepares and caches the filter for a rate; may take long, never called on a render thread.
    virtual std::shared_ptr<const RateFilter> prepare(std::uint32_t rate) = 0;
    // The cached filter for a rate, or nothing; never waits (render thread).
    virtual std::shared_ptr<const RateFilter> filter_for_rate(std::uint32_t rate) const = 0;
    virtual std::string status_line() const = 0;
    // `ConvolutionState::new`: a state over a prepared filter for the given channel count.
    virtual std::unique_ptr<ConvolutionState> new_state(std::shared_ptr<const RateFilter> filter,
                                                        std::size_t channels) const = 0;
};

}  // namespace engine
