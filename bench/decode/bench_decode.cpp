// Decoding speed of open_decoder against FFmpeg's own decoder, both in this process on one thread,
// on the same file, both giving interleaved 32-bit samples (FFmpeg's converted as our decoder
// converts: left-aligned), each hashing every sample it gives. Processor time of the decoding
// thread, least of a few alternating rounds; the two outputs are compared sample for sample. A
// tool for bench-decode.sh, not a test.

#include "engine/decode/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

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
};

Run ours(const char* path) {
    Run run;
    const double start = thread_cpu();
    auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::File{path}}, {});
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
        for (const std::int32_t v : **block) run.digest.add(v);
    }
    run.cpu = thread_cpu() - start;
    return run;
}

Run ffmpeg(const char* path) {
    Run run;
    const double start = thread_cpu();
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
            const int channels = frame->ch_layout.nb_channels;
            const auto count = static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels);
            if (frame->format == AV_SAMPLE_FMT_S16) {
                const auto* s = reinterpret_cast<const std::int16_t*>(frame->data[0]);
                for (std::size_t i = 0; i < count; ++i) run.digest.add(static_cast<std::int32_t>(s[i]) * 65536);
            } else if (frame->format == AV_SAMPLE_FMT_S32) {
                const auto* s = reinterpret_cast<const std::int32_t*>(frame->data[0]);
                for (std::size_t i = 0; i < count; ++i) run.digest.add(s[i]);
            }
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
    run.cpu = thread_cpu() - start;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_decode <file> [rounds]\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    Run a, b;
    double best_ours = 1e300, best_ffmpeg = 1e300;
    for (int round = 0; round < rounds; ++round) {
        a = ours(argv[1]);
        b = ffmpeg(argv[1]);
        if (a.cpu < 0 || b.cpu < 0) return 1;
        best_ours = std::min(best_ours, a.cpu);
        best_ffmpeg = std::min(best_ffmpeg, b.cpu);
    }
    std::printf("open_decoder %.3f s, FFmpeg's decoder %.3f s, speed ours / FFmpeg %.2fx (goal >= 0.95); both in "
                "this process on one thread, 32-bit output; %s\n",
                best_ours, best_ffmpeg, best_ffmpeg / best_ours,
                a.digest == b.digest
                    ? ("outputs agree bit for bit (" + std::to_string(a.digest.samples) + " samples)").c_str()
                    : ("outputs DIFFER (" + std::to_string(a.digest.samples) + " against " +
                       std::to_string(b.digest.samples) + " samples)").c_str());
    return 0;
}
