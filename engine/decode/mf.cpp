#include "engine/decode/mf.h"

#include "engine/frame_math.h"
#include "platform/media_reader.h"
#include "support/sample_conversion.h"
#include "support/numeric.h"
#include "support/text.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <vector>

namespace engine {

namespace {


namespace text {
constexpr std::string_view cannot_open = "FFmpeg이 이 파일을 열지 못해요";
constexpr std::string_view no_audio = "오디오 트랙이 없어요";
constexpr std::string_view no_decoder = "FFmpeg에 이 포맷의 디코더가 없어요";
constexpr std::string_view unknown_rate = "샘플레이트를 알 수 없어요";
constexpr std::string_view unknown_channels = "채널 수를 알 수 없어요";
constexpr std::string_view not_16bit = "FFmpeg 디코더가 16bit가 아닌 PCM을 출력해요";
constexpr std::string_view bad_format = "오디오 형식이 올바르지 않아요";
}  // namespace text


DecoderError refused(std::string_view message, const support::Error& system) {
    return DecoderError::unsupported(fmt::format("{}: {}", message, system.text));
}

std::string codec_name(std::uint32_t tag) {
    switch (tag) {
        case 0x0001: return "pcm";
        case 0x0055: return "mp3";
        case 0x00FF:
        case 0x1600:
        case 0x1610: return "aac";
        case 0x0161:
        case 0x0162:
        case 0x0163:
        case 0x0164: return "wma";
        case 0x6C61: return "alac";
        case 0x704F: return "opus";
        case 0xF1AC: return "flac";
        default: return fmt::format("mf_{:04x}", tag);
    }
}

constexpr std::uint64_t hns_per_second = 10'000'000;
// A quarter of a second, as the framework decoder takes.
constexpr std::int64_t seek_preroll_hns = hns_per_second / 4;

// The frame at a time in 100-ns units, which may be before the start: rounded to the nearest, as
// a time may fall just short of its frame.
std::int64_t frame_at(std::int64_t time, std::uint32_t rate) {
    const std::uint64_t distance = time < 0 ? 0 - static_cast<std::uint64_t>(time) : static_cast<std::uint64_t>(time);
    const auto frames = static_cast<std::int64_t>(std::min<std::uint64_t>(
        frame_math::scale_rounded(distance, rate, hns_per_second), std::numeric_limits<std::int64_t>::max()));
    return time < 0 ? -frames : frames;
}

}  // namespace

MfDecoder::MfDecoder(TrackInfo info, platform::media_reader::SourceReader reader, std::uint64_t channels, bool is_float)
    : info_(std::move(info)), reader_(std::move(reader)), channels_(channels), float_(is_float), conform_(info_.delivered) {}

BlockResult MfDecoder::decode() {
    for (;;) {
        if (failure_) {
            ended_ = true;
            return std::unexpected(*std::exchange(failure_, std::nullopt));
        }
        const std::uint64_t end = info_.total_frames.value_or(std::numeric_limits<std::uint64_t>::max());
        if (ended_ || (!seek_pending_ && position_ >= 0 && static_cast<std::uint64_t>(position_) >= end)) return std::nullopt;
        auto sample = reader_.read_sample();
        if (!sample) return std::unexpected(DecoderError::decode(sample.error().text));
        samples_.clear();
        if (sample->end_of_stream) {
            // What a stretch of another format still holds plays before the end.
            conform_.end_stretch(samples_);
            ended_ = true;
            if (samples_.empty()) return std::nullopt;
        } else {
            const auto channels = support::clamp_cast<std::uint16_t>(sample->channels);
            if (conform_.plays_as_is(sample->rate, channels)) {
                conform_.end_stretch(samples_);
                append(sample->bytes, channels, samples_);
            } else {
                other_.clear();
                append(sample->bytes, channels, other_);
                if (auto converted = conform_.convert(sample->rate, channels, other_, samples_); !converted) {
                    failure_ = converted.error();
                }
            }
            if (seek_pending_) {
                // A time before the start is the codec's delay, which a seek back to the first packet
                // may leave untrimmed (Opus's pre-skip in Ogg): it is dropped as well.
                position_ = frame_at(sample->time, info_.delivered.rate);
                const auto target = static_cast<std::int64_t>(seek_target_);
                skip_ = target > position_ ? static_cast<std::uint64_t>(target - position_) : 0;
                seek_pending_ = false;
            }
        }
        const std::uint64_t frames = samples_.size() / channels_;
        const std::uint64_t dropped = std::min(skip_, frames);
        skip_ -= dropped;
        position_ += static_cast<std::int64_t>(dropped);
        // The encoder's padding after the stated length is not audio.
        const std::uint64_t room = position_ < 0 ? end : end - std::min(static_cast<std::uint64_t>(position_), end);
        const std::uint64_t kept = std::min(frames - dropped, room);
        position_ += static_cast<std::int64_t>(kept);
        if (kept > 0) return Block(samples_).subspan(dropped * channels_, kept * channels_);
    }
}

SeekResult MfDecoder::seek(std::uint64_t frame) {
    samples_.clear();
    ended_ = false;
    failure_.reset();
    conform_.interrupt();
    if (!reader_.times_place_frames()) {
        // Timestamps that cannot name the target's frame: decoding goes on and counts (from the
        // start again for a target behind).
        if (static_cast<std::int64_t>(frame) < position_) {
            if (auto moved = reader_.set_position(-seek_preroll_hns); !moved) return std::unexpected(DecoderError::seek(moved.error().text));
            seek_pending_ = false;
            position_ = 0;
        }
        skip_ = frame - static_cast<std::uint64_t>(position_);
        return frame;
    }
    // Lossy codecs build their state from the packets before: decoding starts a little before the
    // target (before the stream's start when the target is that close) and drops up to it.
    const std::uint64_t position = frame_math::scale(frame, hns_per_second, info_.delivered.rate);
    const auto time = static_cast<std::int64_t>(std::min<std::uint64_t>(position, std::numeric_limits<std::int64_t>::max() / 2)) -
                      seek_preroll_hns;
    if (auto moved = reader_.set_position(time); !moved) return std::unexpected(DecoderError::seek(moved.error().text));
    seek_pending_ = true;
    seek_target_ = frame;
    skip_ = 0;
    return frame;
}

void MfDecoder::append(std::span<const std::uint8_t> bytes, std::uint16_t channels, support::SampleBuffer& out) const {
    const size_t count = bytes.size() / (float_ ? sizeof(float) : sizeof(std::int16_t));
    // A trailing partial frame is never handed out.
    const size_t kept = channels ? count / channels * channels : 0;
    const size_t from = out.size();
    out.resize(from + kept);
    if (float_) {
        support::floats_to_samples(bytes.data(), kept, out.data() + from);
    } else {
        for (size_t i = 0; i < kept; ++i) {
            std::int16_t value;
            std::memcpy(&value, bytes.data() + i * sizeof value, sizeof value);
            out[from + i] = pcm16_to_sample(value);
        }
    }
}

std::int32_t MfDecoder::pcm16_to_sample(std::int16_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16);
}

std::expected<std::unique_ptr<DecoderKind>, DecoderError> MfDecoder::open(const std::filesystem::path& path) {
    namespace mr = platform::media_reader;
    auto reader = mr::SourceReader::open(path);
    if (!reader) return std::unexpected(refused(text::cannot_open, reader.error()));
    if (auto selected = reader->select_first_audio_stream(); !selected) {
        return std::unexpected(refused(text::no_audio, selected.error()));
    }
    const auto tag = reader->native_format_tag();
    const std::string codec = tag ? codec_name(*tag) : "unknown";

    bool is_float = true;
    if (!reader->set_output_type(mr::OutputType::Float)) {
        is_float = false;
        if (auto pcm = reader->set_output_type(mr::OutputType::Pcm16); !pcm) {
            return std::unexpected(refused(text::no_decoder, pcm.error()));
        }
    }
    const auto rate = reader->samples_per_second();
    if (!rate) return std::unexpected(refused(text::unknown_rate, rate.error()));
    const auto channels = reader->channels();
    if (!channels) return std::unexpected(refused(text::unknown_channels, channels.error()));
    if (!is_float) {
        if (auto bits = reader->bits_per_sample(); bits && *bits != 16) {
            return std::unexpected(DecoderError::unsupported(std::string(text::not_16bit)));
        }
    }
    // Both divide later: a format without them is refused.
    if (*rate == 0 || *channels == 0 || *channels > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(DecoderError::unsupported(std::string(text::bad_format)));
    }

    TrackInfo info;
    if (auto duration = reader->duration(); duration && *duration != 0) {
        // 100 ns is far finer than a frame: rounding gives the frame count back exactly.
        info.total_frames = frame_math::scale_rounded(*duration, *rate, hns_per_second);
    }
    info.path = path;
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    info.container = support::ascii_lower(ext);
    info.codec = codec;
    info.source = info.delivered = SourceFormat{*rate, 0, static_cast<std::uint16_t>(*channels)};
    return std::make_unique<MfDecoder>(std::move(info), std::move(*reader), *channels, is_float);
}

}  // namespace engine
