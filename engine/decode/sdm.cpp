/*
 * Converts a PCM decoder's output into DSD bits packed 16 to a DoP sample. decode pulls blocks
 * from the inner decoder, brings them to an eighth of the DSD rate where needed and passes them to
 * modulate_pending, which interpolates each PCM frame to 8 steps and runs one noise shaper per
 * channel. Two PCM frames therefore make one output frame. Half-filled words, the last input value
 * and the shaper states carry over between blocks, so block sizes do not affect the bits; seek
 * clears all of these but the shaper states.
 */
#include "engine/decode/sdm.h"

#include "engine/frame_math.h"
#include "support/log.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace engine {

namespace {

constexpr std::string_view log_target = "engine::sdm";

namespace text {
constexpr std::string_view refused = "이 곡은 DSD로 변환할 수 없어요";
constexpr std::string_view name = "DSD{}";
constexpr std::string_view note = "PCM → {} 변환 ({:.4f} MHz, 6차 델타-시그마)";
constexpr std::string_view family_note = "{} kHz → {} kHz 계열 리샘플링, {}";
constexpr std::string_view joined_note = "{}, {}";
constexpr std::string_view opened = "PCM → {}: {} Hz → {} Hz (보간 {}배) → {} Hz";
}  // namespace text

// The loop is reset when its filter sum leaves this range.
constexpr double kUnstable = 8.0;
// The modulator runs 6 dB below full scale, where the sixth-order loop stays stable.
constexpr double kInputScale = 0.5;
// Maps 32-bit samples to -1.0 up to just under 1.0; with kInputScale the modulator sees at most
// 0.5 in magnitude.
constexpr double kSampleScale = 1.0 / 2147483648.0;
constexpr std::uint64_t kInterpolation = 8;
constexpr std::uint64_t kBitsPerWord = 16;

struct CoefficientSet {
    std::array<double, 6> b;
    std::array<double, 6> a;
};

constexpr std::array<double, 6> kFeedbackHigh = {-5.328212053469109, 11.863003195415855, -14.124269452197877,
                                                 9.483023292481706,  -3.403685900576206, 0.5101609835109296};

// Ordered by rising DSD rate, each entry with b before a; noise_shaper_for_rate picks the index.
constexpr std::array<CoefficientSet, 4> kSets = {{
    {{-5.997297092574794, 14.989190156190128, -19.983786127062082, 14.989190156190126, -5.997297092574793,
      0.9999999999999998},
     {-5.3269518471475035, 11.857528688867495, -14.114720698570919, 9.474666763230958, -3.400017537108661,
      0.509514911211555}},
    {{-5.99932421478982, 14.997296970794348, -19.995945512006426, 14.997296970794352, -5.999324214789821, 1.0},
     {-5.327960020993529, 11.861908211464828, -14.122359357958588, 9.481351520294508, -3.402951953857312,
      0.5100317091275003}},
    {{-5.999831050050162, 14.999324207178102, -19.998986314255838, 14.9993242071781, -5.999831050050162, 1.0},
     kFeedbackHigh},
    {{-5.999957762284581, 14.999831049574421, -19.999746574579678, 14.999831049574421, -5.999957762284581, 1.0},
     kFeedbackHigh},
}};

// 48 kHz family: a multiple of 8000 that is not one of 11025.
bool is_48k_family(std::uint32_t rate) { return rate % 8000 == 0 && rate % 11025 != 0; }

// Names the rate by its multiple of its family's base: 2822400 / 44100 and 3072000 / 48000 both
// give DSD64.
std::string dsd_name(std::uint32_t dsd_rate) {
    return fmt::format(text::name, dsd_rate % 44100 == 0 ? dsd_rate / 44100 : dsd_rate / 48000);
}

// Shortest decimal: 44100 gives 44.1, 48000 gives 48, 22050 gives 22.05.
std::string khz(std::uint32_t rate) { return fmt::format("{}", static_cast<double>(rate) / 1000.0); }

// Built from the inside out: the conversion, then in front of it the family change if there is one
// (44100 Hz to 3072000 Hz reads 44.1 to 48), then the inner decoder's own note.
std::string conversion_note(const TrackInfo& inner, std::uint32_t inner_rate, std::uint32_t dsd_rate) {
    std::string note = fmt::format(text::note, dsd_name(dsd_rate), static_cast<double>(dsd_rate) / 1e6);
    if (is_48k_family(inner_rate) != is_48k_family(dsd_rate)) {
        note = fmt::format(text::family_note, khz(inner_rate), is_48k_family(dsd_rate) ? "48" : "44.1", note);
    }
    if (inner.note) note = fmt::format(text::joined_note, *inner.note, note);
    return note;
}

DecoderError refusal() { return DecoderError::unsupported(std::string(text::refused)); }

}  // namespace

// With e = y - v as the quantizer's error, the new state is e minus the sum of a[k] * s[k], which
// filters e by 1/A. As v adds (b - a) * s to the input, the output works out as y = u + (B/A) e:
// the signal passes unchanged and only the error is shaped. From a cleared state, u = 0.3 gives a
// set bit and s[0] = 1 - 0.3 = 0.7.
bool NoiseShaper::step(double u) {
    auto& s = shaper_state;
    double v = u;
    for (std::size_t k = 0; k < 6; ++k) v += loop_coefs[k] * s[k];
    double feedback = 0.0;
    // NaN needs its own test because comparing it with kUnstable is false. After a reset the step
    // goes on with the bare input, and feedback stays 0 to match the cleared state.
    if (std::isnan(v) || std::fabs(v) >= kUnstable) {
        s.fill(0.0);
        ++resets;
        v = u;
    } else {
        for (std::size_t k = 0; k < 6; ++k) feedback += feedback_coefs[k] * s[k];
    }
    const bool bit = v >= 0.0;
    const double y = bit ? 1.0 : -1.0;
    // Moves from the oldest end so that no value is overwritten before it is copied. Both sums
    // above need the unshifted states.
    for (std::size_t k = 5; k > 0; --k) s[k] = s[k - 1];
    s[0] = y - v - feedback;
    return bit;
}

NoiseShaper noise_shaper_for_rate(std::uint32_t dsd_rate) {
    // A rate equal to a limit takes the higher set: 3072000 uses set 0, 5644800 set 1, and
    // 22579200 or more set 3.
    const std::size_t set = dsd_rate < 5644800 ? 0 : dsd_rate < 11289600 ? 1 : dsd_rate < 22579200 ? 2 : 3;
    NoiseShaper shaper;
    for (std::size_t k = 0; k < 6; ++k) {
        shaper.loop_coefs[k] = kSets[set].b[k] - kSets[set].a[k];
        shaper.feedback_coefs[k] = kSets[set].a[k];
    }
    return shaper;
}

std::expected<std::unique_ptr<SigmaDeltaModulator>, DecoderError> SigmaDeltaModulator::create(Decoder inner,
                                                                                               std::uint32_t dsd_rate) {
    // This refers into `inner`, so its uses must all come before `inner` is moved into the new
    // object.
    const TrackInfo& in = inner.info;
    // Zero channels or a zero rate would end up as a divisor later, and a multiple of 16 makes
    // both dsd_rate / 8 and dsd_rate / 16 exact.
    if (in.delivered_is_dop || in.delivered.channels == 0 || in.delivered.rate == 0 || dsd_rate % 16 != 0) {
        return std::unexpected(refusal());
    }
    const std::uint32_t inner_rate = in.delivered.rate;
    const std::uint32_t pcm_rate = dsd_rate / 8;
    const std::uint32_t dop_rate = dsd_rate / 16;
    std::optional<Resampler> resampler;
    if (inner_rate != pcm_rate) {
        auto made = Resampler::create(inner_rate, pcm_rate, in.delivered.channels, ResampleFilter::LinearPhase);
        if (!made) return std::unexpected(DecoderError::unsupported(made.error().text));
        resampler = std::move(*made);
    }

    TrackInfo info = in;
    if (info.total_frames) {
        std::uint64_t frames = *info.total_frames;
        if (resampler) frames = frame_math::scale_up(frames, pcm_rate, inner_rate);
        // Rounds up, as decode pads an odd last frame: 5 PCM frames make 3 DoP frames. Written
        // this way, the sum cannot overflow.
        info.total_frames = frames / 2 + frames % 2;
    }
    info.delivered = SourceFormat{dop_rate, 24, in.delivered.channels};
    info.delivered_is_dop = true;
    info.note = conversion_note(in, inner_rate, dsd_rate);

    support::log_info(log_target, fmt::runtime(text::opened), dsd_name(dsd_rate), inner_rate, pcm_rate,
                      kInterpolation, dsd_rate);
    return std::unique_ptr<SigmaDeltaModulator>(
        new SigmaDeltaModulator(std::move(inner), std::move(info), std::move(resampler), dsd_rate));
}

// inner_ is declared first and so initialized first; the rate and channel count are read from it,
// not from the moved-from parameter.
SigmaDeltaModulator::SigmaDeltaModulator(Decoder inner, TrackInfo info, std::optional<Resampler> resampler,
                                         std::uint32_t dsd_rate)
    : inner_(std::move(inner)),
      info_(std::move(info)),
      resampler_(std::move(resampler)),
      dsd_rate_(dsd_rate),
      inner_rate_(inner_.info.delivered.rate),
      channels_(inner_.info.delivered.channels),
      steps_(kInterpolation),
      previous_(channels_),
      shapers_(channels_, noise_shaper_for_rate(dsd_rate)),
      words_(channels_, 0) {}

// Keeps pulling until there is output, since a short block may not complete a 16-bit word. An
// empty result thus means the end, and it repeats on further calls until seek clears ended_.
BlockResult SigmaDeltaModulator::decode() {
    output_.clear();
    while (output_.empty() && !ended_) {
        auto block = inner_.next_block();
        if (!block) return std::unexpected(block.error());
        if (*block) {
            if (resampler_) {
                resampler_->process(**block, pending_);
            } else {
                pending_.insert(pending_.end(), (*block)->begin(), (*block)->end());
            }
        } else {
            // The resampler's tail must be in pending_ before the frames are counted for padding.
            if (resampler_) resampler_->flush(pending_);
            // The last output sample must be complete: pad to an even number of PCM frames.
            const std::uint64_t left = pending_.size() / channels_ + bits_ / steps_;
            // bits_ / steps_ is 1 when a half-filled word waits, else 0. Three pending frames with
            // 8 bits waiting make 4 and need nothing; without them, one frame of zeros is added.
            if (left % 2 != 0) pending_.insert(pending_.end(), channels_, 0);
            ended_ = true;
        }
        modulate_pending();
    }
    if (output_.empty()) return std::optional<Block>();
    return std::optional<Block>(Block(output_));
}

// Consumes all of pending_, which must hold whole interleaved frames. An odd frame leaves 8 bits
// per channel in words_ for the next call.
void SigmaDeltaModulator::modulate_pending() {
    const std::uint64_t frames = pending_.size() / channels_;
    output_.reserve(output_.size() + (frames / 2 + 1) * channels_);
    const double step_size = 1.0 / static_cast<double>(steps_);
    const std::int32_t* sample = pending_.data();
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (std::uint64_t c = 0; c < channels_; ++c) {
            const double x = static_cast<double>(*sample++) * kSampleScale * kInputScale;
            // The first frame after creation or a seek has no predecessor, so it is held flat
            // instead of ramping up from zero.
            const double e = previous_[c].value_or(x);
            previous_[c] = x;
            NoiseShaper& shaper = shapers_[c];
            std::uint32_t word = words_[c];
            for (std::uint64_t j = 1; j <= steps_; ++j) {
                // Runs from just past the previous value up to x itself: from 0 to 0.4 the steps
                // are 0.05, 0.10 and so on to 0.40.
                const double u = (step_size * static_cast<double>(j)) * (x - e) + e;
                // Shifting left puts the earliest of the 16 bits highest, at bit 15 here and bit
                // 23 once packed.
                word = word * 2 + (shaper.step(u) ? 1u : 0u);
            }
            words_[c] = word;
        }
        // Counted once per frame, after all channels, because their words fill in step.
        bits_ += steps_;
        if (bits_ >= kBitsPerWord) {
            for (std::uint64_t c = 0; c < channels_; ++c) {
                // Leaves bits 24 and up zero: a word of 0xAAAA becomes 0x00AAAA00.
                output_.push_back(static_cast<std::int32_t>((words_[c] & 0xFFFFu) << 8));
                words_[c] = 0;
            }
            bits_ = 0;
        }
    }
    pending_.clear();
}

// Converts the DoP frame to the inner decoder's rate and the frame reached back again: at DSD rate
// 2822400 over 44100 Hz, DoP frame 176400 is inner frame 44100. If the inner seek fails, nothing
// in this object has changed yet.
SeekResult SigmaDeltaModulator::seek(std::uint64_t frame) {
    const std::uint64_t dop_rate = dsd_rate_ / 16;
    auto reached = inner_.seek(frame_math::scale(frame, inner_rate_, dop_rate));
    if (!reached) return std::unexpected(reached.error());
    // The shaper states run on: only the input side restarts.
    if (resampler_) resampler_->reset();
    // Otherwise the first steps would ramp from a sample of the old position.
    for (auto& p : previous_) p.reset();
    // Drops a half-filled word, so the next output sample starts with bits from the new position
    // and both its frames belong together.
    for (auto& w : words_) w = 0;
    bits_ = 0;
    pending_.clear();
    ended_ = false;
    return frame_math::scale(*reached, dop_rate, inner_rate_);
}

}  // namespace engine
