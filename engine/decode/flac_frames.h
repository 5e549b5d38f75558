#pragma once
// The frames of a FLAC stream in its bytes: their headers, their CRCs and where one ends.
// Engine-internal: the framework decoder cuts native FLAC files with it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// True when `frame` ends in the CRC-16 of what comes before it.
bool flac_frame_complete(std::span<const std::uint8_t> frame);

// Cuts the frames of a native FLAC file out of its bytes as they arrive. FFmpeg's own parser holds
// a frame back until ten frame headers are in (0.9 s of audio at 4096 frames a block), which a
// download pays before the first sample; here a frame goes out once the next header is in and the
// frame's CRC-16 matches, so a sync code inside the audio data does not end a frame.
class FlacSplitter {
public:
    // `max_frame`: the largest frame the stream information names (0: unknown).
    void reset(size_t max_frame);
    void clear();
    void append(std::span<const std::uint8_t> data);

    // The length of the next frame at the front, when it can be told; `ended`: no more bytes come.
    std::optional<size_t> next(bool ended);

    std::span<const std::uint8_t> front(size_t length) const { return std::span(bytes_).first(length); }
    void consume(size_t length);

private:
    std::vector<std::uint8_t> bytes_;
    size_t scanned_ = 0;                 // candidates before this offset were looked at
    std::optional<size_t> first_header_;  // the first header among them
    size_t max_frame_ = size_t{1} << 20;
};

}  // namespace engine
