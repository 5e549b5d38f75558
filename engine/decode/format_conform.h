#pragma once
// Plays a stretch of another format in the track's. A stream may carry frames of another sample
// rate or channel count (a mono intro, a station jingle, a chained Ogg link, a flipped header
// bit): they are real audio more often than not, and the output was opened for the track's
// format, so they are mixed to the track's channels and resampled to its rate, and play on.
// Frames of the track's own format never pass through here: they stay bit for bit as decoded.

#include "engine/decode/decoder.h"
#include "engine/resample/resample.h"
#include "support/sample_buffer.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace engine {

// The weights that mix `from` channels into `to` (to rows of from weights), by the usual layouts
// of each count: mono is duplicated to stereo, stereo averaged to mono, a centre goes to both
// fronts at -3 dB, surrounds to the nearest positions there are, the LFE is left out, and the
// whole is scaled down where a row would clip. None for a count beyond 8 or of 0 (no layout).
std::optional<std::vector<double>> channel_mix(std::uint16_t from, std::uint16_t to);

class FormatConform {
public:
    FormatConform() = default;
    // `track` is the format the output was opened for.
    explicit FormatConform(SourceFormat track) : track_(track) {}

    // Frames of `rate` and `channels` are the track's own: the caller appends them as they are,
    // after end_stretch.
    bool plays_as_is(std::uint32_t rate, std::uint16_t channels) const {
        return rate == track_.rate && channels == track_.channels;
    }
    // Appends the whole frames of `samples` (interleaved, `channels` a frame, at `rate`) to `out`
    // in the track's format. Frames of one format running on are one stretch, resampled without a
    // seam. A format with no conversion is a `Decode` failure, which ends the track.
    std::expected<void, DecoderError> convert(std::uint32_t rate, std::uint16_t channels,
                                              std::span<const std::int32_t> samples, support::SampleBuffer& out);
    // A frame of another format follows, or the stream ends: appends what the resampler still
    // holds of the stretch, so that none of it is lost.
    void end_stretch(support::SampleBuffer& out);
    // A seek: decoding goes on elsewhere, and the stretch's tail is not played.
    void interrupt();

private:
    std::expected<void, DecoderError> begin_stretch(std::uint32_t rate, std::uint16_t channels);

    SourceFormat track_;
    struct Stretch {
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
    };
    std::optional<Stretch> stretch_;
    std::vector<double> mix_;  // empty when the channels are the track's
    // Kept between stretches of one rate: a flush leaves it as new.
    std::optional<Resampler> resampler_;
    std::vector<std::int32_t> mixed_;
    std::vector<std::int32_t> resampled_;
    bool warned_ = false;
};

}  // namespace engine
