/*
 * Demuxes a file with FFmpeg, decodes one audio stream and hands out its frames as float or 16-bit
 * samples. The order of calls is open, select_first_audio_stream, optionally set_output_type, then
 * read_sample until it reports the end; set_position may come between reads. They all work on one
 * State, whose codec is empty when the stream cannot be decoded; set_output_type and read_sample
 * fail on that. Times go in and out in 100-nanosecond units counted from the stream's start, and
 * are converted to and from the stream's own time base inside.
 */
#include "platform/media_reader.h"

#include "platform/ffmpeg.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace platform::media_reader {

namespace ff = platform::ffmpeg;

namespace {

constexpr std::int64_t hns_per_second = 10'000'000;

// The system's error text for a failed call: its message and code.
support::Error system_error(int code) {
    // Error codes are negative and print as their 32-bit pattern: AVERROR(ENOMEM), -12 on Linux,
    // shows as 0xFFFFFFF4.
    return support::Error{fmt::format("{} (0x{:08X})", ff::error_text(code), static_cast<std::uint32_t>(code))};
}

// The format tag the system reports for a codec.
std::uint32_t format_tag(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_MP3: return 0x0055;
        case AV_CODEC_ID_AAC: return 0x1610;
        case AV_CODEC_ID_WMAV1: return 0x0160;
        case AV_CODEC_ID_WMAV2: return 0x0161;
        case AV_CODEC_ID_WMAPRO: return 0x0162;
        case AV_CODEC_ID_WMALOSSLESS: return 0x0163;
        case AV_CODEC_ID_ALAC: return 0x6C61;
        case AV_CODEC_ID_OPUS: return 0x704F;
        case AV_CODEC_ID_FLAC: return 0xF1AC;
        default: break;
    }
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
    if (descriptor && std::string_view(descriptor->name).starts_with("pcm_")) {
        return std::string_view(descriptor->name).starts_with("pcm_f") ? 0x0003 : 0x0001;
    }
    // The table list must end in a null pointer; a codec found in no table gives 0.
    const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
    return av_codec_get_tag(tables, id);
}

// The samples as the bytes a sample hands out, without a copy.
template <typename T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& samples) {
    return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(T)};
}

}  // namespace

struct SourceReader::State {
    ff::LogRepeats repeats;  // outlives the FFmpeg state below
    ff::FormatContext format;
    ff::CodecContext codec;
    ff::Packet packet;
    ff::Frame frame;
    int stream = -1;
    bool selected = false;
    OutputType output = OutputType::Float;
    // Set once the file has run out and the decoder has been told to give up what it still holds.
    bool draining = false;
    // Set when the decoder has nothing left; read_sample then keeps reporting the end until
    // set_position clears it.
    bool ended = false;
    // In time_base units; taken off frame times and added to seek targets, so time 0 is the
    // stream's start.
    std::int64_t start_ts = 0;
    AVRational time_base{1, 1};
    // These two back Sample::bytes, so the next read overwrites what the last sample pointed to.
    std::vector<float> floats;
    std::vector<std::int16_t> shorts;
};

SourceReader::SourceReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
SourceReader::SourceReader(SourceReader&&) noexcept = default;
SourceReader& SourceReader::operator=(SourceReader&&) noexcept = default;
SourceReader::~SourceReader() = default;

// Selects no stream yet: until select_first_audio_stream has run, the reader has no codec and
// reading fails.
support::Result<SourceReader> SourceReader::open(const std::filesystem::path& path) {
    ff::route_log_to_logger();
    auto state = std::make_unique<State>();
    const ff::LogRepeats::Scope counted(state->repeats);
    if (int rc = avformat_open_input(state->format.out(), path.c_str(), nullptr, nullptr); rc < 0) {
        return std::unexpected(system_error(rc));
    }
    if (int rc = avformat_find_stream_info(state->format.get(), nullptr); rc < 0) {
        return std::unexpected(system_error(rc));
    }
    state->packet.reset(av_packet_alloc());
    state->frame.reset(av_frame_alloc());
    if (!state->packet || !state->frame) return std::unexpected(system_error(AVERROR(ENOMEM)));
    return SourceReader(std::move(state));
}

// Replaces the codec of the selected stream. Success does not mean there is one: a stream known to
// be undecodable, or a decoder that will not open, leaves it empty, and only failed allocation or
// parameter copying is reported as an error.
support::Status SourceReader::open_codec(State& s) {
    const AVStream* st = s.format->streams[s.stream];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    s.codec.reset();
    if (ff::undecodable(*st->codecpar)) return {};  // as good as no decoder
    s.codec.reset(avcodec_alloc_context3(decoder));
    if (!s.codec) return std::unexpected(system_error(AVERROR(ENOMEM)));
    if (int rc = avcodec_parameters_to_context(s.codec.get(), st->codecpar); rc < 0) return std::unexpected(system_error(rc));
    // FFmpeg needs the packets' time base to move timestamps along when it trims skipped samples.
    s.codec->pkt_timebase = st->time_base;
    if (avcodec_open2(s.codec.get(), decoder, nullptr) < 0) s.codec.reset();
    return {};
}

support::Status SourceReader::select_first_audio_stream() {
    State& s = *state_;
    const ff::LogRepeats::Scope counted(s.repeats);
    // FFmpeg's pick of the best audio stream, which need not be the first in the file.
    const int stream = av_find_best_stream(s.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return std::unexpected(system_error(stream));
    AVStream* st = s.format->streams[stream];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    s.stream = stream;
    s.selected = true;
    s.time_base = st->time_base;
    s.start_ts = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    for (unsigned i = 0; i < s.format->nb_streams; ++i) {
        s.format->streams[i]->discard = static_cast<int>(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    if (!decoder) return {};  // known stream, no decoder: setting an output type fails later
    return open_codec(s);
}

support::Result<std::uint32_t> SourceReader::native_format_tag() const {
    if (!state_->selected) return std::unexpected(system_error(AVERROR_STREAM_NOT_FOUND));
    return format_tag(state_->format->streams[state_->stream]->codecpar->codec_id);
}

// Leaves the codec alone: the choice is applied per frame in read_sample, so it counts from the
// next read.
support::Status SourceReader::set_output_type(OutputType type) {
    if (!state_->selected || !state_->codec) return std::unexpected(system_error(AVERROR_DECODER_NOT_FOUND));
    state_->output = type;
    return {};
}

support::Result<std::uint32_t> SourceReader::samples_per_second() const {
    if (!state_->codec) return std::unexpected(system_error(AVERROR_DECODER_NOT_FOUND));
    return static_cast<std::uint32_t>(std::max(state_->codec->sample_rate, 0));
}

support::Result<std::uint32_t> SourceReader::channels() const {
    if (!state_->codec) return std::unexpected(system_error(AVERROR_DECODER_NOT_FOUND));
    return static_cast<std::uint32_t>(std::max(state_->codec->ch_layout.nb_channels, 0));
}

std::optional<std::uint32_t> SourceReader::bits_per_sample() const {
    if (!state_->codec) return std::nullopt;
    // The width of the samples handed out, not of the stored ones: a 24-bit file gives 32 or 16.
    return state_->output == OutputType::Float ? 32u : 16u;
}

std::optional<std::uint64_t> SourceReader::duration() const {
    const AVFormatContext& f = *state_->format.get();
    // A duration FFmpeg guessed from the bit rate is not stated by the file (and far off for VBR).
    if (f.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
    // The stream's own length counts its packets (an MP4 sample table ends where the audio does);
    // the file's is rounded (to milliseconds by an MP4 edit list) and a last resort.
    std::int64_t length = 0;
    // For 312 padding samples at 48,000 Hz the delay taken off is 312 * 10,000,000 / 48,000 =
    // 65,000 units.
    if (state_->selected) {
        const AVStream& st = *f.streams[state_->stream];
        if (st.duration != AV_NOPTS_VALUE && st.duration > 0) length = av_rescale_q(st.duration, st.time_base, AVRational{1, hns_per_second});
        // The decoder drops the codec's delay (Opus's pre-skip) that the stream's length counts.
        if (length > 0 && st.codecpar->initial_padding > 0 && st.codecpar->sample_rate > 0)
            length -= av_rescale(st.codecpar->initial_padding, hns_per_second, st.codecpar->sample_rate);
    }
    // Also reached when the delay used up the stream's length. AV_TIME_BASE counts microseconds,
    // so this multiplies by 10.
    if (length <= 0 && f.duration != AV_NOPTS_VALUE && f.duration > 0) length = av_rescale(f.duration, hns_per_second, AV_TIME_BASE);
    if (length <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

bool SourceReader::times_place_frames() const {
    const State& s = *state_;
    if (!s.codec || s.time_base.num <= 0) return false;
    // One tick must be no longer than one sample: 1/44100 at 44,100 Hz passes, 1/1000 does not, as
    // 1000 < 44,100.
    return static_cast<std::int64_t>(s.time_base.den) >= static_cast<std::int64_t>(s.time_base.num) * s.codec->sample_rate;
}

support::Result<Sample> SourceReader::read_sample() {
    State& s = *state_;
    const ff::LogRepeats::Scope counted(s.repeats);
    if (!s.codec) return std::unexpected(system_error(AVERROR_DECODER_NOT_FOUND));
    // Asks the decoder for a frame first and feeds it a packet only when it wants one, since one
    // packet may yield several frames or none.
    for (;;) {
        if (s.ended) return Sample{.end_of_stream = true, .time = 0, .bytes = {}};
        av_frame_unref(s.frame.get());
        int rc = avcodec_receive_frame(s.codec.get(), s.frame.get());
        if (rc == 0) break;
        if (rc == AVERROR_EOF) {
            s.ended = true;
            continue;
        }
        if (rc != AVERROR(EAGAIN)) return std::unexpected(system_error(rc));
        if (s.draining) {
            s.ended = true;
            continue;
        }
        av_packet_unref(s.packet.get());
        rc = av_read_frame(s.format.get(), s.packet.get());
        if (rc == AVERROR_EOF) {
            s.draining = true;
            // A null packet starts draining, which brings out the frames the decoder held back.
            avcodec_send_packet(s.codec.get(), nullptr);
            continue;
        }
        if (rc < 0) return std::unexpected(system_error(rc));
        if (s.packet->stream_index != s.stream) continue;
        rc = avcodec_send_packet(s.codec.get(), s.packet.get());
        // A damaged packet is dropped, as the system's decoders do.
        if (rc < 0 && rc != AVERROR_INVALIDDATA) return std::unexpected(system_error(rc));
    }
    const AVFrame& frame = *s.frame.get();
    Sample sample;
    const int64_t ts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    // With a 1/48000 time base, 960 ticks after the start is 200,000 units. A frame without a
    // timestamp keeps time 0.
    if (ts != AV_NOPTS_VALUE) sample.time = av_rescale_q(ts - s.start_ts, s.time_base, AVRational{1, hns_per_second});
    sample.rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
    sample.channels = static_cast<std::uint32_t>(std::max(frame.ch_layout.nb_channels, 0));
    sample.frames = static_cast<std::uint64_t>(std::max(frame.nb_samples, 0));
    if (s.output == OutputType::Float) {
        // append_float adds to the end, so the previous frame's samples must go first; clear keeps
        // the capacity for reuse.
        s.floats.clear();
        if (!ff::append_float(frame, s.floats)) return std::unexpected(system_error(AVERROR_PATCHWELCOME));
        sample.bytes = bytes_of(s.floats);
    } else {
        s.floats.clear();
        if (!ff::append_float(frame, s.floats)) return std::unexpected(system_error(AVERROR_PATCHWELCOME));
        s.shorts.resize(s.floats.size());
        std::transform(s.floats.begin(), s.floats.end(), s.shorts.begin(), [](float v) {
            // Full scale is 32768: 0.5 gives 16384, while 1.0 would give 32768 and is held at
            // 32767. The cast cuts off the fraction.
            return static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
        });
        sample.bytes = bytes_of(s.shorts);
    }
    return sample;
}

support::Status SourceReader::set_position(std::int64_t time) {
    State& s = *state_;
    const ff::LogRepeats::Scope counted(s.repeats);
    if (!s.selected) return std::unexpected(system_error(AVERROR_STREAM_NOT_FOUND));
    // A time before the start (a seek's pre-roll) lands on the first packet, where the codec's
    // delay is trimmed again; a container that cannot go before its start goes to it.
    const int64_t ts = av_rescale_q(time, AVRational{1, hns_per_second}, s.time_base) + s.start_ts;
    // One second at 1/48000 with start_ts 312 seeks to 48,312. The backward flag lands at or
    // before it, so callers must expect samples earlier than they asked for.
    int rc = av_seek_frame(s.format.get(), s.stream, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0 && ts < s.start_ts) rc = av_seek_frame(s.format.get(), s.stream, s.start_ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) return std::unexpected(system_error(rc));
    // A new codec rather than a flushed one: its state after a seek to the start is that of the
    // start (a flush keeps the AAC decoder's noise generator where it was).
    if (s.codec) {
        if (auto opened = open_codec(s); !opened) return opened;
        if (!s.codec) return std::unexpected(system_error(AVERROR_DECODER_NOT_FOUND));
    }
    // Without this a reader that had reached the end would go on reporting it.
    s.draining = false;
    s.ended = false;
    return {};
}

}  // namespace platform::media_reader
