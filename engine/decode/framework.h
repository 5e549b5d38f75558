#pragma once
// The media-framework decoder kind: containers through FFmpeg's demuxers over our byte sources,
// audio codecs from our allow-list (CodecRegistry), which includes our own Opus decoder.
// Engine-internal: the decoder front end and the codecs include it; FFmpeg types stay declared only.

#include "engine/decode/decoder.h"

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct AVRational;

namespace engine {

// A failure of an audio codec. Damaged data skips the packet; the others end the track.
struct CodecFailure {
    enum class Kind { Unsupported, Damaged, Other };
    Kind kind;
    std::string text;
};

// The audio-decoder interface the framework decoder drives: one packet in, the frames it yields out.
class AudioCodec {
public:
    virtual ~AudioCodec() = default;
    // Forgets all state, after a seek.
    virtual void reset() = 0;
    virtual std::string_view short_name() const = 0;
    virtual std::string_view long_name() const = 0;
    // The frames decoded from one packet (possibly none); valid until the next call.
    virtual std::expected<std::span<AVFrame* const>, CodecFailure> decode(const AVPacket& packet) = 0;
    // The frames the codec still holds at the end of the stream.
    virtual std::expected<std::span<AVFrame* const>, CodecFailure> finish() = 0;
    // Passes over a packet without decoding it, when the codec can count exactly the frames it
    // would have put out and they are at most `at_most`: that count, with the codec's trims
    // applied as a decode would. After skipped packets, a reset and a pre-roll of decoded ones
    // settle its output.
    virtual std::optional<std::uint64_t> skip(const AVPacket& /*packet*/, std::uint64_t /*at_most*/) { return std::nullopt; }
};

// Our allow-list of the framework's audio codecs by codec id, built once per process.
class CodecRegistry {
public:
    static const CodecRegistry& instance();
    bool knows(int codec_id) const;
    // `packet_time_base` is the time base of the packets' timestamps; `crc_checked`: the packets'
    // own checksums were checked already (FLAC frames cut by our splitter).
    std::expected<std::unique_ptr<AudioCodec>, CodecFailure> make(const AVCodecParameters& params,
                                                                  const AVRational& packet_time_base,
                                                                  bool crc_checked = false) const;

private:
    CodecRegistry();
};

// Decoder kind 0: the location through the media framework. Its FFmpeg state stays in framework.cpp.
class FrameworkDecoder : public DecoderKind {
public:
    static std::expected<std::unique_ptr<DecoderKind>, DecoderError> open(const MediaLocation& location);
    // Reads the track from `bytes`, a source the caller opened over `location`.
    static std::expected<std::unique_ptr<DecoderKind>, DecoderError> open(const MediaLocation& location,
                                                                          std::unique_ptr<MediaSource> bytes);
    DecoderKindId id() const final { return DecoderKindId::Framework; }
};

}  // namespace engine
