#pragma once
// The decoder front end: turns a media location into a Decoder that describes the track and hands
// out blocks of interleaved signed 32-bit samples (left-aligned, full scale at ±2^31) until the
// track ends, and that can be moved to any frame.

#include "engine/media.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace engine {

// An audio format: rate in Hz (for DSD the 1-bit rate), bits per sample (0 = lossy or no fixed
// depth), channel count.
struct SourceFormat {
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint16_t channels = 0;

    // "44.1 kHz / 16 bit / 2 ch", "48 kHz / 손실 압축 / 2 ch".
    std::string display() const;
    bool operator==(const SourceFormat&) const = default;
};

struct TrackInfo {
    std::optional<std::uint64_t> total_frames;  // frames of `delivered`; absent when unknown
    std::filesystem::path path;
    std::string container;
    std::string codec;
    std::optional<std::string> note;  // a conversion note shown by the player
    SourceFormat source;
    bool source_is_dsd = false;
    SourceFormat delivered;
    bool delivered_is_dop = false;

    std::optional<std::chrono::nanoseconds> duration() const;
};

struct DecodeOptions {
    std::optional<std::uint32_t> pcm_rate;    // DSD-to-PCM output rate; absent = the default rule
    std::optional<std::uint32_t> dsd_target;  // wrap the track in the PCM-to-DSD modulator
    bool keep_dsd = false;                    // deliver DSF/DFF as DoP instead of PCM
};

// Frames of `delivered`, counted from the start of the whole source.
struct SegmentBounds {
    std::optional<std::uint64_t> end;  // first frame after the segment; absent = to the end
    std::uint64_t start = 0;           // first frame of the segment
    std::uint64_t pos = 0;             // the frame the next block of the kind begins with
    std::uint64_t skip_until = 0;      // frames before this one are dropped

    bool operator==(const SegmentBounds&) const = default;
};

class DecoderError {
public:
    enum class Kind { Io = 0, Unsupported = 1, Decode = 2, Seek = 3 };

    static DecoderError io(IoError error);
    static DecoderError unsupported(std::string text);
    static DecoderError decode(std::string text);
    static DecoderError seek(std::string text);

    Kind kind() const { return kind_; }
    // The held text: the I/O error's text for Io.
    const std::string& detail() const { return detail_; }
    // The I/O error of an Io failure.
    const std::optional<IoError>& io_error() const { return io_; }
    // The user text: "파일을 열 수 없어요: …", "지원하지 않는 형식이에요: …", "디코딩 오류: …", "탐색 실패: …".
    std::string display() const;

private:
    DecoderError(Kind kind, std::string detail, std::optional<IoError> io)
        : kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}

    Kind kind_;
    std::string detail_;
    std::optional<IoError> io_;
};

// A block of whole frames of `delivered`, borrowed from the decoder until its next call.
using Block = std::span<const std::int32_t>;
// A block (possibly empty), nothing at the end of the track, or a failure.
using BlockResult = std::expected<std::optional<Block>, DecoderError>;
using SeekResult = std::expected<std::uint64_t, DecoderError>;

// The decoder kinds, numbered as the player and the logs know them.
enum class DecoderKindId { Framework = 0, Dsd = 1, Wavpack = 2, Ape = 3, MediaFoundation = 4, PcmToDsd = 5 };

// What each decoder kind implements.
class DecoderKind {
public:
    virtual ~DecoderKind() = default;
    virtual DecoderKindId id() const = 0;
    virtual const TrackInfo& info() const = 0;
    // The next block, nothing at the end of the track, or a failure.
    virtual BlockResult decode() = 0;
    // Moves to `frame` (of `delivered`, from the start of the source); returns the frame the kind
    // now stands at.
    virtual SeekResult seek(std::uint64_t frame) = 0;
};

class Decoder {
public:
    Decoder(TrackInfo info, std::optional<SegmentBounds> segment, std::unique_ptr<DecoderKind> kind)
        : info(std::move(info)), segment(segment), kind_(std::move(kind)) {}

    TrackInfo info;
    std::optional<SegmentBounds> segment;  // present only when the location was a Segment

    DecoderKindId kind_id() const { return kind_->id(); }
    DecoderKind& kind() { return *kind_; }
    // Hands the kind over, for a wrapper that pulls from it.
    std::unique_ptr<DecoderKind> take_kind() && { return std::move(kind_); }

    // The next block within the segment bounds (whole source without them).
    BlockResult next_block();
    // The kind's own next block, ignoring segment bounds.
    BlockResult decode() { return kind_->decode(); }
    // The kind's own seek; segment bounds are the caller's.
    SeekResult seek(std::uint64_t frame) { return kind_->seek(frame); }

private:
    std::unique_ptr<DecoderKind> kind_;
};

std::expected<Decoder, DecoderError> open_decoder(const MediaLocation& location, const DecodeOptions& options);

// The bit depth of a framework track by codec short name and its parameters' bits per sample and
// extra data; `is_float` is set for floating-point PCM.
struct BitDepth {
    std::uint16_t bits = 0;
    bool is_float = false;
};
BitDepth source_bit_depth(std::string_view codec, std::uint32_t bits_per_sample, std::span<const std::uint8_t> extra_data);

// How a decoder kind recognises its files: the innermost path's extension `ext` (ASCII, any
// case) without reading, else the first bytes `magic`; a file that cannot be read has neither.
bool has_extension_or_magic(const MediaLocation& location, std::string_view ext, std::string_view magic);

// Logs the warning for a packet skipped as damaged, `detail` saying what was wrong with it.
void log_skipped_damaged(std::string_view detail);

// Whether the location's bytes come from a file still being downloaded (through any segments).
bool is_growing(const MediaLocation& location);

}  // namespace engine
