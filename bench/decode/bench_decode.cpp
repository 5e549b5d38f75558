// Decoding speed of open_decoder against FFmpeg's own decoder, both in this process on one thread,
// on the same file, both giving interleaved 32-bit samples (FFmpeg's converted as our decoder
// converts: integers left-aligned, floats rounded from full scale 1.0) into a buffer whose memory
// was touched before the timing. Processor time of the decoding thread, least of a few
// alternating rounds after one untimed round of each. After the timing the outputs are compared
// sample for sample, or, with --tone (DSD, where the two decoders' filters differ), by the level
// of that tone in each, which must agree within 0.1 dB (after --level-offset, what ours is meant
// to add). A tool for bench-decode.sh and bench-dsd.sh, not a test.

#include "bench/common/thread_cpu.h"
#include "engine/decode/decoder.h"
#include "tests/common/sine_fit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double kToneToleranceDb = 0.1;

struct Options {
    const char* path = nullptr;
    int rounds = 3;
    engine::DecodeOptions decode;
    std::optional<double> tone;
    double level_offset_db = 0;  // how much louder ours is meant to be than FFmpeg's
    // Filter taps of each decoder (DSD), to give the speed per tap as well: 0 when not given.
    double our_taps = 0, their_taps = 0;
};

struct Run {
    double cpu = -1;  // seconds; negative on failure
    std::uint32_t rate = 0;
    std::size_t channels = 0;
    std::vector<std::int32_t> samples;  // kept from round to round, so its memory stays touched
    std::size_t count = 0;              // samples of the last round
    // Room for n more samples; grows only in the untimed first round.
    std::int32_t* room(std::size_t n) {
        if (samples.size() < count + n) samples.resize(std::max(2 * samples.size(), count + n));
        std::int32_t* at = samples.data() + count;
        count += n;
        return at;
    }
};

std::int32_t from_float(float x) {
    const double v = std::round(static_cast<double>(x) * 2147483648.0);
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

void ours(const Options& o, Run& run) {
    run.cpu = -1;
    run.count = 0;
    const double start = bench::thread_cpu_seconds();
    auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::File{o.path}}, o.decode);
    if (!decoder) {
        std::fprintf(stderr, "%s\n", decoder.error().display().c_str());
        return;
    }
    for (;;) {
        auto block = decoder->next_block();
        if (!block) {
            std::fprintf(stderr, "%s\n", block.error().display().c_str());
            return;
        }
        if (!*block) break;
        const auto& samples = **block;
        std::memcpy(run.room(samples.size()), samples.data(), samples.size() * sizeof(std::int32_t));
    }
    run.cpu = bench::thread_cpu_seconds() - start;
    run.rate = decoder->info.delivered.rate;
    run.channels = decoder->info.delivered.channels;
}

void ffmpeg(const Options& o, Run& run) {
    run.cpu = -1;
    run.count = 0;
    const char* path = o.path;
    const double start = bench::thread_cpu_seconds();
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0 || avformat_find_stream_info(format, nullptr) < 0) {
        std::fprintf(stderr, "FFmpeg cannot open %s\n", path);
        return;
    }
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        std::fprintf(stderr, "FFmpeg cannot decode %s\n", path);
        return;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            const auto channels = static_cast<std::size_t>(frame->ch_layout.nb_channels);
            const auto frames = static_cast<std::size_t>(frame->nb_samples);
            std::int32_t* out = run.room(frames * channels);
            if (frame->format == AV_SAMPLE_FMT_S16) {
                const auto* s = reinterpret_cast<const std::int16_t*>(frame->data[0]);
                for (std::size_t i = 0; i < frames * channels; ++i) out[i] = static_cast<std::int32_t>(s[i]) * 65536;
            } else if (frame->format == AV_SAMPLE_FMT_S32) {
                std::memcpy(out, frame->data[0], frames * channels * sizeof(std::int32_t));
            } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
                for (std::size_t c = 0; c < channels; ++c) {
                    const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
                    for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = from_float(plane[i]);
                }
            } else {
                run.count -= frames * channels;
            }
            run.rate = static_cast<std::uint32_t>(frame->sample_rate);
            run.channels = channels;
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(context, packet) == 0) drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    run.cpu = bench::thread_cpu_seconds() - start;
}

// Level of the tone in channel 0, dB full scale, away from the edges where the filters ring.
double tone_db(const Run& run, double tone) {
    std::vector<std::int32_t> first;
    for (std::size_t i = 0; i < run.count; i += run.channels) first.push_back(run.samples[i]);
    const std::size_t n = first.size();
    return 20 * std::log10(test::fit_sine(first, 1, 0, tone, run.rate, n / 10, n - n / 10).amplitude);
}

std::string agreement(const Run& a, const Run& b, const Options& o) {
    if (o.tone) {
        if (a.rate != b.rate) return fmt::format("outputs DIFFER in rate ({} against {} Hz)", a.rate, b.rate);
        const double ours_db = tone_db(a, *o.tone), theirs_db = tone_db(b, *o.tone);
        const bool agree = std::fabs(ours_db - theirs_db - o.level_offset_db) <= kToneToleranceDb;
        return fmt::format("{:.0f} Hz tone at {:.2f} dB in ours, {:.2f} dB in FFmpeg's: {} (ours meant {:+.2f} dB, "
                           "tolerance {} dB)",
                           *o.tone, ours_db, theirs_db, agree ? "agree" : "DIFFER", o.level_offset_db, kToneToleranceDb);
    }
    const bool same = a.count == b.count && std::equal(a.samples.begin(), a.samples.begin() + a.count, b.samples.begin());
    return same ? fmt::format("outputs agree bit for bit ({} samples)", a.count)
                : fmt::format("outputs DIFFER ({} against {} samples)", a.count, b.count);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--pcm-rate" && i + 1 < argc) {
            o.decode.pcm_rate = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--tone" && i + 1 < argc) {
            o.tone = std::strtod(argv[++i], nullptr);
        } else if (arg == "--taps" && i + 2 < argc) {
            o.our_taps = std::strtod(argv[++i], nullptr);
            o.their_taps = std::strtod(argv[++i], nullptr);
        } else if (arg == "--level-offset" && i + 1 < argc) {
            o.level_offset_db = std::strtod(argv[++i], nullptr);
        } else if (!o.path) {
            o.path = argv[i];
        } else {
            o.rounds = std::atoi(argv[i]);
        }
    }
    if (!o.path) {
        std::fprintf(stderr, "usage: bench_decode FILE [ROUNDS] [--pcm-rate HZ] [--tone HZ] [--level-offset DB] [--taps OURS THEIRS]\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    Run a, b;
    double best_ours = 1e300, best_ffmpeg = 1e300;
    // Round 0 sizes the buffers and is not counted.
    for (int round = 0; round <= o.rounds; ++round) {
        ours(o, a);
        ffmpeg(o, b);
        if (a.cpu < 0 || b.cpu < 0) return 1;
        if (round == 0) continue;
        best_ours = std::min(best_ours, a.cpu);
        best_ffmpeg = std::min(best_ffmpeg, b.cpu);
    }
    std::string per_tap;
    if (o.our_taps > 0 && o.their_taps > 0) {
        per_tap = fmt::format("; per filter tap ({:.0f} ours, {:.0f} FFmpeg's) FFmpeg's time / ours {:.2f}x",
                              o.our_taps, o.their_taps, (best_ffmpeg / o.their_taps) / (best_ours / o.our_taps));
    }
    std::printf("open_decoder %.3f s, FFmpeg's decoder %.3f s, FFmpeg's time / ours %.2fx (above 1: ours faster%s)%s; "
                "both in this process on one thread, 32-bit output at %u Hz, checked after the timing: %s\n",
                best_ours, best_ffmpeg, best_ffmpeg / best_ours, o.tone ? "" : "; goal >= 0.95", per_tap.c_str(), a.rate,
                agreement(a, b, o).c_str());
    return 0;
}
