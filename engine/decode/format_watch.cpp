#include "engine/decode/format_watch.h"

#include <fmt/format.h>

namespace engine {

namespace {

namespace text {
constexpr std::string_view format_changed = "재생 중에 오디오 형식이 바뀌어 곡을 끝냈어요: {} → {}";
}  // namespace text

// A change holds for this many codec frames running, spanning at least a quarter of a second: one
// damaged MP3 or AAC frame header, or a few after it while the parser finds its step again, do not.
constexpr std::uint64_t persisting_frames = 4;
constexpr std::uint64_t persisting_parts_of_a_second = 4;

}  // namespace

SourceFormat FormatWatch::format(std::uint32_t rate, std::uint16_t channels) const {
    return SourceFormat{rate, track_.bits, channels};
}

FormatWatch::Verdict FormatWatch::frame(std::uint32_t rate, std::uint16_t channels, std::uint64_t frames) {
    if (changed_to_) return Verdict::Changed;
    const SourceFormat seen = format(rate, channels);
    if (seen == track_) {
        if (other_) dropped_as_damage();
        return Verdict::Play;
    }
    if (other_ != seen) {
        if (other_) dropped_as_damage();
        other_ = seen;
        other_frames_ = other_samples_ = 0;
    }
    ++other_frames_;
    other_samples_ += frames;
    if (other_frames_ >= persisting_frames && other_samples_ * persisting_parts_of_a_second >= rate) {
        changed_to_ = seen;
        return Verdict::Changed;
    }
    return Verdict::Drop;
}

FormatWatch::Verdict FormatWatch::header(std::uint32_t rate, std::uint16_t channels) {
    if (changed_to_) return Verdict::Changed;
    const SourceFormat stated = format(rate, channels);
    if (stated == track_) return Verdict::Play;
    changed_to_ = stated;
    return Verdict::Changed;
}

void FormatWatch::interrupt() {
    if (other_ && !changed_to_) dropped_as_damage();
    other_.reset();
    other_frames_ = other_samples_ = 0;
    changed_to_.reset();
}

void FormatWatch::dropped_as_damage() {
    if (!warned_) {
        warned_ = true;
        log_skipped_damaged(fmt::format("{} frame(s) of another format ({})", other_frames_, other_->display()));
    }
    other_.reset();
    other_frames_ = other_samples_ = 0;
}

DecoderError FormatWatch::failure() const {
    return DecoderError::decode(fmt::format(fmt::runtime(text::format_changed), track_.display(),
                                            changed_to_ ? changed_to_->display() : track_.display()));
}

}  // namespace engine
