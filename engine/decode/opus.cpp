/*
 * Turns Opus packets into planar float frames through libopus. The decoder is built from the
 * stream header, which gives the pre-skip still to drop and the gain that libopus applies. Each
 * packet then goes either through decode, which produces audio, or through skip, which only counts
 * the frames it would have given. Both compute their cuts with trims and subtract the used part
 * from the same pre_skip_, so a packet must go through only one of them successfully. Decoded
 * audio is handed out in one frame that the decoder owns and reuses.
 */
#include "engine/decode/opus.h"

#include "platform/ffmpeg.h"

#include <opus.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace engine {

namespace {

namespace text {
constexpr std::string_view unknown_channels = "opus: 채널 수를 알 수 없어요";
constexpr std::string_view mono_stereo_only = "opus: 모노·스테레오만 재생할 수 있어요";
constexpr std::string_view cannot_create = "opus: 디코더를 만들지 못했어요";
constexpr std::string_view packet_too_large = "opus: 패킷이 너무 커요";
constexpr std::string_view cannot_decode = "opus: 패킷을 디코딩하지 못했어요";
}  // namespace text

CodecFailure failure(CodecFailure::Kind kind, std::string_view text) { return CodecFailure{kind, std::string(text)}; }

// `gain`: the header's output gain in 1/256 dB, which libopus applies to what it decodes.
::OpusDecoder* create_opus(int channels, std::int16_t gain) {
    int error = OPUS_OK;
    ::OpusDecoder* opus = opus_decoder_create(OpusDecoder::rate, channels, &error);
    // A decoder that refuses the gain is destroyed here, so callers get either null or one with
    // its gain set.
    if (opus && (error != OPUS_OK || opus_decoder_ctl(opus, OPUS_SET_GAIN(gain)) != OPUS_OK)) {
        opus_decoder_destroy(opus);
        return nullptr;
    }
    return opus;
}

}  // namespace

OpusHead read_opus_head(std::span<const std::uint8_t> header) {
    OpusHead head;
    // Twelve bytes are enough for the pre-skip at offset 10; a shorter or foreign header leaves
    // both fields zero.
    if (header.size() < 12 || std::memcmp(header.data(), "OpusHead", 8) != 0) return head;
    // Little-endian: bytes 0x38 0x01 give 312 frames.
    head.pre_skip = static_cast<std::uint64_t>(header[10]) | static_cast<std::uint64_t>(header[11]) << 8;
    // The cast restores the sign: bytes 0x00 0xFF make 0xFF00, which is -256, or -1 dB. A header
    // of 12 to 17 bytes keeps its pre-skip with zero gain.
    if (header.size() >= 18) head.gain = static_cast<std::int16_t>(header[16] | header[17] << 8);
    return head;
}

std::expected<std::unique_ptr<AudioCodec>, CodecFailure> OpusDecoder::create(const AVCodecParameters& params,
                                                                           const AVRational& packet_time_base) {
    // Null extra data or a negative size becomes an empty span, which reads as a header of zeros.
    return create(std::span<const std::uint8_t>(params.extradata, params.extradata ? static_cast<size_t>(std::max(params.extradata_size, 0)) : 0),
                  params.ch_layout.nb_channels, packet_time_base);
}

std::expected<std::unique_ptr<AudioCodec>, CodecFailure> OpusDecoder::create(std::span<const std::uint8_t> header, int channels,
                                                                           const AVRational& packet_time_base) {
    if (channels <= 0) return std::unexpected(failure(CodecFailure::Kind::Unsupported, text::unknown_channels));
    if (channels > 2) return std::unexpected(failure(CodecFailure::Kind::Unsupported, text::mono_stereo_only));
    const OpusHead head = read_opus_head(header);
    ::OpusDecoder* opus = create_opus(channels, head.gain);
    if (!opus) return std::unexpected(failure(CodecFailure::Kind::Other, text::cannot_create));
    return std::unique_ptr<AudioCodec>(
        new OpusDecoder(opus, channels, head.pre_skip, head.gain, packet_time_base.num, packet_time_base.den));
}

// Takes ownership of `opus`. pcm_ has room for the longest packet in every channel (5760 * 2 =
// 11520 floats for stereo), which is what lets decode offer libopus max_frames.
OpusDecoder::OpusDecoder(::OpusDecoder* opus, int channels, std::uint64_t pre_skip, std::int16_t gain,
                         int time_base_num, int time_base_den)
    : opus_(opus),
      channels_(channels),
      pcm_(static_cast<size_t>(channels) * max_frames, 0.0f),
      pre_skip_(pre_skip),
      gain_(gain),
      time_base_num_(time_base_num),
      time_base_den_(time_base_den) {}

OpusDecoder::~OpusDecoder() {
    av_frame_free(&buffer_);
    opus_decoder_destroy(opus_);
}

// Makes the new state before dropping the old one, with the same gain because a new libopus state
// starts without it. pre_skip_ stays as it is, so what was already dropped is not dropped again.
void OpusDecoder::reset() {
    // On failure the old state stays: better a glitch than no decoder.
    if (::OpusDecoder* fresh = create_opus(channels_, gain_)) {
        opus_decoder_destroy(opus_);
        opus_ = fresh;
    }
}

// The pre-skip and the container's front trim overlap instead of adding up: 312 left and 312 asked
// drop 312 of 960 frames, not 624. With 1000 left, the whole packet goes and 40 remain for the
// next. The back is limited to what the front leaves, so frames - front - back cannot go below
// zero. The caller must subtract pre_skip_used itself.
OpusDecoder::Trims OpusDecoder::trims(const AVPacket& packet, std::uint64_t frames) const {
    const auto asked = platform::ffmpeg::skip_samples(packet);
    const std::uint64_t d = std::min(pre_skip_, frames);
    const std::uint64_t front = std::min(std::max(d, asked.start), frames);
    return Trims{d, front, std::min(asked.end, frames - front)};
}

std::optional<std::uint64_t> OpusDecoder::skip(const AVPacket& packet, std::uint64_t at_most) {
    // An empty packet is a lost one, which only a decode can conceal.
    if (packet.size <= 0) return std::nullopt;
    // Reads the duration from the packet's own header; the libopus state does not advance.
    const int n = opus_packet_get_nb_samples(packet.data, packet.size, rate);
    if (n <= 0 || n > max_frames) return std::nullopt;
    const Trims trim = trims(packet, static_cast<std::uint64_t>(n));
    const std::uint64_t kept = static_cast<std::uint64_t>(n) - trim.front - trim.back;
    // A packet is skipped whole or not at all: 648 kept frames with at_most 500 are refused.
    // pre_skip_ changes only after this last check, so a refused packet can still be decoded with
    // the right trims.
    if (kept > at_most) return std::nullopt;
    pre_skip_ -= trim.pre_skip_used;
    return kept;
}

std::expected<std::span<AVFrame* const>, CodecFailure> OpusDecoder::decode(const AVPacket& packet) {
    if (packet.size < 0) return std::unexpected(failure(CodecFailure::Kind::Damaged, text::packet_too_large));
    // An empty packet counts as a lost one, which libopus conceals.
    const int n = opus_decode_float(opus_, packet.size > 0 ? packet.data : nullptr, packet.size, pcm_.data(),
                                    max_frames, 0);
    if (n < 0) return std::unexpected(failure(CodecFailure::Kind::Damaged, text::cannot_decode));

    // Compared with buffer_frames_, not nb_samples, because nb_samples is lowered below to the
    // kept count and no longer tells the allocated size.
    if (!buffer_ || buffer_frames_ != n) {
        av_frame_free(&buffer_);
        buffer_ = av_frame_alloc();
        if (!buffer_) return std::unexpected(failure(CodecFailure::Kind::Other, text::cannot_decode));
        buffer_->format = AV_SAMPLE_FMT_FLTP;
        buffer_->sample_rate = rate;
        av_channel_layout_default(&buffer_->ch_layout, channels_);
        // av_frame_get_buffer rejects a frame of zero samples.
        buffer_->nb_samples = std::max(n, 1);
        if (av_frame_get_buffer(buffer_, 0) < 0) {
            // Freeing also nulls buffer_, so the next call allocates again.
            av_frame_free(&buffer_);
            return std::unexpected(failure(CodecFailure::Kind::Other, text::cannot_decode));
        }
        buffer_frames_ = n;
    }

    const auto frames = static_cast<std::uint64_t>(n);
    const Trims trim = trims(packet, frames);
    // Counted even when nothing of the packet is kept, so a long pre-skip runs on over several
    // packets.
    pre_skip_ -= trim.pre_skip_used;
    const std::uint64_t front = trim.front;
    const auto kept = static_cast<int>(frames - trim.front - trim.back);

    for (int c = 0; c < channels_; ++c) {
        auto* plane = reinterpret_cast<float*>(buffer_->extended_data[c]);
        // Splits libopus's interleaved output into planes, starting after the front trim: in
        // stereo with front 312, the first sample of plane 1 is pcm_[625].
        for (int i = 0; i < kept; ++i) plane[i] = pcm_[static_cast<size_t>(front + static_cast<std::uint64_t>(i)) * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
    }
    buffer_->nb_samples = kept;
    // The frame is reused, so the previous packet's timestamp must be cleared.
    buffer_->pts = AV_NOPTS_VALUE;
    if (packet.pts != AV_NOPTS_VALUE && time_base_num_ > 0 && time_base_den_ > 0) {
        // The first kept frame's timestamp, so that a seek counts what was trimmed.
        buffer_->pts = packet.pts + av_rescale_q(static_cast<int64_t>(front), AVRational{1, static_cast<int>(rate)},
                                                 AVRational{time_base_num_, time_base_den_});
    }
    // A packet trimmed away entirely is a success without frames. Otherwise the span points at
    // buffer_ itself, which the next decode overwrites or frees.
    if (kept <= 0) return std::span<AVFrame* const>();
    return std::span<AVFrame* const>(&buffer_, 1);
}

}  // namespace engine
