/*
 * Runs on the render thread once create has set everything up. Each process call first looks for
 * changed settings, then cuts the block at the frames where gain events start, and sends each
 * segment through the current chain into work_. During a cross-fade the old chain fills fade_work_
 * from the same input and the two are blended before the quantiser writes integers back into the
 * caller's buffer. A generation number kept here is compared with the one in DspShared to decide
 * when a new chain is due.
 */
#include "engine/dsp/processor.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

constexpr std::size_t kReservedFrames = 8192;
constexpr std::uint64_t kFadeMs = 30;
constexpr double kFromSample = 1.0 / 2147483648.0;

// Quantisation step in 32-bit sample units for the output's format.
double step_for(output::SampleFormat format) {
    // One step of the output format seen in 32-bit samples: 16 bits leave 16 low bits, so 2^16 =
    // 65536, and 24 bits leave 8, so 2^8 = 256.
    switch (format) {
        case output::SampleFormat::Int16: return 65536;
        case output::SampleFormat::Int24Packed:
        case output::SampleFormat::Int24In32: return 256;
        default: return 1;
    }
}

bool dither_for(output::SampleFormat format) { return step_for(format) > 1; }

}  // namespace

std::pair<GainEventProducer, std::unique_ptr<DspProcessor>> DspProcessor::create(
    std::shared_ptr<DspShared> shared, std::uint32_t rate, std::uint64_t channels, output::SampleFormat format) {
    auto events = std::make_shared<GainEventRing>();
    // Registered before the snapshot, so a set_settings call that lists the rates after this point
    // prepares its filters for this rate too.
    shared->add_rate(rate);
    // Convolution filters are prepared here, on the opening thread, never on the render thread.
    if (auto conv = shared->snapshot().convolution) conv->prepare(rate);
    auto processor = std::make_unique<DspProcessor>(std::move(shared), events, rate, channels, format);
    return {GainEventProducer(events), std::move(processor)};
}

DspProcessor::DspProcessor(std::shared_ptr<DspShared> shared, std::shared_ptr<GainEventRing> events,
                           std::uint32_t rate, std::uint64_t channels, output::SampleFormat format)
    : shared_(std::move(shared)),
      events_(std::move(events)),
      rate_(rate),
      channels_(channels),
      fade_len_(std::max<std::uint64_t>(1, std::uint64_t{rate} * kFadeMs / 1000)) {
    quantiser_.step = step_for(format);
    quantiser_.dither = dither_for(format);
    // Capacity is taken here so that the resize calls on the render thread do not allocate for
    // pieces of up to kReservedFrames frames.
    work_.reserve(channels * kReservedFrames);
    fade_work_.reserve(channels * kReservedFrames);
}

void DspProcessor::rebuild_if_changed() {
    // Read once before trying the lock; settings stored in between cause one more rebuild later.
    const std::uint64_t gen = shared_->generation();
    // generation_ starts at 0 and the shared counter at 1, so the first block gets past this check
    // and builds the initial chain.
    if (gen == generation_) return;
    bool built = false;
    std::optional<DspChain> next;
    shared_->try_read_settings([&](const DspSettings& settings) {
        std::shared_ptr<const RateFilter> filter;
        if (settings.convolution) {
            filter = settings.convolution->filter_for_rate(rate_);
            if (!filter) return;  // not prepared yet: keep the old chain
        }
        if (processing_active(settings)) {
            next = DspChain::build(settings, rate_, channels_, std::move(filter));
        }
        built = true;
    });
    // With the lock taken or the filter missing, generation_ keeps its old value, and the next
    // block tries again.
    if (!built) return;
    const std::uint64_t previous = std::exchange(generation_, gen);
    // The first build has nothing to fade from. Later ones hand over chain_ even when it is empty,
    // which fades from the unprocessed signal; a fade already running is replaced and starts again
    // at 0.
    if (previous != 0) {
        fading_chain_.emplace(std::move(chain_));
        fade_pos_ = 0;
    }
    chain_ = std::move(next);
}

void DspProcessor::apply_event(const GainEvent& event) {
    // NaN is no gain; an infinity saturates at the clamp.
    norm_db_ = std::isnan(event.gain_db) ? 0.0f : event.gain_db;
    // Decibels to a linear factor: -6 dB gives 10^(-0.3), about 0.501.
    norm_gain_ = std::pow(10.0, applied_normalization_db(event.gain_db) / 20.0);
    shared_->set_normalization_db(event.gain_db);
}

void DspProcessor::process(std::int32_t* samples, std::size_t len, std::uint64_t position) {
    rebuild_if_changed();
    if (channels_ == 0 || len < channels_) return;
    const std::uint64_t frames = len / channels_;
    std::uint64_t done = 0;
    while (done < frames) {
        std::uint64_t end = frames;
        for (;;) {
            if (!pending_event_) pending_event_ = events_->pop();
            if (!pending_event_) break;
            // Events that are due or late apply at once, and the loop goes on, so of several for
            // the same frame the last one pushed wins.
            if (pending_event_->frame <= position + done) {
                apply_event(*pending_event_);
                pending_event_.reset();
                continue;
            }
            // The event lies beyond position + done, so end is greater than done and the outer
            // loop advances. With position 1000, 512 frames and an event at 1200, the first
            // segment is 200 frames and the next 312.
            end = std::min<std::uint64_t>(frames, pending_event_->frame - position);
            break;
        }
        process_segment(samples + done * channels_, end - done);
        done = end;
    }
}

void DspProcessor::process_segment(std::int32_t* samples, std::size_t frames) {
    if (!chain_ && !fading_chain_ && !always_quantize_) return;  // bit-exact pass-through
    while (frames > 0) {
        std::size_t piece = frames;
        // A piece stops where the fade ends, so the rest of the segment runs without the old
        // chain. At 48000 Hz the fade is 1440 frames.
        if (fading_chain_) piece = std::min<std::uint64_t>(piece, fade_len_ - fade_pos_);
        const std::size_t count = piece * channels_;

        if (chain_) {
            chain_->process_block(samples, count, work_, norm_gain_);
        } else {
            work_.resize(count);
            for (std::size_t i = 0; i < count; ++i) work_[i] = samples[i] * kFromSample;
        }
        bool active = chain_.has_value();
        if (fading_chain_) {
            auto& old = *fading_chain_;
            if (old) {
                old->process_block(samples, count, fade_work_, norm_gain_);
                active = true;
            } else {
                fade_work_.resize(count);
                for (std::size_t i = 0; i < count; ++i) fade_work_[i] = samples[i] * kFromSample;
            }
            const double len = static_cast<double>(fade_len_);
            for (std::size_t k = 0; k < piece; ++k) {
                // The weight runs from 1/fade_len_ to exactly 1 on the last frame, so dropping the
                // old chain afterwards causes no jump.
                const double w = static_cast<double>(fade_pos_ + k + 1) / len;
                for (std::size_t c = 0; c < channels_; ++c) {
                    const std::size_t i = k * channels_ + c;
                    work_[i] = work_[i] * w + fade_work_[i] * (1 - w);
                }
            }
            fade_pos_ += piece;
            if (fade_pos_ >= fade_len_) fading_chain_.reset();
        }
        const std::uint64_t clipped = quantiser_.quantise(work_.data(), samples, count);
        // Clipping is counted when a chain took part in the piece, not when the samples merely
        // passed through the quantiser.
        if (clipped != 0 && active) shared_->add_clipped(clipped);
        samples += count;
        frames -= piece;
    }
}

void DspProcessor::reset() {
    pending_event_.reset();
    events_->clear();
    if (chain_) chain_->reset();
    fading_chain_.reset();
}

}  // namespace engine
