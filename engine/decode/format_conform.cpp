/*
 * Turns decoded samples of a foreign rate or channel count into the track's format, working on one
 * stretch of equal format at a time. convert opens a stretch through begin_stretch, which prepares
 * the weights and the resampler; the samples are then mixed first and resampled second, and
 * appended to the caller's buffer. The open stretch, its weights and the resampler carry over
 * between calls, so a stretch has to be closed, by end_stretch to keep its tail or by interrupt to
 * drop it.
 */
#include "engine/decode/format_conform.h"

#include "support/log.h"
#include "support/numeric.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace engine {

namespace {

constexpr std::string_view log_target = "engine::decoder";

namespace text {
// Filled with the stretch's format first and the track's second; the refusal below takes them the
// other way round.
constexpr std::string_view stretch_converted = "곡과 다른 형식의 구간을 곡의 형식으로 바꿔 재생해요: {} → {}";
constexpr std::string_view no_conversion = "재생 중에 오디오 형식이 바뀌었는데 바꿀 방법이 없어 곡을 끝냈어요: {} → {}";
}  // namespace text

// Speaker positions of the usual layout of each channel count (WAVE's order).
enum Position : std::uint8_t { FL, FR, FC, LFE, BL, BR, BC, SL, SR, positions };

constexpr std::size_t max_layout = 8;

// The order within each array is the order of the interleaved channels. The arrays are static, so
// the returned span stays valid; an empty one means no layout for that count.
std::span<const Position> layout_of(std::uint16_t channels) {
    static constexpr Position mono[] = {FC};
    static constexpr Position stereo[] = {FL, FR};
    static constexpr Position three[] = {FL, FR, FC};
    static constexpr Position quad[] = {FL, FR, FC, BC};
    static constexpr Position five[] = {FL, FR, FC, BL, BR};
    static constexpr Position five_one[] = {FL, FR, FC, LFE, BL, BR};
    static constexpr Position six_one[] = {FL, FR, FC, LFE, BC, SL, SR};
    static constexpr Position seven_one[] = {FL, FR, FC, LFE, BL, BR, SL, SR};
    switch (channels) {
        case 1: return mono;
        case 2: return stereo;
        case 3: return three;
        case 4: return quad;
        case 5: return five;
        case 6: return five_one;
        case 7: return six_one;
        case 8: return seven_one;
        default: return {};
    }
}

}  // namespace

std::optional<std::vector<double>> channel_mix(std::uint16_t from, std::uint16_t to) {
    const auto in = layout_of(from);
    const auto out = layout_of(to);
    if (in.empty() || out.empty()) return std::nullopt;
    std::array<int, positions> row{};  // the output channel of a position, -1 when absent
    row.fill(-1);
    for (std::size_t o = 0; o < out.size(); ++o) row[out[o]] = static_cast<int>(o);
    const auto has = [&](Position p) { return row[p] >= 0; };

    // One row for each output channel, one column for each input channel: stereo to mono is a
    // single row of two weights.
    std::vector<double> mix(out.size() * in.size(), 0.0);
    const auto add = [&](Position to_position, std::size_t column, double weight) {
        mix[static_cast<std::size_t>(row[to_position]) * in.size() + column] += weight;
    };
    constexpr double minus_3db = 0.70710678118654752440;
    // A position the output lacks goes to the pair (or the single one) nearest to it there is.
    const auto spread = [&](std::size_t column, Position left, Position right, double weight) {
        add(left, column, weight);
        add(right, column, weight);
    };
    // Tries the other pair on the same side, then the single back centre, then the front of that
    // side. Only a mono output gets to the last line.
    const auto to_surround = [&](std::size_t column, Position same_side, bool left) {
        if (has(same_side)) return add(same_side, column, 1.0);
        if (has(BC)) return add(BC, column, minus_3db);
        if (has(FL)) return add(left ? FL : FR, column, minus_3db);
        add(FC, column, 0.5);
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        const Position p = in[i];
        if (has(p)) {
            add(p, i, 1.0);
            continue;
        }
        switch (p) {
            case FC:
                // Mono played on two speakers is the same signal on both.
                spread(i, FL, FR, from == 1 ? 1.0 : minus_3db);
                break;
            // Every layout but mono has both fronts, so the centre is certain to be there.
            case FL:
            case FR: add(FC, i, minus_3db); break;
            case LFE: break;
            case BL: to_surround(i, SL, true); break;
            case BR: to_surround(i, SR, false); break;
            case SL: to_surround(i, BL, true); break;
            case SR: to_surround(i, BR, false); break;
            case BC:
                if (has(BL)) spread(i, BL, BR, minus_3db);
                else if (has(SL)) spread(i, SL, SR, minus_3db);
                else if (has(FL)) spread(i, FL, FR, minus_3db);
                else add(FC, i, 0.5);
                break;
            case positions: break;
        }
    }
    // One divisor serves all rows, which keeps the balance between the outputs. For 5.1 to stereo
    // the left row adds up to 1 + 0.707 + 0.707 = 2.414, so its front weight becomes 0.414 and the
    // other two 0.293. Stereo to mono adds up to 1.414, which leaves 0.5 each.
    double loudest = 0.0;
    for (std::size_t o = 0; o < out.size(); ++o) {
        double sum = 0.0;
        for (std::size_t i = 0; i < in.size(); ++i) sum += std::abs(mix[o * in.size() + i]);
        loudest = std::max(loudest, sum);
    }
    if (loudest > 1.0) {
        for (double& weight : mix) weight /= loudest;
    }
    return mix;
}

// The stretch is recorded only once every step has succeeded, so after a refusal the next convert
// call starts over here.
std::expected<void, DecoderError> FormatConform::begin_stretch(std::uint32_t rate, std::uint16_t channels) {
    const SourceFormat other{rate, track_.bits, channels};
    const auto refuse = [&] {
        return std::unexpected(DecoderError::decode(
            fmt::format(fmt::runtime(text::no_conversion), track_.display(), other.display())));
    };
    mix_.clear();
    if (channels != track_.channels) {
        auto mix = channel_mix(channels, track_.channels);
        if (!mix) return refuse();
        mix_ = std::move(*mix);
    }
    if (rate == 0) return refuse();
    // The resampler runs on samples already mixed to the track's channels, so only a new source
    // rate calls for another one, not a new channel count.
    if (rate != track_.rate && (!resampler_ || resampler_->from_rate() != rate)) {
        auto made = Resampler::create(rate, track_.rate, track_.channels, ResampleFilter::LinearPhase);
        if (!made) return refuse();
        resampler_.emplace(std::move(*made));
    }
    stretch_ = Stretch{rate, channels};
    // Logged for the first stretch of this object only, however many follow.
    if (!std::exchange(warned_, true)) {
        support::log_warn(log_target, fmt::runtime(text::stretch_converted), other.display(), track_.display());
    }
    return {};
}

std::expected<void, DecoderError> FormatConform::convert(std::uint32_t rate, std::uint16_t channels,
                                                         std::span<const std::int32_t> samples,
                                                         support::SampleBuffer& out) {
    // The old stretch must be flushed before begin_stretch replaces the weights and perhaps the
    // resampler, or its tail would be lost.
    if (stretch_ && (stretch_->rate != rate || stretch_->channels != channels)) end_stretch(out);
    if (!stretch_) {
        if (auto begun = begin_stretch(rate, channels); !begun) return begun;
    }
    // An incomplete frame at the end of the samples is left out, and a count of zero channels does
    // not divide.
    const std::size_t frames = channels ? samples.size() / channels : 0;
    std::span<const std::int32_t> mixed = samples.first(frames * channels);
    if (!mix_.empty()) {
        const std::size_t to = track_.channels;
        mixed_.resize(frames * to);
        for (std::size_t f = 0; f < frames; ++f) {
            const std::int32_t* in = samples.data() + f * channels;
            for (std::size_t o = 0; o < to; ++o) {
                const double* weights = mix_.data() + o * channels;
                double sum = 0.0;
                for (std::size_t i = 0; i < channels; ++i) sum += weights[i] * in[i];
                mixed_[f * to + o] = support::saturating_round<std::int32_t>(sum);
            }
        }
        mixed = mixed_;
    }
    if (rate == track_.rate) {
        out.insert(out.end(), mixed.begin(), mixed.end());
        return {};
    }
    resampled_.clear();
    resampler_->process(mixed, resampled_);
    out.insert(out.end(), resampled_.begin(), resampled_.end());
    return {};
}

void FormatConform::end_stretch(support::SampleBuffer& out) {
    if (!stretch_) return;
    // A stretch at the track's rate never went through the resampler, which may still be there
    // from an earlier stretch.
    if (stretch_->rate != track_.rate) {
        resampled_.clear();
        resampler_->flush(resampled_);
        out.insert(out.end(), resampled_.begin(), resampled_.end());
    }
    stretch_.reset();
}

// Resetting the resampler keeps sound from before the seek out of the next stretch. With no
// stretch open, end_stretch has already flushed it.
void FormatConform::interrupt() {
    if (stretch_ && resampler_) resampler_->reset();
    stretch_.reset();
}

}  // namespace engine
