// Resident memory of a process that plays short tracks one after another, each through a new
// Player on the silent output (sped up tenfold), after 10 and after 100 tracks. As in the
// program, long-lived worker threads (as many as its blocking pool has) take turns: one writes
// the track's file in chunks as a download would, one opens the player, another stops it. Run
// twice, each time in a child process of its own: set up as the program sets itself up, and with
// the allocator's defaults for reference. A tool for bench-memory.sh, not a test.

#include "engine/dsp/settings.h"
#include "engine/media.h"
#include "engine/output/null.h"
#include "engine/player/player.h"
#include "support/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

int tracks = 100;  // a second argument changes it, for a look under a leak checker
constexpr int early = 10;

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Long-lived threads; run(k, job) runs the job on thread k and waits for it.
class Workers {
public:
    explicit Workers(unsigned count) : slots_(count) {
        for (auto& slot : slots_) slot = std::make_unique<Slot>();
        for (auto& slot : slots_) threads_.emplace_back([s = slot.get()] { s->serve(); });
    }
    ~Workers() {
        for (auto& slot : slots_) slot->run({});
        for (auto& thread : threads_) thread.join();
    }
    void run(std::size_t k, const std::function<void()>& job) { slots_[k % slots_.size()]->run(job); }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable changed;
        std::function<void()> job;
        bool busy = false;
        bool quit = false;
        void run(const std::function<void()>& next) {
            std::unique_lock lock(mutex);
            if (!next) quit = true;
            job = next;
            busy = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !busy; });
        }
        void serve() {
            std::unique_lock lock(mutex);
            while (true) {
                changed.wait(lock, [this] { return busy; });
                if (quit) {
                    busy = false;
                    changed.notify_all();
                    return;
                }
                job();
                busy = false;
                changed.notify_all();
            }
        }
    };
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> threads_;
};

// Copies `from` to `to` in chunks of a fresh buffer each, as a download writes its file.
bool download(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    while (in && out) {
        auto chunk = std::make_unique<std::vector<char>>(64 * 1024);
        in.read(chunk->data(), static_cast<std::streamsize>(chunk->size()));
        out.write(chunk->data(), in.gcount());
    }
    return static_cast<bool>(out);
}

// Plays the track `tracks` times; writes "early_kb last_kb" to `out`, or returns false.
bool play_all(const std::string& source, FILE* out) {
    using namespace engine;
    auto dsp = DspShared::create();
    Workers workers(2 * std::max(std::thread::hardware_concurrency(), 1u));
    const std::string track = source + ".copy." + std::to_string(getpid()) + ".flac";
    long early_kb = 0;
    for (int i = 1; i <= tracks; ++i) {
        bool written = false;
        workers.run(3 * i, [&] { written = download(source, track); });
        if (!written) return false;
        output::NullOutputTimings fast;
        fast.period = std::chrono::milliseconds(1);
        fast.paused_sleep = std::chrono::milliseconds(1);
        fast.drain_delay = std::chrono::milliseconds(1);
        player::TrackRequest request{media_location_for(track), std::nullopt, std::chrono::nanoseconds(0),
                                     static_cast<std::uint64_t>(i)};
        std::optional<std::expected<player::Player, player::PlayerError>> opened;
        workers.run(3 * i + 1, [&] {
            opened = player::Player::open(std::move(request), std::make_unique<output::NullOutput>(fast), true, dsp, {});
        });
        if (!*opened) {
            std::fprintf(stderr, "%s\n", opened->error().display().c_str());
            return false;
        }
        std::optional<player::Player> player(std::move(**opened));
        opened.reset();
        player::PlaybackStatus status = player->status();
        while (status.state != player::PlaybackState::Finished && !status.error) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            status = player->status();
        }
        workers.run(3 * i + 2, [&] {
            player->stop();
            player.reset();
        });
        if (status.error) {
            std::fprintf(stderr, "%s\n", status.error->c_str());
            return false;
        }
        if (i == early) early_kb = resident_kb();
    }
    std::fprintf(out, "%ld %ld\n", early_kb, resident_kb());
    std::remove(track.c_str());
    return true;
}

// Runs play_all in a child; "early_kb last_kb", or nothing on failure.
std::optional<std::pair<long, long>> child_run(const std::string& track, bool as_program) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        if (as_program) support::set_up_process_memory();
        FILE* out = fdopen(pipe_ends[1], "w");
        _exit(out && play_all(track, out) && std::fclose(out) == 0 ? 0 : 1);
    }
    close(pipe_ends[1]);
    FILE* in = fdopen(pipe_ends[0], "r");
    long a = -1, b = -1;
    const bool read = in && std::fscanf(in, "%ld %ld", &a, &b) == 2;
    if (in) std::fclose(in);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read)
        return std::nullopt;
    return std::pair{a, b};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: bench_memory TRACK [TRACKS]\n");
        return 2;
    }
    if (argc == 3) tracks = std::max(std::atoi(argv[2]), early);
    const auto ours = child_run(argv[1], true);
    const auto plain = child_run(argv[1], false);
    if (!ours || !plain) return 1;
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf(
        "resident memory after %d tracks: %.1f MB, after %d: %.1f MB, growth %+.1f MB (goal <= +2 MB); "
        "allocator defaults: %.1f MB, %.1f MB, growth %+.1f MB\n",
        early, mb(ours->first), tracks, mb(ours->second), mb(ours->second - ours->first), mb(plain->first),
        mb(plain->second), mb(plain->second - plain->first));
    return 0;
}
