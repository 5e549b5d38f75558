#pragma once
// Opus through libopus, as one of the framework decoder's codecs: always at 48 kHz, mono or stereo,
// with the stream's pre-skip, its output gain and the container's trims applied.

#include "engine/decode/framework.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

struct AVRational;
struct OpusDecoder;  // libopus

namespace engine {

// What an Opus stream's header (the codec's extra data, "OpusHead") says; zeros without one.
struct OpusHead {
    std::uint64_t pre_skip = 0;  // frames the decoder drops at the start
    std::int16_t gain = 0;       // output gain, 1/256 dB
};
OpusHead read_opus_head(std::span<const std::uint8_t> header);

class OpusDecoder final : public AudioCodec {
public:
    static constexpr std::uint32_t rate = 48000;
    static constexpr int max_frames = 5760;  // 120 ms, the longest Opus packet

    static std::expected<std::unique_ptr<AudioCodec>, CodecFailure> create(const AVCodecParameters& params,
                                                                         const AVRational& packet_time_base);
    // From an OpusHead of its own (a chained link's) with its channel count.
    static std::expected<std::unique_ptr<AudioCodec>, CodecFailure> create(std::span<const std::uint8_t> header, int channels,
                                                                         const AVRational& packet_time_base);
    ~OpusDecoder() override;
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;

    void reset() override;
    std::string_view short_name() const override { return "opus"; }
    std::string_view long_name() const override { return "Opus"; }
    std::expected<std::span<AVFrame* const>, CodecFailure> decode(const AVPacket& packet) override;
    std::expected<std::span<AVFrame* const>, CodecFailure> finish() override { return std::span<AVFrame* const>(); }
    std::optional<std::uint64_t> skip(const AVPacket& packet, std::uint64_t at_most) override;

private:
    // Of a packet of `frames` frames, what to drop at the front and at the back: what is left of
    // the pre-skip, and what the container asks to drop at either end.
    struct Trims {
        std::uint64_t pre_skip_used;
        std::uint64_t front;
        std::uint64_t back;
    };
    Trims trims(const AVPacket& packet, std::uint64_t frames) const;

    OpusDecoder(::OpusDecoder* opus, int channels, std::uint64_t pre_skip, std::int16_t gain, int time_base_num,
                int time_base_den);

    ::OpusDecoder* opus_;
    int channels_;
    std::vector<float> pcm_;
    AVFrame* buffer_ = nullptr;
    int buffer_frames_ = 0;  // the frame count `buffer_` was made for
    std::uint64_t pre_skip_;
    std::int16_t gain_;  // the header's output gain, 1/256 dB
    int time_base_num_;
    int time_base_den_;
};

}  // namespace engine
