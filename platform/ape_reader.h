#pragma once
// The APE (Monkey's Audio) decoder platform: reads a stream's header values and decodes one APE
// frame at a time into interleaved little-endian PCM. Implemented on FFmpeg's APE demuxer and
// decoder; no FFmpeg type appears here.

#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform::ape {

enum class Whence { Start, Current, End };

// What a stream reads from. A failure is only signalled here; its details stay with the caller.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read, 0 at the end, nothing on a failure.
    virtual std::optional<std::size_t> read(std::span<std::byte> buffer) = 0;
    // The new position, nothing on a failure.
    virtual std::optional<std::uint64_t> seek(Whence whence, std::int64_t offset) = 0;
    // The length in bytes when known without waiting.
    virtual std::optional<std::uint64_t> length() const = 0;
    // A file still being written: nothing is read from its tail before it is needed.
    virtual bool growing() const = 0;
};

struct Header {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t bytes_per_sample = 0;
    std::uint64_t total_blocks = 0;  // frames of audio
    std::uint32_t frame_count = 0;   // APE frames
    std::uint32_t blocks_per_frame = 0;
    bool is_float = false;
};

struct OpenError {
    enum class Kind { Io, Format };
    Kind kind;
    std::string text;  // for display
};

class Stream {
public:
    // Reads the header. A header whose APE frames hold no blocks is a format error, so every
    // opened stream has at least one block per APE frame.
    static std::expected<Stream, OpenError> open(std::unique_ptr<ByteSource> source);

    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    const Header& header() const;
    // APE frame `index` as interleaved little-endian PCM of `bytes_per_sample` bytes a sample,
    // valid until the next call; a failure has a display text.
    support::Result<std::span<const std::uint8_t>> decode_frame(std::uint32_t index);

private:
    struct State;
    explicit Stream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::ape
