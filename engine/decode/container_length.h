#pragma once
// What containers say of a track's length where FFmpeg tells none or a wrong one: the LAME/Xing
// tag of an MP3, the links of a chained Ogg file, the packets of a Matroska Opus or Vorbis track
// counted. The framework track asks; each reader reads the bytes or the packets it is lent.
// Engine-internal, beside framework.h.

#include "engine/decode/decoder.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

struct AVPacket;
struct AVStream;

namespace engine {

// The type of a Vorbis header packet (1 identification, 3 comment, 5 setup), or 0 for any other.
int vorbis_header_type(std::span<const std::uint8_t> packet);

// What a Vorbis identification header says of the stream.
struct VorbisIdentification {
    std::uint32_t rate;
    std::uint8_t channels;
};
std::optional<VorbisIdentification> vorbis_identification(std::span<const std::uint8_t> packet);

// What an MP3 file's Xing/Info frame says: the encoder delay and padding of its LAME tag, which
// FFmpeg trims but does not report, and the number of MPEG frames when stated.
struct LameTag {
    std::uint64_t trimmed = 0;
    std::optional<std::uint64_t> frames;
};

// The LAME tag, searched in the bytes just before the first audio frame (at byte
// `first_frame_pos`), where the Xing/Info frame stands.
std::optional<LameTag> lame_tag(const MediaLocation& location, std::int64_t first_frame_pos);

// The frames of a complete chained Ogg Vorbis or Opus file, where FFmpeg counts the last link
// only; none for a file of one link, or one that is not plainly such a chain.
std::optional<std::uint64_t> ogg_chain_length(const MediaLocation& location);

// The packets of a track, lent to a counter by the track that demuxes them.
class PacketFeed {
public:
    virtual ~PacketFeed() = default;
    // The track's stream; valid until the next rewind.
    virtual const AVStream& stream() const = 0;
    // The container's duration in AV_TIME_BASE units, when it states one.
    virtual std::optional<std::int64_t> duration() const = 0;
    // The track's next packet; null at the end of the data.
    virtual std::expected<const AVPacket*, DecoderError> next() = 0;
    // Moves to the key packet at or before `ts` (in the stream's time base); false when it cannot.
    virtual bool seek_back_to(std::int64_t ts) = 0;
    // Back to the first packet, the container opened afresh.
    virtual std::expected<void, DecoderError> rewind() = 0;
};

// The frames a complete file's packets decode to (Matroska Opus or Vorbis, whose timestamps count
// milliseconds), the trims included; none when a packet cannot be counted so. Kept for the last
// few files, so that a reopen of the same file does not read all its packets again. Leaves the
// feed rewound.
std::expected<std::optional<std::uint64_t>, DecoderError> counted_length(const std::filesystem::path& file,
                                                                         PacketFeed& feed, std::uint32_t rate);

}  // namespace engine
