#pragma once
// Stands in for the system media decoders' source reader: opens a complete plain file, decodes its
// first audio stream with every decoder FFmpeg has, and hands out float or 16-bit PCM samples with
// their times in 100-nanosecond units. Failures carry the system's text with its code.

#include "support/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace platform::media_reader {

enum class OutputType { Float, Pcm16 };

struct Sample {
    bool end_of_stream = false;
    std::int64_t time = 0;                // 100-ns units from the start of the stream
    std::span<const std::uint8_t> bytes;  // interleaved samples, valid until the next read
    // The format of these samples, which a stream may change part-way.
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint64_t frames = 0;
};

class SourceReader {
public:
    // Opens the file and selects its first audio stream ("no audio" is a failure of its own).
    static support::Result<SourceReader> open(const std::filesystem::path& path);
    SourceReader(SourceReader&&) noexcept;
    SourceReader& operator=(SourceReader&&) noexcept;
    ~SourceReader();

    // Whether the file has an audio stream; a failure text when it has none.
    support::Status select_first_audio_stream();
    // The first 32 bits of the native subtype: the format tag of the stored codec.
    support::Result<std::uint32_t> native_format_tag() const;
    support::Status set_output_type(OutputType type);
    support::Result<std::uint32_t> samples_per_second() const;
    support::Result<std::uint32_t> channels() const;
    std::optional<std::uint32_t> bits_per_sample() const;
    // The presentation duration in 100-ns units of what the decoder delivers, when the file states
    // one (never a guess from the bit rate).
    std::optional<std::uint64_t> duration() const;
    // Whether the stream's timestamps place every frame (Matroska's milliseconds do not).
    bool times_place_frames() const;
    support::Result<Sample> read_sample();
    // Moves to the last packet at or before `time` (100-ns units; a time before the start goes to
    // the first packet).
    support::Status set_position(std::int64_t time);

private:
    struct State;
    explicit SourceReader(std::unique_ptr<State> state);
    // A codec refused at open leaves none: setting an output type fails later.
    static support::Status open_codec(State& s);
    std::unique_ptr<State> state_;
};

}  // namespace platform::media_reader
