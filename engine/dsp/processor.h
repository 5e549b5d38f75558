#pragma once
// The per-source sound processing that runs on the output's render thread: rebuilds its chain
// when the shared settings change (cross-fading 30 ms from the old chain to the new), applies
// each track's normalisation gain at the frame where the track starts, and quantises back to the
// output's bit depth. It never waits for a lock and does not allocate in the steady state.

#include "engine/dsp/chain.h"
#include "engine/dsp/gain_events.h"
#include "engine/dsp/settings.h"
#include "engine/output/output.h"
#include "engine/source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace engine {

class DspProcessor final : public SampleProcessor {
public:
    // `DspProcessor::new`, on the opening thread (never the render thread): registers the rate,
    // prepares convolution for it and returns the producer end of the processor's gain events.
    // The processor goes to the track's `SampleSource`.
    static std::pair<GainEventProducer, std::unique_ptr<DspProcessor>> create(std::shared_ptr<DspShared> shared,
                                                                              std::uint32_t rate,
                                                                              std::uint64_t channels,
                                                                              output::SampleFormat format);

    // Render thread: processes `len` interleaved samples in place; `position` is the
    // frames_played value of the first frame.
    void process(std::int32_t* samples, std::size_t len, std::uint64_t position);
    void process(std::span<std::int32_t> samples, std::uint64_t position) override {
        process(samples.data(), samples.size(), position);
    }

    // Render thread, at a flush: drops pending gain events and the cross-fade and restarts every
    // filter from silence. Chain, generation, normalisation gain and dither state stay.
    void reset() override;

    // Output has 16 or 24 bits: quantise with TPDF dither.
    bool dither() const { return quantiser_.dither; }
    // Pass blocks through the quantiser even without processing (set by the player when the
    // track is resampled or its depth reduced and `dither` is set).
    bool always_quantize() const { return always_quantize_; }
    void set_always_quantize(bool on) { always_quantize_ = on; }

    double step() const { return quantiser_.step; }
    std::uint64_t fade_len() const { return fade_len_; }
    bool fading() const { return fading_chain_.has_value(); }
    bool has_chain() const { return chain_.has_value(); }
    float norm_db() const { return norm_db_; }

    // Use `create`, which also registers the rate and prepares convolution.
    DspProcessor(std::shared_ptr<DspShared> shared, std::shared_ptr<GainEventRing> events,
                 std::uint32_t rate, std::uint64_t channels, output::SampleFormat format);

private:
    void rebuild_if_changed();
    void apply_event(const GainEvent& event);
    void process_segment(std::int32_t* samples, std::size_t frames);

    std::optional<GainEvent> pending_event_;
    std::optional<DspChain> chain_;
    // The chain being faded out; holds an empty optional when the faded-out state had none.
    std::optional<std::optional<DspChain>> fading_chain_;
    std::vector<double> work_;
    std::vector<double> fade_work_;
    std::shared_ptr<DspShared> shared_;
    std::shared_ptr<GainEventRing> events_;
    std::uint64_t generation_ = 0;
    std::uint32_t rate_ = 0;
    std::uint64_t channels_ = 0;
    std::uint64_t fade_pos_ = 0;
    std::uint64_t fade_len_ = 1;
    double norm_gain_ = 1;
    float norm_db_ = 0;
    Quantiser quantiser_;
    bool always_quantize_ = false;
};

}  // namespace engine
