#pragma once
// Tells a stream's change of format from damage. A frame whose rate or channel count is not the
// track's is more often damage (a flipped header bit, a glued-in jingle frame) than a change: it
// is dropped, with one warning per track, unless the new format holds for several frames running
// or comes with a stream header of its own (a chained Ogg link), which ends the track there, with
// a report, rather than play the rest at the wrong speed or layout.

#include "engine/decode/decoder.h"

#include <cstdint>
#include <optional>

namespace engine {

class FormatWatch {
public:
    enum class Verdict { Play, Drop, Changed };

    FormatWatch() = default;
    // `track` is the format the output was opened for.
    explicit FormatWatch(SourceFormat track) : track_(track) {}

    // One decoded frame of `frames` frames at `rate` and `channels`.
    Verdict frame(std::uint32_t rate, std::uint16_t channels, std::uint64_t frames);
    // A new stream header stating `rate` and `channels`: another format is a change at once.
    Verdict header(std::uint32_t rate, std::uint16_t channels);
    // A seek or the end of the stream: frames of another format so far no longer run on (those
    // dropped were damage), and a change found is forgotten, since decoding goes on elsewhere.
    void interrupt();
    // The failure that ends the track, once a verdict was Changed.
    DecoderError failure() const;

private:
    SourceFormat format(std::uint32_t rate, std::uint16_t channels) const;
    void dropped_as_damage();

    SourceFormat track_;
    std::optional<SourceFormat> other_;  // the other format of the frames running now
    std::uint64_t other_frames_ = 0;     // its codec frames running
    std::uint64_t other_samples_ = 0;    // and the frames they hold
    std::optional<SourceFormat> changed_to_;
    bool warned_ = false;
};

}  // namespace engine
