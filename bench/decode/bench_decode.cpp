// Decoding throughput of open_decoder against `ffmpeg -f s32le -y /dev/null` on the same file.
// Both are measured in processor time (best of a few runs), so that other work on the machine
// does not skew the ratio. A tool for bench-decode.sh, not a test.

#include "engine/decode/decoder.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_of(const rusage& usage) { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }

// Processor seconds of one whole decode, or a negative value on failure.
double decode_once(const char* path, std::uint64_t& checksum) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::File{path}}, {});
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
        if (!(*block)->empty()) checksum += static_cast<std::uint32_t>((*block)->back());
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    return cpu_of(after) - cpu_of(before);
}

// Processor seconds of one run of the ffmpeg command line decoding to 32-bit samples.
double ffmpeg_once(const char* path) {
    const pid_t child = fork();
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", path,
               "-f", "s32le", "-y", "/dev/null", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return cpu_of(usage);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_decode <file> [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    double ours = 1e300;
    double theirs = 1e300;
    std::uint64_t checksum = 0;
    for (int run = 0; run < runs; ++run) {
        const double a = decode_once(argv[1], checksum);
        const double b = ffmpeg_once(argv[1]);
        if (a < 0 || b < 0) return 1;
        ours = std::min(ours, a);
        theirs = std::min(theirs, b);
    }
    std::printf("open_decoder %.3f s, ffmpeg %.3f s, speed ratio %.2f (goal >= 0.95)\n", ours, theirs, theirs / ours);
    // Keeps the decode from being optimised away.
    if (checksum == 42) std::fprintf(stderr, " ");
    return 0;
}
