// DSD throughput of open_decoder on generated DSF files (random DSD bits, stereo): processor time
// as a multiple of real time, and against `ffmpeg -f s32le -y /dev/null` of the same file, whose
// DSD decoder converts to 32-bit float at an eighth of the DSD rate. Goal for the conversions to
// PCM: at least ffmpeg's speed (ratio >= 1.0). A tool for bench-dsd.sh, not a test.

#include "engine/decode/decoder.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// Generates DSF files of random bits, then times how much processor time our decoder and the
// ffmpeg program each need for the same file. main walks a table of cases, has write_dsf create
// the file when it is not there yet, and alternates decode_once and ffmpeg_once, keeping the least
// time of each. Ours is the difference of two readings of this process's own usage, ffmpeg's comes
// from the usage reported when its process is reaped, so neither is counted in the other. A
// negative time from either ends the program.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpu_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Appends the lowest size bytes of value, least significant first, whatever the machine's byte
// order: 4096 in 4 bytes becomes 00 10 00 00.
void put_le(std::string& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A stereo DSF of random DSD bits, 1 bit per sample, blocks of 4096.
void write_dsf(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t duration_s) {
    const std::uint64_t per_channel = std::uint64_t(rate) * duration_s / 8;
    // Each channel is padded to whole 4096-byte blocks: 10 s at 2822400 Hz is 3528000 bytes a
    // channel, rounded up to 862 blocks, so 7061504 bytes for the two.
    const std::uint64_t data = (per_channel + 4095) / 4096 * 4096 * 2;
    std::string header = "DSD ";
    put_le(header, 28, 8);
    // Total file size: the chunks before the samples take 28 + 52 + 12 = 92 bytes.
    put_le(header, 92 + data, 8);
    put_le(header, 0, 8);
    header += "fmt ";
    put_le(header, 52, 8);
    // Format version 1, format 0 (raw DSD), channel type 2 (stereo), two channels.
    for (std::uint64_t v : {1, 0, 2, 2}) put_le(header, v, 4);
    put_le(header, rate, 4);
    put_le(header, 1, 4);
    // Samples per channel without the padding, so a reader can tell where the audio ends inside
    // the last block.
    put_le(header, per_channel * 8, 8);
    put_le(header, 4096, 4);
    put_le(header, 0, 4);
    header += "data";
    put_le(header, 12 + data, 8);
    std::ofstream out(path, std::ios::binary);
    out << header;
    // The fixed seed gives the same bits on every run, so timings stay comparable.
    std::mt19937_64 random(7);
    std::string chunk(1 << 16, '\0');
    for (std::uint64_t left = data; left > 0;) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            const std::uint64_t bits = random();
            std::copy_n(reinterpret_cast<const char*>(&bits), 8, chunk.data() + i);
        }
        // The last write may be short: 7061504 bytes are 107 full chunks and one of 49152.
        const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Processor seconds of one whole decode, or a negative value on failure.
double decode_once(const std::filesystem::path& path, const engine::DecodeOptions& options, std::uint64_t& checksum) {
    // Read before opening, so the decoder's set-up counts too, as ffmpeg's start-up does in its
    // own figure.
    const double before = cpu_now();
    auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::File{path}}, options);
    if (!decoder) {
        std::fprintf(stderr, "%s\n", decoder.error().display().c_str());
        return -1;
    }
    for (;;) {
        auto block = decoder->next_block();
        if (!block) {
            std::fprintf(stderr, "%s\n", block.error().display().c_str());
            return -1;
        }
        if (!*block) break;
        // An empty block is not the end, and back() needs at least one sample. Summing a sample of
        // each block makes the result depend on the decoding.
        if (!(*block)->empty()) checksum += static_cast<std::uint32_t>((*block)->back());
    }
    return cpu_now() - before;
}

double ffmpeg_once(const std::filesystem::path& path) {
    const pid_t child = fork();
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i",
               path.c_str(), "-f", "s32le", "-y", "/dev/null", static_cast<char*>(nullptr));
        // Reached only if ffmpeg could not be started. _exit leaves alone the stdio buffers copied
        // from the parent, and 127 makes the parent report failure.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // The fork check comes first because wait4 with -1 would wait for any child.
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Case {
    const char* what;
    std::uint32_t rate;
    engine::DecodeOptions options;
};

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : "/tmp";
    constexpr std::uint32_t duration_s = 10;
    constexpr int runs = 3;
    const Case cases[] = {
        {"DSD64 to 88.2 kHz", 2822400, {}},
        {"DSD64 to 176.4 kHz", 2822400, {176400, std::nullopt, false}},
        {"DSD128 to 88.2 kHz", 5644800, {}},
        {"DSD256 to 352.8 kHz", 11289600, {352800, std::nullopt, false}},
        {"DSD256 as DoP", 11289600, {std::nullopt, std::nullopt, true}},
    };
    std::uint64_t checksum = 0;
    for (const Case& c : cases) {
        // Named by rate alone, so cases of equal rate share one file.
        const auto path = folder / ("bench-dsd-" + std::to_string(c.rate) + ".dsf");
        if (!std::filesystem::exists(path)) write_dsf(path, c.rate, duration_s);
        double ours = 1e300, theirs = 1e300;
        for (int run = 0; run < runs; ++run) {
            const double a = decode_once(path, c.options, checksum);
            const double b = ffmpeg_once(path);
            if (a < 0 || b < 0) return 1;
            ours = std::min(ours, a);
            theirs = std::min(theirs, b);
        }
        std::printf("%s: %.3f s for %u s of audio (%.0f x real time), ffmpeg %.3f s, ratio %.2f%s\n", c.what, ours,
                    duration_s, duration_s / ours, theirs, theirs / ours, c.options.keep_dsd ? "" : " (goal >= 1.0)");
    }
    // Removing a shared file a second time is harmless: remove just returns false when nothing is
    // there.
    for (const Case& c : cases) std::filesystem::remove(folder / ("bench-dsd-" + std::to_string(c.rate) + ".dsf"));
    // Uses the sum visibly, so the compiler cannot treat it as dead.
    if (checksum == 42) std::fprintf(stderr, " ");
    return 0;
}
