// Cutting FLAC frames out of their bytes: the engine's splitter against FFmpeg's own FLAC parser,
// both in this process on the same bytes in the demuxer's 1024-byte pieces, in processor time
// (best of a few runs). Inputs: the audio of real files, and crafted bytes with a valid-looking
// frame header every 16 bytes and no frame whose CRC holds. For the real files the frame counts of
// both are compared. A tool for bench-flac-split.sh, not a test.

#include "bench/common/thread_cpu.h"
#include "engine/decode/flac_frames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/crc.h>
}

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr size_t piece = 1024;

// The frames of a native FLAC file: what follows its metadata blocks.
Bytes audio_of(const char* path) {
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 4;
    for (bool last = false; !last && at + 4 <= file.size();) {
        last = (file[at] & 0x80) != 0;
        at += 4 + (static_cast<size_t>(file[at + 1]) << 16 | static_cast<size_t>(file[at + 2]) << 8 | file[at + 3]);
    }
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(std::min(at, file.size())), file.end());
}

// `size` bytes with a frame header every 16 bytes (numbered on, its CRC-8 right), random bytes
// between.
Bytes crafted(size_t size) {
    std::mt19937 random(1);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    for (size_t at = 0; at + 16 <= size; at += 16) {
        std::vector<std::uint8_t> header{0xFF, 0xF8, 0xC9, 0x18};
        // The frame number, coded like UTF-8.
        const auto number = static_cast<std::uint32_t>(at / 16);
        if (number < 0x80) {
            header.push_back(static_cast<std::uint8_t>(number));
        } else if (number < 0x800) {
            header.push_back(static_cast<std::uint8_t>(0xC0 | number >> 6));
            header.push_back(static_cast<std::uint8_t>(0x80 | (number & 0x3F)));
        } else {
            header.push_back(static_cast<std::uint8_t>(0xE0 | number >> 12));
            header.push_back(static_cast<std::uint8_t>(0x80 | (number >> 6 & 0x3F)));
            header.push_back(static_cast<std::uint8_t>(0x80 | (number & 0x3F)));
        }
        std::uint8_t crc = 0;
        for (const std::uint8_t b : header) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = static_cast<std::uint8_t>(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
        }
        header.push_back(crc);
        std::copy(header.begin(), header.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return bytes;
}

// Frames (sound ones) the splitter cuts.
size_t ours(const Bytes& bytes) {
    engine::FlacSplitter splitter;
    size_t frames = 0;
    auto drain = [&](engine::FlacSplitter::Ending ending) {
        while (auto frame = splitter.next(ending)) {
            frames += frame->sound;
            splitter.consume(frame->length);
        }
    };
    for (size_t at = 0; at < bytes.size(); at += piece) {
        splitter.append(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        drain(engine::FlacSplitter::Ending::Open);
    }
    drain(engine::FlacSplitter::Ending::Clean);
    return frames;
}

// Frames FFmpeg's parser cuts; with `crc`, each checked by its CRC-16 as FFmpeg's decoder checks
// it (the splitter's frames are checked already).
size_t theirs(const Bytes& bytes, bool crc) {
    const AVCRC* crc16 = av_crc_get_table(AV_CRC_16_ANSI);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_FLAC);
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_FLAC));
    size_t frames = 0;
    // The bytes it used, and whether it handed out a frame.
    auto parse = [&](const std::uint8_t* data, int size) {
        std::uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser, context, &out, &out_size, data, size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (out_size > 0) frames += !crc || av_crc(crc16, 0, out, static_cast<size_t>(out_size)) == 0;
        return std::pair{std::max(used, 0), out_size > 0};
    };
    for (size_t at = 0; at < bytes.size();) {
        const auto [used, out] = parse(bytes.data() + at, static_cast<int>(std::min(piece, bytes.size() - at)));
        if (used == 0 && !out) break;
        at += static_cast<size_t>(used);
    }
    // The end: the parser hands out what it holds when given nothing.
    while (parse(nullptr, 0).second) {
    }
    avcodec_free_context(&context);
    av_parser_close(parser);
    return frames;
}

template <typename Run>
double best_of(int runs, Run run, size_t& frames) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double start = bench::thread_cpu_seconds();
        frames = run();
        best = std::min(best, bench::thread_cpu_seconds() - start);
    }
    return best;
}

void compare(const std::string& name, const Bytes& bytes, int runs, bool check_frames, double goal) {
    size_t our_frames = 0;
    size_t their_frames = 0;
    size_t checked_frames = 0;
    const double a = best_of(runs, [&] { return ours(bytes); }, our_frames);
    const double b = best_of(runs, [&] { return theirs(bytes, false); }, their_frames);
    const double c = best_of(runs, [&] { return theirs(bytes, true); }, checked_frames);
    std::printf("%s (%zu bytes): splitter %.4f s; FFmpeg's parser %.4f s (ratio %.2f), with the CRC-16 check of its "
                "decoder %.4f s (ratio %.2f; goal <= %.1f)",
                name.c_str(), bytes.size(), a, b, a / b, c, a / c, goal);
    if (check_frames) {
        std::printf("; sound frames %zu and %zu (%s)", our_frames, checked_frames,
                    our_frames == checked_frames && checked_frames == their_frames ? "agree" : "DIFFER");
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    constexpr int runs = 10;
    compare("crafted headers every 16 bytes", crafted(1 << 20), runs, false, 2.0);
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        compare(path.substr(path.find_last_of('/') + 1), audio_of(argv[i]), runs, true, 1.0);
    }
    return 0;
}
