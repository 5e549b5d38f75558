/*
 * Opens an APE stream through FFmpeg and decodes it one APE frame at a time into packed PCM.
 * FFmpeg pulls its bytes through two callbacks over the caller's ByteSource, which also note a
 * source failure so that Stream::open can report Io rather than Format. Stream::open fills the
 * header from the demuxer's stream parameters and index, then opens the decoder; decode_frame uses
 * the same index to seek when frames are not asked for in sequence. It all lives in one
 * heap-allocated State, whose Io address FFmpeg holds while the stream is open.
 */
#include "platform/ape_reader.h"

#include "platform/ffmpeg.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::ape {

namespace ff = platform::ffmpeg;

namespace {

namespace text {
constexpr const char* no_demuxer = "APE 읽기 모듈이 없어요";
constexpr const char* no_decoder = "APE 디코더가 없어요";
constexpr const char* no_stream = "APE 스트림이 없어요";
constexpr const char* empty_frames = "APE 프레임의 블록 수가 0이에요";
constexpr const char* no_frame = "APE 프레임 번호가 범위를 벗어났어요";
constexpr const char* out_of_memory = "메모리가 부족해요";
}  // namespace text

// The format flag of Monkey's Audio for floating-point samples.
constexpr std::uint16_t format_flag_float = 1 << 12;
constexpr int io_buffer_size = 64 * 1024;

// The AVIO callbacks over a ByteSource; remembers that the source failed, which FFmpeg's int
// error codes cannot carry.
struct Io {
    std::unique_ptr<ByteSource> source;
    bool failed = false;

    // FFmpeg calls this through C code, so an exception must not leave it: it becomes EIO, like a
    // plain source failure. A read of 0 bytes turns into AVERROR_EOF, since FFmpeg does not take 0
    // from a read callback as the end.
    static int read(void* opaque, uint8_t* buffer, int size) noexcept {
        auto& self = *static_cast<Io*>(opaque);
        try {
            auto got = self.source->read(std::as_writable_bytes(std::span(buffer, static_cast<std::size_t>(size))));
            if (!got) {
                self.failed = true;
                return AVERROR(EIO);
            }
            return *got == 0 ? AVERROR_EOF : static_cast<int>(*got);
        } catch (...) {
            self.failed = true;
            return AVERROR(EIO);
        }
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) noexcept {
        auto& self = *static_cast<Io*>(opaque);
        try {
            // The helper may answer the request itself, given the length; the source is then not
            // moved.
            const auto asked = ff::avio_seek(whence, self.source->length());
            if (asked.answer) return *asked.answer;
            const Whence from = asked.origin == SEEK_SET   ? Whence::Start
                                : asked.origin == SEEK_CUR ? Whence::Current
                                                           : Whence::End;
            auto pos = self.source->seek(from, offset);
            if (!pos) {
                self.failed = true;
                return AVERROR(EIO);
            }
            return static_cast<int64_t>(*pos);
        } catch (...) {
            self.failed = true;
            return AVERROR(EIO);
        }
    }
};

// Appends the frame's samples to `out` interleaved, `width` little-endian bytes each. The decoder
// gives 8-bit as unsigned bytes, 16-bit as such and wider samples left-aligned in 32 bits.
void append_le(const AVFrame& frame, int channels, std::size_t width, std::vector<std::uint8_t>& out) {
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const auto bytes = static_cast<std::size_t>(av_get_bytes_per_sample(format));
    const std::size_t base = out.size();
    out.resize(base + frames * static_cast<std::size_t>(channels) * width);
    std::uint8_t* dst = out.data() + base;
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Planar formats keep one plane per channel, packed ones put the channels side by side
            // in plane 0. For 24-bit audio the decoder's sample has 4 bytes and `width` is 3, so
            // the copy below takes bytes 1 to 3 and leaves out the low byte.
            const std::uint8_t* src = planar ? frame.extended_data[c] + i * bytes
                                             : frame.extended_data[0] + (i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * bytes;
            // The most significant `width` bytes of the little-endian sample.
            std::memcpy(dst, src + (bytes - std::min(bytes, width)), std::min(bytes, width));
            dst += width;
        }
    }
}

}  // namespace

struct Stream::State {
    // Destroyed in reverse order: codec and format context before the AVIO context before the source.
    Io io;
    ff::IoContext io_context;
    ff::FormatContext format;
    ff::CodecContext codec;
    ff::Packet packet;
    ff::Frame frame;
    // Owned by `format`; decode_frame needs its index number and its seek table.
    AVStream* stream = nullptr;
    Header header;
    std::uint32_t next_index = 0;  // the APE frame the demuxer reads next
    std::vector<std::uint8_t> pcm;
};

std::expected<Stream, OpenError> Stream::open(std::unique_ptr<ByteSource> source) {
    ff::route_log_to_logger();
    auto state = std::make_unique<State>();
    state->io.source = std::move(source);
    auto format_error = [](std::string text) { return std::unexpected(OpenError{OpenError::Kind::Format, std::move(text)}); };
    auto failure = [&](int rc) {
        const auto kind = state->io.failed ? OpenError::Kind::Io : OpenError::Kind::Format;
        return std::unexpected(OpenError{kind, ff::error_text(rc)});
    };

    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (!buffer) return format_error(text::out_of_memory);
    // FFmpeg keeps the pointer to `state->io`. It stays valid when the Stream is moved, because a
    // move hands over the pointer to the State and not the State itself.
    state->io_context.reset(avio_alloc_context(buffer, io_buffer_size, 0, &state->io, &Io::read, nullptr, &Io::seek));
    if (!state->io_context) {
        av_free(buffer);
        return format_error(text::out_of_memory);
    }
    // Tags at the end of a file still being written would wait for the whole download.
    if (state->io.source->growing()) state->io_context->seekable = 0;

    const AVInputFormat* input = av_find_input_format("ape");
    if (!input) return format_error(text::no_demuxer);
    AVFormatContext* format = avformat_alloc_context();
    if (!format) return format_error(text::out_of_memory);
    format->pb = state->io_context.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The header states everything: no stream-info pass that would decode ahead.
    if (int rc = avformat_open_input(&format, nullptr, input, nullptr); rc < 0) return failure(rc);
    state->format.reset(format);
    if (format->nb_streams < 1) return format_error(text::no_stream);
    state->stream = format->streams[0];
    const AVCodecParameters& params = *state->stream->codecpar;

    Header& header = state->header;
    header.sample_rate = params.sample_rate > 0 ? static_cast<std::uint32_t>(params.sample_rate) : 0;
    header.channels = static_cast<std::uint16_t>(std::clamp(params.ch_layout.nb_channels, 0, 0xFFFF));
    header.bits_per_sample = static_cast<std::uint16_t>(std::clamp(params.bits_per_coded_sample, 0, 0xFFFF));
    header.bytes_per_sample = static_cast<std::uint16_t>((header.bits_per_sample + 7) / 8);
    header.total_blocks = state->stream->duration > 0 ? static_cast<std::uint64_t>(state->stream->duration) : 0;
    // The number of index entries is taken as the APE frame count, and decode_frame checks its
    // argument against it; without entries it refuses every index.
    const int entries = avformat_index_get_entries_count(state->stream);
    header.frame_count = entries > 0 ? static_cast<std::uint32_t>(entries) : 0;
    if (header.frame_count >= 2) {
        // Frame k starts at block k × blocks per frame.
        const AVIndexEntry* second = avformat_index_get_entry(state->stream, 1);
        const AVIndexEntry* first = avformat_index_get_entry(state->stream, 0);
        // With entries at 0 and 73728 the step is 73728 blocks. A step that is not positive or
        // does not fit 32 bits becomes 0, which ends in the format error below.
        const int64_t step = second && first ? second->timestamp - first->timestamp : 0;
        header.blocks_per_frame = step > 0 && step <= UINT32_MAX ? static_cast<std::uint32_t>(step) : 0;
    } else {
        // A single APE frame holds every block: any count from the total up places every block in it.
        header.blocks_per_frame = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(header.total_blocks, 1, UINT32_MAX));
    }
    if (header.blocks_per_frame == 0) return format_error(text::empty_frames);
    if (params.extradata && params.extradata_size >= 6) {
        // Bytes 4 and 5 hold the format flags, low byte first: 0x00 0x10 gives 0x1000, which is
        // bit 12, so the samples are floating-point.
        const std::uint16_t flags = static_cast<std::uint16_t>(params.extradata[4] | (params.extradata[5] << 8));
        header.is_float = (flags & format_flag_float) != 0;
    }

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_APE);
    if (!codec) return format_error(text::no_decoder);
    state->codec.reset(avcodec_alloc_context3(codec));
    state->packet.reset(av_packet_alloc());
    state->frame.reset(av_frame_alloc());
    if (!state->codec || !state->packet || !state->frame) return format_error(text::out_of_memory);
    if (int rc = avcodec_parameters_to_context(state->codec.get(), &params); rc < 0) return failure(rc);
    // A damaged frame is an error, not a frame of noise.
    state->codec->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
    if (int rc = avcodec_open2(state->codec.get(), codec, nullptr); rc < 0) return failure(rc);
    return Stream(std::move(state));
}

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the State through its unique_ptr needs the complete type. A
// moved-from Stream holds no State, so it may be assigned to or destroyed but not asked for its
// header or a frame.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const Header& Stream::header() const { return state_->header; }

support::Result<std::span<const std::uint8_t>> Stream::decode_frame(std::uint32_t index) {
    State& s = *state_;
    if (index >= s.header.frame_count) return support::fail(text::no_frame);
    // Frames asked for in sequence need no seek: after frame 4, `next_index` is 5 and the demuxer
    // already stands there.
    if (index != s.next_index) {
        const AVIndexEntry* entry = avformat_index_get_entry(s.stream, static_cast<int>(index));
        if (!entry) return support::fail(text::no_frame);
        if (int rc = av_seek_frame(s.format.get(), s.stream->index, entry->timestamp, AVSEEK_FLAG_BACKWARD); rc < 0) {
            return support::fail(ff::error_text(rc));
        }
        // The decoder may still hold data from before the jump, which must not end up in this
        // frame.
        avcodec_flush_buffers(s.codec.get());
        s.next_index = index;
    }
    s.pcm.clear();
    for (;;) {
        int rc = av_read_frame(s.format.get(), s.packet.get());
        if (rc < 0) return support::fail(ff::error_text(rc));
        const bool ours = s.packet->stream_index == s.stream->index;
        // The stream check and the send come before the unref, which resets the packet's fields.
        // `rc` is looked at after it, so the packet is released on a failure too.
        if (ours) rc = avcodec_send_packet(s.codec.get(), s.packet.get());
        av_packet_unref(s.packet.get());
        if (!ours) continue;
        // The demuxer has passed this frame even when the decoder refuses it, so it is counted
        // before `rc` is checked; a call for the following index then goes on without a seek.
        ++s.next_index;
        if (rc < 0) return support::fail(ff::error_text(rc));
        break;
    }
    const int channels = s.codec->ch_layout.nb_channels;
    for (;;) {
        // One packet can give several AVFrames, which are appended one after the other. EAGAIN
        // means the packet is used up and the decoder wants the next one.
        const int rc = avcodec_receive_frame(s.codec.get(), s.frame.get());
        if (rc == AVERROR(EAGAIN)) break;
        if (rc < 0) return support::fail(ff::error_text(rc));
        append_le(*s.frame.get(), channels, s.header.bytes_per_sample, s.pcm);
        av_frame_unref(s.frame.get());
    }
    return std::span<const std::uint8_t>(s.pcm);
}

}  // namespace platform::ape
