#pragma once
// What containers say of a track's length where FFmpeg tells none or a wrong one: the LAME/Xing
// tag of an MP3, a WAV download's data chunk, the links of an Ogg file (where each link's packets
// lie on the track), the packets of a Matroska Opus or Vorbis track counted. The framework track
// asks; each reader reads the bytes or the packets it is lent. Engine-internal, beside framework.h.

#include "engine/decode/decoder.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

struct AVCodecParameters;
struct AVPacket;
struct AVStream;

namespace engine {

// The codec's header bytes the parameters carry (none when absent).
std::span<const std::uint8_t> extradata_of(const AVCodecParameters& params);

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
    std::uint64_t trimmed = 0;  // the delay and the padding
    std::optional<std::uint64_t> frames;
    std::uint64_t delay = 0;
    std::uint64_t padding = 0;
    // Where the tagged stream's bytes end in the file, when stated.
    std::optional<std::uint64_t> stream_end;
};

// The LAME tag of the Xing/Info frame that ends where the first audio frame begins (at byte
// `first_frame_pos`).
std::optional<LameTag> lame_tag(const MediaLocation& location, std::int64_t first_frame_pos);

// The frames a WAV file's data chunk states, for a download of unknown length (FFmpeg states
// none then); none for a stream whose writer did not know its size.
std::optional<std::uint64_t> wav_data_frames(const MediaLocation& location);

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

// Where the packets of an Ogg Vorbis or Opus stream lie on the track. The stream may be a chain of
// links one after another (joined recordings, `cat a.ogg b.ogg`), each known by its
// identification header whatever its serial number, each counting its granules from wherever it
// began (a recording cut from a longer one starts high) and in its own rate; on the track a link
// follows the one before, at the track's rate.
class OggLinks {
public:
    // What a packet is to the links.
    enum class Packet {
        Audio,
        // A header of the link: a Vorbis comment or setup header, Opus tags.
        Header,
        // The identification header of a new link, as a packet (Vorbis; Opus under the serial
        // number before it).
        NewLink,
        // The first audio packet of an Opus link under a serial number of its own, whose header
        // FFmpeg took into the stream's parameters.
        NewLinkAudio,
    };

    OggLinks() = default;
    // From the first link's format and the stream's header (an OpusHead, or Vorbis's three), as
    // FFmpeg states them at the opening.
    OggLinks(bool opus, std::uint32_t track_rate, std::uint16_t channels, std::span<const std::uint8_t> header);

    // Takes the next packet of the stream; `stream_header` is the stream's header as it stands
    // now. A new link's audio then counts on from the end of the one before.
    Packet follow(const AVPacket& packet, std::span<const std::uint8_t> stream_header);
    // The track frame of a timestamp of the current link (negative before the track's start).
    std::int64_t frame_at(std::int64_t ts) const;
    // The frame after the audio packets followed so far.
    std::int64_t end() const { return end_; }
    // The current link's rate, channel count and Opus header (empty for Vorbis).
    std::uint32_t rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    std::span<const std::uint8_t> opus_header() const { return opus_header_; }
    // How many links began since the first.
    std::size_t later_links() const { return later_links_; }

private:
    void begin(std::uint32_t rate, std::uint16_t channels, std::uint64_t pre_skip);
    void place(const AVPacket& packet);

    bool opus_ = false;
    std::uint32_t track_rate_ = 1;
    std::uint32_t rate_ = 1;
    std::uint16_t channels_ = 0;
    std::vector<std::uint8_t> opus_header_;
    std::vector<std::uint8_t> stream_header_;  // the stream's header when last looked at
    // Frames from the link's first audio packet's timestamp to its first frame: Opus's pre-skip;
    // for Vorbis that packet's own length, since it only primes the decoder.
    std::uint64_t pre_skip_ = 0;
    // Links of one other format one after another play as one resampled stretch, whose length on
    // the track is the resampler's: its input rounded up at the stretch's end, once.
    std::int64_t run_start_ = 0;               // the track frame where the link's stretch began
    std::int64_t run_before_ = 0;              // the frames of the stretch's links before this one
    std::int64_t link_frames_ = 0;             // the link's frames so far, at its own rate
    std::optional<std::int64_t> origin_;       // the timestamp of the link's first frame
    std::int64_t end_ = 0;
    std::size_t later_links_ = 0;
};

// The frames of a complete Ogg Vorbis or Opus file, every link counted: the sum of each link's
// last granule less its first, less its pre-skip, at the track's rate, less the gaps of pages
// lost to damage; none when a packet cannot be read. Kept for the last few files, as counted
// lengths are. Leaves the feed rewound: a failure is only one of the rewind.
std::expected<std::optional<std::uint64_t>, DecoderError> ogg_length(const std::filesystem::path& file,
                                                                     PacketFeed& feed, std::uint32_t track_rate);

// The frames a complete file's packets decode to (Matroska Opus or Vorbis, whose timestamps count
// milliseconds), the trims included; none when a packet cannot be read or counted so. Kept for
// the last few files, so that a reopen of the same file does not read all its packets again.
// Leaves the feed rewound: a failure is only one of the rewind.
std::expected<std::optional<std::uint64_t>, DecoderError> counted_length(const std::filesystem::path& file,
                                                                         PacketFeed& feed, std::uint32_t rate);

}  // namespace engine
