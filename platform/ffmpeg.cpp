/*
 * Bridges FFmpeg to the program: decoded frames become interleaved samples, and FFmpeg's log lines
 * go to the program's logger. Both append functions hand one converter per sample type to a shared
 * dispatcher, which picks the frame's sample type and lets interleave write the result behind what
 * the buffer already holds. Log lines pass a level filter, an optional quiet check and the
 * clean-up of context addresses, then the LogRepeats that a Scope has set for the current thread.
 * The log callback takes effect only after route_log_to_logger has run. The remaining functions
 * answer small questions about seeking, error codes, codec limits and packet side data.
 */
#include "platform/ffmpeg.h"

#include "support/log.h"
#include "support/sample_conversion.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <cstdio>
#include <mutex>
#include <utility>

namespace platform::ffmpeg {

AvioSeek avio_seek(int whence, std::optional<std::uint64_t> length) {
    // A size query moves nothing, so it is answered before the position cases: the length, or
    // ENOSYS when it is unknown.
    if (whence & AVSEEK_SIZE) return {length ? static_cast<std::int64_t>(*length) : AVERROR(ENOSYS)};
    // AVSEEK_FORCE is a flag that may be combined with the origin; left in, it would match no case
    // and the seek would be refused.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
        case SEEK_CUR: return {std::nullopt, whence & ~AVSEEK_FORCE};
        case SEEK_END:
            if (!length) return {AVERROR(ENOSYS)};
            return {std::nullopt, SEEK_END};
        default: return {-1};
    }
}

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) {
        std::snprintf(text, sizeof text, "error %d", code);
    }
    return text;
}

std::optional<std::string> undecodable(const AVCodecParameters& params) {
    if (params.codec_id == AV_CODEC_ID_FLAC && params.bits_per_raw_sample > 24) {
        return fmt::format("{}bit FLAC (FFmpeg의 FLAC 디코더는 24bit까지 읽어요)", params.bits_per_raw_sample);
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view log_target = "engine::decoder";
constexpr std::string_view repeated_text = "같은 FFmpeg 메시지 {}번 더: {}";
// A track whose FFmpeg says ever new things is not held to account line by line.
constexpr std::size_t repeats_kept = 16;

// Null while no Scope is open on this thread; its messages are then logged without folding. A
// Scope does not reach messages logged from other threads.
thread_local LogRepeats* current_repeats = nullptr;

// FFmpeg's levels fall as severity rises, so errors and worse become Warn and the warnings that
// pass the callback's filter become Debug.
support::LogLevel our_level(int level) { return level <= AV_LOG_ERROR ? support::LogLevel::Warn : support::LogLevel::Debug; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::atomic<bool (*)()> log_quiet_while{nullptr};

void log_callback(void* component, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;  // FFmpeg's info and debug chatter stays out of our log
    if (auto quiet = log_quiet_while.load(std::memory_order_relaxed); quiet && quiet()) return;
    const auto ours = our_level(level);
    if (!support::log_enabled(ours, log_target)) return;
    // av_log_format_line2 cuts longer messages to fit, ending included.
    char line[1024];
    int prefix = 1;
    av_log_format_line2(component, level, format, args, line, sizeof line, &prefix);
    std::string text = without_context_addresses(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Asked last, so a line dropped by the level or quiet checks is not counted as a repeat.
    if (text.empty() || (current_repeats && !current_repeats->first(level, text))) return;
    support::log_message(ours, log_target, text);
}

// Floating-point samples in our format, rounded half away from zero.
struct FromFloat {
    int32_t operator()(double value) const { return support::float_to_sample(value); }
};

// Whether interleave converts its `Sample`s as a block of floats.
template <typename Sample, typename Convert>
constexpr bool float_block = std::is_same_v<Sample, float> && std::is_same_v<Convert, FromFloat>;

// `Sample` must be the frame's real sample type, since the planes are merely cast to it. Planar
// frames hold one plane per channel, packed ones everything in plane 0; with one channel the two
// layouts are the same.
template <typename Sample, typename Convert, typename Vector>
void interleave(const AVFrame& frame, int channels, bool planar, Convert convert, Vector& out) {
    using Out = typename Vector::value_type;
    const auto frames = static_cast<size_t>(frame.nb_samples);
    const auto width = static_cast<size_t>(channels);
    const size_t base = out.size();
    out.resize(base + frames * width);
    Out* dst = out.data() + base;
    if (!planar || channels == 1) {
        const auto* src = reinterpret_cast<const Sample*>(frame.extended_data[0]);
        if constexpr (float_block<Sample, Convert>) {
            support::floats_to_samples(src, frames * width, dst);
        } else {
            for (size_t i = 0; i < frames * width; ++i) dst[i] = convert(src[i]);
        }
    } else if (channels == 2) {
        // The common case.
        const auto* left = reinterpret_cast<const Sample*>(frame.extended_data[0]);
        const auto* right = reinterpret_cast<const Sample*>(frame.extended_data[1]);
        size_t i = 0;
#if defined(__SSE2__)
        if constexpr (float_block<Sample, Convert>) {
            // Four frames a step: the low unpack gives l0 r0 l1 r1, the high one l2 r2 l3 r3. With
            // 10 frames this covers 0 to 7, and the loop below finishes 8 and 9 from the same `i`.
            for (; i + 4 <= frames; i += 4) {
                const __m128i l = support::four_floats_to_samples(left + i);
                const __m128i r = support::four_floats_to_samples(right + i);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi32(l, r));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 4), _mm_unpackhi_epi32(l, r));
            }
        }
#endif
        for (; i < frames; ++i) {
            dst[2 * i] = convert(left[i]);
            dst[2 * i + 1] = convert(right[i]);
        }
    } else {
        for (size_t c = 0; c < width; ++c) {
            const auto* src = reinterpret_cast<const Sample*>(frame.extended_data[c]);
            // With 6 channels, frame 2 of channel 1 lands at 2 * 6 + 1 = 13.
            for (size_t i = 0; i < frames; ++i) dst[i * width + c] = convert(src[i]);
        }
    }
}

// False means the frame has no channels, a negative sample count or an unhandled sample type;
// `out` is then untouched. Float and double share the `real` converter.
template <typename Vector, typename FromU8, typename FromS16, typename FromS32, typename FromS64, typename FromReal>
bool append(const AVFrame& frame, Vector& out, FromU8 u8, FromS16 s16, FromS32 s32, FromS64 s64,
            FromReal real) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0 || frame.nb_samples < 0) return false;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: interleave<uint8_t>(frame, channels, planar, u8, out); return true;
        case AV_SAMPLE_FMT_S16: interleave<int16_t>(frame, channels, planar, s16, out); return true;
        case AV_SAMPLE_FMT_S32: interleave<int32_t>(frame, channels, planar, s32, out); return true;
        case AV_SAMPLE_FMT_S64: interleave<int64_t>(frame, channels, planar, s64, out); return true;
        case AV_SAMPLE_FMT_FLT: interleave<float>(frame, channels, planar, real, out); return true;
        case AV_SAMPLE_FMT_DBL: interleave<double>(frame, channels, planar, real, out); return true;
        default: return false;
    }
}

}  // namespace

// "[flac @ 0x55d0] bad" becomes "[flac] bad". Only hex digits closed by ']' count as an address,
// so "at @ 0x10 failed" stays whole. Without this, the letters in differing addresses would keep
// equal messages from being recognised as repeats.
std::string without_context_addresses(std::string_view line) {
    constexpr std::string_view kAt = " @ 0x";
    std::string out;
    out.reserve(line.size());
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto at = line.find(kAt, pos);
        if (at == std::string_view::npos) break;
        auto end = at + kAt.size();
        while (end < line.size() && is_hex_digit(line[end])) ++end;
        const bool address = end > at + kAt.size() && end < line.size() && line[end] == ']';
        out.append(line.substr(pos, at - pos));
        if (!address) out.append(line.substr(at, end - at));
        pos = end;
    }
    out.append(line.substr(std::min(pos, line.size())));
    return out;
}

void route_log_to_logger() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(log_callback); });
}

// Scopes nest: the outer one is kept here and put back at the end, so they must end on the thread
// that opened them, innermost first.
LogRepeats::Scope::Scope(LogRepeats& repeats) : outer_(std::exchange(current_repeats, &repeats)) {}
LogRepeats::Scope::~Scope() { current_repeats = outer_; }

// Decimal digits are left out of the key, so "frame 12 bad" and "frame 13 bad" count as one
// message. The level is not compared.
bool LogRepeats::first(int level, const std::string& text) {
    std::string key;
    for (const char c : text) {
        if (c < '0' || c > '9') key += c;
    }
    for (Line& line : lines_) {
        if (line.key == key) {
            ++line.again;
            return false;
        }
    }
    // Once the table is full, a new message is still logged, each time it comes, but not
    // remembered or counted.
    if (lines_.size() < repeats_kept) lines_.push_back({std::move(key), text, level, 0});
    return true;
}

// A message seen five times was logged once on arrival and is reported here as four more, with the
// text and level of its first appearance.
LogRepeats::~LogRepeats() {
    for (const Line& line : lines_) {
        if (line.again == 0 || !support::log_enabled(our_level(line.level), log_target)) continue;
        try {
            support::log_message(our_level(line.level), log_target, fmt::format(fmt::runtime(repeated_text), line.again, line.text));
        } catch (...) {
            // A count that cannot be logged is lost, nothing more.
        }
    }
}

// `quiet` runs on whichever thread FFmpeg logs from; null turns the check off.
void set_log_quiet_while(bool (*quiet)()) { log_quiet_while.store(quiet, std::memory_order_relaxed); }

// Samples are scaled to the full 32-bit range. Unsigned 8-bit has its silence at 128: 128 gives 0,
// and 0 wraps to 0x80000000, the lowest value. 64-bit samples keep their upper half.
bool append_s32(const AVFrame& frame, support::SampleBuffer& out) {
    return append(
        frame, out, [](uint8_t v) { return static_cast<int32_t>((static_cast<uint32_t>(v) - 128u) << 24); },
        [](int16_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 16); },
        [](int32_t v) { return v; }, [](int64_t v) { return static_cast<int32_t>(v >> 32); },
        FromFloat{});
}

SkipSamples skip_samples(const AVPacket& packet) {
    size_t size = 0;
    const uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    // The two counts read below take 8 bytes; shorter or absent data yields the default result.
    if (!side || size < 8) return {};
    // Little-endian whatever the machine: bytes 00 04 00 00 give 1024. Widening comes before the
    // shift so that a high top byte cannot reach an int's sign bit.
    const auto le32 = [](const uint8_t* p) {
        return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
               static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
    };
    return {le32(side), le32(side + 4)};
}

// Integers are divided by the size of their negative half: 16-bit -32768 gives -1.0 and 32767 just
// under 1.0. Floating-point samples are not clipped, so values beyond 1.0 stay.
bool append_float(const AVFrame& frame, std::vector<float>& out) {
    return append(
        frame, out, [](uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; },
        [](int16_t v) { return static_cast<float>(v) / 32768.0f; },
        [](int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); },
        [](int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); },
        [](double v) { return static_cast<float>(v); });
}

}  // namespace platform::ffmpeg
