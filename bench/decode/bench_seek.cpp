// Seek time of open_decoder's tracks: a seek to 19 minutes into a 20-minute file, up to its first
// frames, as a complete file and as a download whose bytes are all there but whose length is not
// yet known (the download has not ended). Wall-clock time, best of a few runs. A tool for
// bench-seek.sh, not a test.

#include "engine/decode/decoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from the seek to the first frames there, or a negative value on failure.
double seek_once(const engine::MediaLocation& location, double seconds) {
    auto decoder = engine::open_decoder(location, {});
    if (!decoder) {
        std::fprintf(stderr, "%s\n", decoder.error().display().c_str());
        return -1;
    }
    const auto target = static_cast<std::uint64_t>(seconds * decoder->info.delivered.rate);
    const auto began = Clock::now();
    auto reached = decoder->seek(target);
    if (!reached || *reached != target) {
        std::fprintf(stderr, "%s\n", reached ? "landed elsewhere" : reached.error().display().c_str());
        return -1;
    }
    for (;;) {
        auto block = decoder->next_block();
        if (!block || !*block) {
            std::fprintf(stderr, "%s\n", block ? "ended at the seek" : block.error().display().c_str());
            return -1;
        }
        if (!(*block)->empty()) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

double best_of(int runs, const engine::MediaLocation& location, double seconds) {
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const double ms = seek_once(location, seconds);
        if (ms < 0) return -1;
        best = std::min(best, ms);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_seek <seconds> <file>...\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    constexpr int runs = 3;
    constexpr double goal_ms = 150;
    int failed = 0;  // seeks that failed; a missed goal is printed
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        const engine::MediaLocation file{engine::MediaLocation::File{path}};
        auto state = engine::StreamState::create(std::nullopt);
        state->raise_written(std::filesystem::file_size(path));
        const engine::MediaLocation download{engine::MediaLocation::Stream{path, state}};
        const double complete = best_of(runs, file, seconds);
        const double growing = best_of(runs, download, seconds);
        failed += complete < 0 || growing < 0;
        const bool met = complete >= 0 && growing >= 0 && complete <= goal_ms && growing <= goal_ms;
        std::printf("%-18s complete %8.1f ms, downloading %8.1f ms (goal <= %.0f ms)%s\n", path.filename().c_str(), complete,
                    growing, goal_ms, met ? "" : "  MISSED");
    }
    return failed == 0 ? 0 : 1;
}
