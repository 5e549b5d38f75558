#pragma once
// Owners of FFmpeg handles and the few helpers around them. Include only from .cpp files: public
// headers never expose FFmpeg types.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "support/sample_buffer.h"
#include "support/unique_handle.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ffmpeg {

namespace detail {
inline void close_input(AVFormatContext* ctx) noexcept { avformat_close_input(&ctx); }
inline void free_codec(AVCodecContext* ctx) noexcept { avcodec_free_context(&ctx); }
inline void free_frame(AVFrame* frame) noexcept { av_frame_free(&frame); }
inline void free_packet(AVPacket* packet) noexcept { av_packet_free(&packet); }
inline void free_dict(AVDictionary* dict) noexcept { av_dict_free(&dict); }
// FFmpeg may have swapped the buffer it was given, so the context's own buffer is freed.
inline void free_io(AVIOContext* io) noexcept {
    av_freep(&io->buffer);
    avio_context_free(&io);
}
}  // namespace detail

// With a custom AVIOContext the format context does not free `pb`: declare the IoContext before
// the FormatContext that uses it, so that it is destroyed after it.
using FormatContext = support::UniqueHandle<AVFormatContext, detail::close_input>;
using CodecContext = support::UniqueHandle<AVCodecContext, detail::free_codec>;
using Frame = support::UniqueHandle<AVFrame, detail::free_frame>;
using Packet = support::UniqueHandle<AVPacket, detail::free_packet>;
using Dictionary = support::UniqueHandle<AVDictionary, detail::free_dict>;
using IoContext = support::UniqueHandle<AVIOContext, detail::free_io>;

// What an AVIO seek callback is asked, given the source's length when it is known: an answer at
// once (the size, or a refusal that must not reach the source), or a seek from `origin` (SEEK_SET,
// SEEK_CUR or SEEK_END). An unknown length stays unknown: asking a growing file for its length, or
// seeking to its end, would wait for the whole download, and told that the size is unknown FFmpeg
// goes on without it.
struct AvioSeek {
    std::optional<std::int64_t> answer;
    int origin = SEEK_SET;
};
AvioSeek avio_seek(int whence, std::optional<std::uint64_t> length);

// FFmpeg's text for an error code.
std::string error_text(int code);

// Why FFmpeg's own decoder cannot decode the stream these parameters describe although it opens
// it, or none: FFmpeg 5.1 refuses every frame of 32-bit FLAC.
std::optional<std::string> undecodable(const AVCodecParameters& params);

// Routes av_log into our logger (target "engine::decoder"); done once per process.
void route_log_to_logger();

// What FFmpeg says for one track: a stream it cannot decode makes it say the same few lines for
// every frame. Each line (whatever its numbers) is logged the first time; how often it came again
// is logged once, when the track goes. Used by one thread at a time, as a track is.
class LogRepeats {
public:
    LogRepeats() = default;
    LogRepeats(const LogRepeats&) = delete;
    LogRepeats& operator=(const LogRepeats&) = delete;
    ~LogRepeats();

    // While it lives, what FFmpeg says on this thread counts in `repeats`.
    class Scope {
    public:
        explicit Scope(LogRepeats& repeats);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        LogRepeats* outer_;
    };

    // Whether the line is to be logged now (the first of its kind).
    bool first(int level, const std::string& text);

private:
    struct Line {
        std::string key;   // the text without its digits
        std::string text;  // as first said
        int level;
        std::uint64_t again;
    };
    std::vector<Line> lines_;
};

// From then on, FFmpeg's messages are dropped while `quiet` (asked on the logging thread) says so.
void set_log_quiet_while(bool (*quiet)());

// A formatted av_log line without the components' addresses: "[flac @ 0x7f…] x" gives "[flac] x".
std::string without_context_addresses(std::string_view line);

// Appends the frame's samples to `out`, interleaved, as signed 32-bit integers left-aligned at full
// scale (floats × 2^31, saturated, NaN as 0). Returns false for a sample format it does not know.
bool append_s32(const AVFrame& frame, support::SampleBuffer& out);

// The same as 32-bit floats at full scale ±1.
bool append_float(const AVFrame& frame, std::vector<float>& out);

// The frames a packet's side data asks the decoder to drop at its start and at its end (none where
// it asks nothing).
struct SkipSamples {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
SkipSamples skip_samples(const AVPacket& packet);

}  // namespace platform::ffmpeg
