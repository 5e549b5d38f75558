// Decoding speed of open_decoder against FFmpeg's own decoder, both in this process on one thread,
// on the same file, both giving interleaved 32-bit samples (FFmpeg's converted as our decoder
// converts: integers left-aligned, floats rounded from full scale 1.0), each hashing every sample
// it gives. Processor time of the decoding thread, least of a few alternating rounds. The outputs
// are compared sample for sample, or, with --tone (DSD, where the two decoders' filters differ),
// by the level of that tone in each, which must agree within 0.1 dB (after --level-offset, what
// ours is meant to add). A tool for bench-decode.sh
// and bench-dsd.sh, not a test.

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
};

// A running digest of the samples, so the outputs can be compared without holding them.
struct Digest {
    std::uint64_t hash = 1469598103934665603ull;
    std::uint64_t samples = 0;
    void add(std::int32_t v) {
        hash = (hash ^ static_cast<std::uint32_t>(v)) * 1099511628211ull;
        ++samples;
    }
    bool operator==(const Digest&) const = default;
};

struct Run {
    double cpu = -1;  // seconds; negative on failure
    Digest digest;
    std::uint32_t rate = 0;
    std::vector<std::int32_t> first_channel;  // kept with --tone only
    void add(std::int32_t v, std::size_t channel, bool keep) {
        digest.add(v);
        if (keep && channel == 0) first_channel.push_back(v);
    }
};

std::int32_t from_float(float x) {
    const double v = std::round(static_cast<double>(x) * 2147483648.0);
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

Run ours(const Options& o) {
    Run run;
    const bool keep = o.tone.has_value();
    const double start = bench::thread_cpu_seconds();
    auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::File{o.path}}, o.decode);
    if (!decoder) {
        std::fprintf(stderr, "%s\n", decoder.error().display().c_str());
        return run;
    }
    for (;;) {
        auto block = decoder->next_block();
        if (!block) {
            std::fprintf(stderr, "%s\n", block.error().display().c_str());
            return run;
        }
        if (!*block) break;
        const auto& samples = **block;
        const std::size_t channels = decoder->info.delivered.channels;
        for (std::size_t i = 0; i < samples.size(); ++i) run.add(samples[i], i % channels, keep);
    }
    run.cpu = bench::thread_cpu_seconds() - start;
    run.rate = decoder->info.delivered.rate;
    return run;
}

Run ffmpeg(const Options& o) {
    Run run;
    const char* path = o.path;
    const bool keep = o.tone.has_value();
    const double start = bench::thread_cpu_seconds();
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0 || avformat_find_stream_info(format, nullptr) < 0) {
        std::fprintf(stderr, "FFmpeg cannot open %s\n", path);
        return run;
    }
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        std::fprintf(stderr, "FFmpeg cannot decode %s\n", path);
        return run;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            const auto channels = static_cast<std::size_t>(frame->ch_layout.nb_channels);
            const auto count = static_cast<std::size_t>(frame->nb_samples) * channels;
            if (frame->format == AV_SAMPLE_FMT_S16) {
                const auto* s = reinterpret_cast<const std::int16_t*>(frame->data[0]);
                for (std::size_t i = 0; i < count; ++i) run.add(static_cast<std::int32_t>(s[i]) * 65536, i % channels, keep);
            } else if (frame->format == AV_SAMPLE_FMT_S32) {
                const auto* s = reinterpret_cast<const std::int32_t*>(frame->data[0]);
                for (std::size_t i = 0; i < count; ++i) run.add(s[i], i % channels, keep);
            } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
                for (std::size_t i = 0; i < count; ++i) {
                    const auto* plane = reinterpret_cast<const float*>(frame->extended_data[i % channels]);
                    run.add(from_float(plane[i / channels]), i % channels, keep);
                }
            }
            run.rate = static_cast<std::uint32_t>(frame->sample_rate);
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
    return run;
}

// Level of the tone in channel 0, dB full scale, away from the edges where the filters ring.
double tone_db(const Run& run, double tone) {
    const std::size_t n = run.first_channel.size();
    return 20 * std::log10(test::fit_sine(run.first_channel, 1, 0, tone, run.rate, n / 10, n - n / 10).amplitude);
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
    return a.digest == b.digest ? fmt::format("outputs agree bit for bit ({} samples)", a.digest.samples)
                                : fmt::format("outputs DIFFER ({} against {} samples)", a.digest.samples,
                                              b.digest.samples);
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
        } else if (arg == "--level-offset" && i + 1 < argc) {
            o.level_offset_db = std::strtod(argv[++i], nullptr);
        } else if (!o.path) {
            o.path = argv[i];
        } else {
            o.rounds = std::atoi(argv[i]);
        }
    }
    if (!o.path) {
        std::fprintf(stderr, "usage: bench_decode FILE [ROUNDS] [--pcm-rate HZ] [--tone HZ] [--level-offset DB]\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    Run a, b;
    double best_ours = 1e300, best_ffmpeg = 1e300;
    for (int round = 0; round < o.rounds; ++round) {
        a = ours(o);
        b = ffmpeg(o);
        if (a.cpu < 0 || b.cpu < 0) return 1;
        best_ours = std::min(best_ours, a.cpu);
        best_ffmpeg = std::min(best_ffmpeg, b.cpu);
    }
    std::printf("open_decoder %.3f s, FFmpeg's decoder %.3f s, speed ours / FFmpeg %.2fx (goal >= %s); both in "
                "this process on one thread, 32-bit output at %u Hz; %s\n",
                best_ours, best_ffmpeg, best_ffmpeg / best_ours, o.tone ? "1.0" : "0.95", a.rate, agreement(a, b, o).c_str());
    return 0;
}
