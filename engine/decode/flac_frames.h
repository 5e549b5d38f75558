#pragma once
// The frames of a FLAC stream in its bytes: their headers, their CRCs and where one ends; and
// the packet source of native FLAC files built on them. Engine-internal: the framework decoder
// reads native FLAC files through it. FFmpeg types stay declared only.

#include "engine/decode/decoder.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct AVCodecParameters;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace engine {

// The first sample of a FLAC frame, from its own header: exact in every container, where timestamps
// may be rounded (Matroska counts milliseconds) or guessed after a seek (Ogg). `extra`: the
// stream information (with or without its "fLaC" block header), for fixed block sizes.
std::optional<std::uint64_t> flac_frame_start(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> extra);

struct FlacHeader {
    size_t length;
    std::uint32_t block;  // frames
};

// The valid FLAC frame header at the start of `bytes` (its CRC-8 checked), or none.
std::optional<FlacHeader> flac_header(std::span<const std::uint8_t> bytes);

// The length of the FLAC frame at the start of `bytes` as its subframes tell it (where its bits
// end, padded to a byte, and its CRC-16 after them; the CRC itself is not checked), or none when
// they are not valid or run past `bytes`. `stream_bits`: the stream information's bits per sample,
// for headers that refer to it (0 when unknown).
std::optional<size_t> flac_frame_length(std::span<const std::uint8_t> bytes, unsigned stream_bits = 0);

// The CRC-16 of FLAC frames over `bytes`, continuing from `crc`.
std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

// True when `frame` ends in the CRC-16 of what comes before it.
inline bool flac_frame_complete(std::span<const std::uint8_t> frame) { return flac_crc16(frame) == 0; }

// Cuts the frames of a native FLAC file out of its bytes as they arrive. FFmpeg's own parser holds
// a frame back until ten frame headers are in (0.9 s of audio at 4096 frames a block), which a
// download pays before the first sample, and misses large frames (65,535 samples of loud audio);
// here a frame goes out once the next header is in and the frame's CRC-16 matches, so a sync code
// inside the audio data does not end a frame. A damaged frame goes out (marked) as soon as a sound
// frame after it has arrived, whatever its size.
//
// Each byte is looked at once: the CRC-16 runs on over the whole stream, and each header gets a
// key from the CRC of the bytes before it such that the bytes between two headers end in their
// CRC-16 exactly when the two keys are equal (the CRC is linear: the key is the running CRC taken
// back to the stream's start, crc · x^(-8·position)).
class FlacSplitter {
public:
    // What is still to come: more bytes, none (the stream ended), none (the rest was cut off).
    enum class Ending { Open, Clean, Failed };
    struct Frame {
        size_t length;
        bool sound;  // its CRC-16 holds; a damaged stretch otherwise
    };

    // `stream_bits`: the stream information's bits per sample (0 when unknown), for the last frame.
    explicit FlacSplitter(unsigned stream_bits = 0) : stream_bits_(stream_bits) {}

    // Forgets every byte: the next ones start a frame (or lead up to one).
    void clear();
    void append(std::span<const std::uint8_t> data);

    // The next frame at the front, when it can be told. Bytes before the first header are
    // dropped, and so is whatever follows the last frame (tags of any kind): the last frame, with
    // no header after it, ends where its own subframes say, when its CRC-16 holds there.
    std::optional<Frame> next(Ending ending);

    std::span<const std::uint8_t> front(size_t length) const;
    void consume(size_t length);

private:
    struct Header {
        std::uint64_t at;
        std::uint16_t key;
    };
    // Bytes between two headers that end in their CRC-16.
    struct Sound {
        std::uint64_t start;
        std::uint64_t stop;
    };

    void scan(Ending ending);
    void add_header(std::uint64_t at);
    // Where the last header still held whose key is `key` starts.
    std::optional<std::uint64_t> latest_with(std::uint16_t key) const;
    std::uint64_t end() const { return base_ + bytes_.size(); }

    unsigned stream_bits_;
    std::vector<std::uint8_t> bytes_;  // the stream from position `base_` on
    std::uint64_t base_ = 0;
    std::uint64_t front_ = 0;    // where the next frame (or the bytes before a header) starts
    std::uint64_t scanned_ = 0;  // positions below were looked at
    std::uint16_t crc_ = 0;      // of the stream's bytes before `scanned_`
    std::vector<Header> headers_;  // those from `head_` on lie from `front_` to `scanned_`
    size_t head_ = 0;
    std::uint64_t first_number_ = 0;  // of the header at `head_`, counting from the stream's first
    std::vector<std::uint32_t> latest_with_key_;  // by key: the number of the latest header
    std::deque<Sound> sound_;  // by their ends; those starting before `front_` are gone
    // Where the bytes after the last frame begin, once the stream has ended: none are a frame.
    std::optional<std::uint64_t> tail_;
};

// Fills the stream's rate, channels and bit depth from its stream information, as FFmpeg's probe
// would find them; false for a stream that has none (a raw FLAC stream) or is no FLAC.
bool take_flac_stream_info(AVCodecParameters& params);

// The packets of a native FLAC file: its frames as FlacSplitter cuts them from the demuxer's raw
// bytes (FFmpeg's parser stays out), each with its place and length as timestamps, and the search
// for a frame near a target by the frame numbers in the headers, among the bytes that are there.
class FlacPackets {
public:
    struct Track {
        AVIOContext* io;
        int index;  // of the stream in the container
        std::uint32_t rate;
        int time_base_num;
        int time_base_den;
        std::vector<std::uint8_t> stream_info;
        // The byte source's own failure, which FFmpeg passes on only as a code.
        std::function<std::optional<IoError>()> source_error;
    };
    explicit FlacPackets(Track track);

    // The container was opened afresh, at the start of the file: reading starts at its first frame.
    void opened(AVFormatContext* format);
    // The byte stream moved (a seek): the bytes kept so far are no longer the next ones.
    void moved();

    // The next sound frame into `packet`; false at the end of the data. A damaged stretch is
    // skipped with a warning.
    std::expected<bool, DecoderError> read(AVPacket& packet);

    // A frame at or before `frame` among the first `there` bytes: its byte offset and first frame.
    // The byte stream stays where it stood; none also when it could not go back there, which
    // `lost` then tells.
    std::optional<std::pair<std::int64_t, std::int64_t>> find_frame_before(std::int64_t frame, std::int64_t there, bool& lost);
    // Moves the byte stream to `offset`, among the bytes there.
    bool move_to_byte(std::int64_t offset);

private:
    // The first frame header at or after `offset` that the next one numbers on from, with its
    // first frame, among the first `there` bytes.
    std::optional<std::pair<std::int64_t, std::int64_t>> frame_at_or_after(std::int64_t offset, std::int64_t there);

    Track track_;
    AVFormatContext* format_ = nullptr;
    FlacSplitter splitter_;
    std::int64_t audio_start_ = 0;  // the byte offset of the first frame
    bool raw_ended_ = false;        // the demuxer has no more bytes for `splitter_`
    std::optional<DecoderError> read_failure_;  // why, when it failed
};

}  // namespace engine
