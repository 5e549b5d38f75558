// The real program under `run`, paired with the test Core and playing on the tests' real-time ALSA
// device (tests/e2e/renderer.h), exclusive and in the default shared mode, against `ffmpeg -re -f
// alsa` (with its own decoding threads and with `-threads 1`, which the goal is held against) and
// `aplay` on the same device: its processor time per second of audio and its resident memory while
// playing, the median of three plays of each, the players in turn; its wake-ups per second by thread while playing and while connected and
// idle, each source named with the cadence it follows, and the gap to ffmpeg by those cadences;
// and its resident memory over 100 plays. Every player is measured the same way, over
// the same window of its playback, from /proc (its own threads only: the device's reader is outside
// all three). What each played is checked against what ffmpeg played, sample for sample at the
// track's bit depth.

#include "tests/e2e/renderer.h"
#include "tests/e2e/test_core.h"

#include "tests/common/eventually.h"
#include "tests/common/temp_dir.h"

#include "support/sample_conversion.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::Json;

constexpr double kSettle = 3;   // seconds of playback before the window
constexpr double kWindow = 10;  // seconds measured
constexpr double kTrack = 16;   // seconds of each track: the window and some to spare
constexpr double kIdleGoal = 5;  // wake-ups per second in all, connected and idle
constexpr int kEarlyPlays = 10;
constexpr int kPlays = 100;
constexpr double kGrowthGoalMb = 2;
constexpr int kPlaysEach = 3;  // plays of each player, alternating the players; medians printed

// What each thread of the program wakes for, by its name. The runtime's workers run each event
// of the reactor on the worker that took it; a job on the blocking pool wakes one pool thread
// and, when it is done, one worker.
const std::map<std::string, std::string> kCadences = {
    {"decoder", "its 20 ms wait while the ring is full: a second thread woken 50 times a second"},
    {"device-output", "the device: its 10 ms periods, here each 4 KB the device's reader frees in the pipe, as for the peers"},
    {"runtime-worker", "1 per 250 ms status tick (its timer, which reads the player itself); 1 per 3 s session "
                       "timer; the session's frames"},
    {"blocking-pool", "the status job only for a tick that finds a start or a stop holding the player's slot"},
    {"realtime-log", "the render threads' lines: looks 10 to 160 ms apart after one, then sleeps"},
    {"veltaro-output", "the main thread: the session's message loop"},
};

// What the cadences cost while idle: the status task's tick (4 a second, its timer's worker; no
// job without a player) and the session's 3 s timer.
constexpr double kTickIdle = 4;
constexpr double kSessionTimerIdle = 1.0 / 3;

// One look at a process: its processor time, resident memory and every thread's wake-ups so far.
struct Look {
    double cpu = 0;  // seconds, the threads alive at the look
    long rss_kb = 0;
    struct Thread {
        std::string name;
        long wakeups = 0;  // voluntary context switches: each is one sleep ended
        double cpu = 0;    // seconds on a processor
    };
    std::map<std::string, Thread> threads;  // by thread id
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long status_field(const std::string& status, const std::string& key) {
    const auto at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + key.size() + 1));
}

Look look(pid_t pid) {
    Look l;
    const std::filesystem::path proc = fmt::format("/proc/{}", pid);
    l.rss_kb = status_field(read_all(proc / "status"), "VmRSS");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
        auto name = read_all(task.path() / "comm");
        // The scheduler's count of nanoseconds on a processor: finer than the clock ticks of stat.
        const auto schedstat = read_all(task.path() / "schedstat");
        if (schedstat.empty()) continue;  // the thread ended while we looked
        if (!name.empty() && name.back() == '\n') name.pop_back();
        const double cpu = std::stod(schedstat) / 1e9;
        l.cpu += cpu;
        l.threads[task.path().filename()] = {name, status_field(read_all(task.path() / "status"), "voluntary_ctxt_switches"),
                                             cpu};
    }
    return l;
}

// Wake-ups and processor time per second by thread name over [a, b], with how many threads have
// that name.
struct Source {
    int threads = 0;
    double per_second = 0;
    double cpu_ms_per_second = 0;
};

std::map<std::string, Source> wakeups(const Look& a, const Look& b, double seconds) {
    std::map<std::string, Source> sources;
    for (const auto& [id, thread] : b.threads) {
        const auto before = a.threads.find(id);
        const bool seen = before != a.threads.end();
        const long since = thread.wakeups - (seen ? before->second.wakeups : 0);
        auto& s = sources[thread.name];
        ++s.threads;
        s.per_second += static_cast<double>(since) / seconds;
        s.cpu_ms_per_second += (thread.cpu - (seen ? before->second.cpu : 0)) * 1000 / seconds;
    }
    return sources;
}

double total(const std::map<std::string, Source>& sources) {
    double sum = 0;
    for (const auto& [name, s] : sources) sum += s.per_second;
    return sum;
}

struct Measure {
    double cpu_ms_per_second = 0;
    long rss_kb = 0;
    std::map<std::string, Source> sources;
};

// Measures `pid` over the window, which starts kSettle seconds after the first audible sample.
Measure measure(pid_t pid, double audible) {
    const auto until = [](double t) {
        const double left = t - test::monotonic_now();
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    };
    until(audible + kSettle);
    const double t0 = test::monotonic_now();
    const Look a = look(pid);
    until(t0 + kWindow);
    const Look b = look(pid);
    const double seconds = test::monotonic_now() - t0;
    return {(b.cpu - a.cpu) * 1000 / seconds, b.rss_kb, wakeups(a, b, seconds)};
}

// Samples as 32-bit left-aligned values, from the device's bytes in ALSA's format.
std::vector<std::int32_t> samples(const test::DeviceRun& run) {
    std::vector<std::int32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(run.bytes.data() + run.audible_offset);
    const std::size_t size = run.bytes.size() - std::min(run.bytes.size(), run.audible_offset);
    const auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint32_t{p[at + i]} << (8 * i);
        return v;
    };
    if (run.format == "S16_LE") {
        for (std::size_t i = 0; i + 2 <= size; i += 2) out.push_back(static_cast<std::int32_t>(le(i, 2) << 16));
    } else if (run.format == "S24_LE") {
        for (std::size_t i = 0; i + 4 <= size; i += 4) out.push_back(static_cast<std::int32_t>(le(i, 3) << 8));
    } else if (run.format == "S24_3LE") {
        for (std::size_t i = 0; i + 3 <= size; i += 3) out.push_back(static_cast<std::int32_t>(le(i, 3) << 8));
    } else if (run.format == "S32_LE") {
        for (std::size_t i = 0; i + 4 <= size; i += 4) out.push_back(static_cast<std::int32_t>(le(i, 4)));
    } else if (run.format == "FLOAT_LE") {
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
            out.push_back(support::float_to_sample(std::bit_cast<float>(le(i, 4))));
        }
    }
    return out;
}

// Whether `run` played what `reference` played, at `bits` per sample, over what both played.
std::string agreement(const test::DeviceRun& run, const test::DeviceRun& reference, unsigned bits) {
    const auto a = samples(run);
    const auto b = samples(reference);
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return fmt::format("not compared ({} against {})", run.format, reference.format);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((a[i] >> (32 - bits)) != (b[i] >> (32 - bits))) ++differ;
    }
    const double seconds = static_cast<double>(n) / reference.channels / reference.rate;
    return differ == 0 ? fmt::format("agrees with ffmpeg's, {:.1f} s compared ({}, exact at {} bits)", seconds,
                                     run.format, bits)
                       : fmt::format("DIFFERS from ffmpeg's in {} of {} samples ({}, at {} bits)", differ, n,
                                     run.format, bits);
}

void print_sources(const std::map<std::string, Source>& sources) {
    for (const auto& [name, s] : sources) {
        const auto cadence = kCadences.find(name);
        std::printf("    %-15s %2d thread%s %6.1f a second %6.2f ms/s  (%s)\n", name.c_str(), s.threads,
                    s.threads == 1 ? " " : "s", s.per_second, s.cpu_ms_per_second,
                    cadence == kCadences.end() ? "follows nothing the program asks for" : cadence->second.c_str());
    }
}

// What a player did: its figures and what its device played.
struct Played {
    Measure figures;
    test::DeviceRun run;
};

std::optional<Played> play_peer(const std::vector<std::string>& argv) {
    test::TempDir device;
    const auto config = test::write_device_config(device.path());
    test::Child child(argv, {{"ALSA_CONFIG_PATH", config.string()}});
    std::optional<double> audible;
    test::eventually(
        [&] {
            auto runs = test::device_runs(device.path(), false);
            if (!runs.empty()) audible = runs[0].audible;
            return audible.has_value();
        },
        20s, 5ms);
    if (!audible) return std::nullopt;
    Played peer{measure(child.pid(), *audible), {}};
    child.terminate();
    auto runs = test::device_runs(device.path());
    peer.run = runs.front();
    return peer;
}

// Plays of one player, alternating with the others': the median play by processor time stands for
// them, the spread beside it.
struct Plays {
    std::vector<Played> each;

    const Played& median() const {
        std::vector<const Played*> order;
        for (const auto& p : each) order.push_back(&p);
        std::sort(order.begin(), order.end(), [](const Played* a, const Played* b) {
            return a->figures.cpu_ms_per_second < b->figures.cpu_ms_per_second;
        });
        return *order[order.size() / 2];
    }
    const Measure& figures() const { return median().figures; }
    std::string spread() const {
        double low = 1e300, high = 0;
        for (const auto& p : each) {
            low = std::min(low, p.figures.cpu_ms_per_second);
            high = std::max(high, p.figures.cpu_ms_per_second);
        }
        return fmt::format("[{:.2f}-{:.2f}]", low, high);
    }
};

void row(const std::string& who, const Plays& plays, const std::string& ratios, const std::string& how,
         const std::string& agrees) {
    const Measure& m = plays.figures();
    std::printf("  %-29s %6.2f ms %s  %s%5.1f MB resident  %6.1f wake-ups/s; %s; %s\n", who.c_str(),
                m.cpu_ms_per_second, plays.spread().c_str(), ratios.c_str(), static_cast<double>(m.rss_kb) / 1024,
                total(m.sources), how.c_str(), agrees.c_str());
}

double ratio(const Measure& program, const Measure& peer) {
    return peer.cpu_ms_per_second > 0 ? program.cpu_ms_per_second / peer.cpu_ms_per_second : 0;
}

// The program in each mode against a peer, and against the goal when there is one.
std::string ratios(const Measure& exclusive, const Measure& shared, const Measure& peer, std::optional<double> goal) {
    auto text = fmt::format("(program / it: exclusive {:5.2f}x, shared {:5.2f}x", ratio(exclusive, peer), ratio(shared, peer));
    if (goal) text += fmt::format("; goal <= {:.1f}x: {}", *goal, ratio(exclusive, peer) <= *goal ? "met" : "not met");
    return text + ")  ";
}

// Whether every play of `plays` played what the reference's first play did.
std::string agreement(const Plays& plays, const Played& reference, unsigned bits) {
    for (const auto& p : plays.each) {
        auto text = agreement(p.run, reference.run, bits);
        if (!text.starts_with("agrees")) return text;
    }
    return agreement(plays.each.front().run, reference.run, bits) + fmt::format(", each of {} plays", plays.each.size());
}

// Wake-ups and processor time per second of the named threads, added up.
Source of(const Measure& m, std::initializer_list<const char*> names) {
    Source sum;
    for (const char* name : names) {
        const auto found = m.sources.find(name);
        if (found == m.sources.end()) continue;
        sum.threads += found->second.threads;
        sum.per_second += found->second.per_second;
        sum.cpu_ms_per_second += found->second.cpu_ms_per_second;
    }
    return sum;
}

// The processor time per second of the named threads in each play: the median play's, with the
// spread, and whether it keeps to `goal`.
std::string per_thread(const Plays& plays, std::initializer_list<const char*> names, double goal) {
    std::vector<double> each;
    for (const auto& p : plays.each) each.push_back(of(p.figures, names).cpu_ms_per_second);
    std::sort(each.begin(), each.end());
    const double mid = each[each.size() / 2];
    return fmt::format("{:.2f} ms/s [{:.2f}-{:.2f}] (goal < {:.1f}: {})", mid, each.front(), each.back(), goal,
                       mid < goal ? "met" : "not met");
}

constexpr double kDecoderGoal = 4.0;  // ms of processor time per audio second
constexpr double kStatusGoal = 0.4;

// What keeps the program above ffmpeg, which decodes and writes on one thread that wakes as the
// device takes its writes: the cadences the program keeps, each with what it costs here.
void print_gap(const Plays& plays, const Measure& ffmpeg) {
    const Measure& program = plays.figures();
    const Source decoder = of(program, {"decoder"});
    const Source device = of(program, {"device-output"});
    const Source status = of(program, {"runtime-worker", "blocking-pool"});
    std::printf("  the gap to ffmpeg, %.2f ms, by the cadences the program keeps:\n",
                program.cpu_ms_per_second - ffmpeg.cpu_ms_per_second);
    std::printf("    a second thread woken %.1f times a second, %s: the decoder's 20 ms wait while the ring is "
                "full (ffmpeg decodes on the thread that writes)\n",
                decoder.per_second, per_thread(plays, {"decoder"}, kDecoderGoal).c_str());
    std::printf("    the status job four times a second, %.1f wake-ups a second, %s: its 250 ms tick, which "
                "reads the player itself while its slot is free (and the session's frames)\n",
                status.per_second, per_thread(plays, {"runtime-worker", "blocking-pool"}, kStatusGoal).c_str());
    std::printf("    10 ms periods, %.1f wake-ups a second, %.2f ms/s: the render thread's device buffers, read from the "
                "ring and converted; here it wakes on each 4 KB the pipe frees, as ffmpeg does (ffmpeg in all, decoding "
                "included: %.1f a second, %.2f ms/s)\n",
                device.per_second, device.cpu_ms_per_second, total(ffmpeg.sources), ffmpeg.cpu_ms_per_second);
}

// The program's console lines would run through the figures; its log file keeps them. The
// program inherits the standard error of the moment it starts.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(STDERR_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

std::unique_ptr<test::Renderer> quiet_renderer(const test::TestCore& core) {
    const QuietStderr quiet;
    return std::make_unique<test::Renderer>(core, std::vector<std::pair<std::string, std::string>>{{"exclusive", "on"}});
}

}  // namespace

int main(int argc, char** argv) {
    // --idle: only the idle figures, for a quick look at what wakes the program.
    const bool idle_only = argc > 1 && std::string(argv[1]) == "--idle";
    try {
        test::TestCore core;
        const auto started = quiet_renderer(core);
        test::Renderer& renderer = *started;
        if (!core.wait_ready()) {
            std::fprintf(stderr, "the program did not connect to the test Core\n");
            return 1;
        }
        const auto media = renderer.media();
        struct Format {
            const char* what;
            unsigned rate, bits;
            double goal;  // the program's processor time, exclusive, at most this many times ffmpeg's
        } formats[] = {{"FLAC 44.1 kHz 16-bit", 44100, 16, 2.0}, {"FLAC 96 kHz 24-bit", 96000, 24, 1.5}};

        if (!idle_only) std::printf("processor time per second of audio, whole processes on the same real-time device (ALSA file\n"
                    "plugin piped into a reader taking the stream's byte rate), each over the %.0f s from %.0f s after\n"
                    "its first audible sample; stereo noise tracks of %.0f s:\n",
                    kWindow, kSettle, kTrack);
        std::uint64_t token = 0;
        // One play of `stem`, measured; what the device played.
        const auto play = [&](const std::string& stem) {
            const auto opened_before = renderer.devices(false).size();
            core.send({{"type", "render"}, {"cmd", "play"}, {"track_id", stem}, {"token", ++token}});
            std::optional<double> audible;
            test::eventually(
                [&] {
                    auto runs = renderer.devices(false);
                    if (runs.size() > opened_before) audible = runs[opened_before].audible;
                    return audible.has_value();
                },
                20s, 5ms);
            if (!audible) throw std::runtime_error("the program played nothing");
            const Measure program = measure(renderer.pid(), *audible);
            core.send({{"type", "render"}, {"cmd", "stop"}});
            test::eventually([&] { return renderer.devices(false)[opened_before].ended.has_value(); }, 20s, 5ms);
            return Played{program, renderer.devices()[opened_before]};
        };
        // Read at the start of each track: the next play opens in this mode.
        const auto set_exclusive = [&](bool on) {
            const QuietStderr quiet;
            auto set = test::run_program({"--data", renderer.data().string(), "set", "exclusive", on ? "on" : "off"});
            if (set.exit_code != 0) throw std::runtime_error("set exclusive failed: " + set.err);
        };
        for (const auto& f : formats) {
            if (idle_only) break;
            const auto stem = fmt::format("track-{}-{}", f.rate, f.bits);
            const auto flac = media / (stem + ".flac");
            const auto wav = media / (stem + ".wav");
            for (const auto& out : {flac, wav}) {
                auto made = test::run_process({"/usr/bin/sox", "-R", "-n", "-r", std::to_string(f.rate), "-b",
                                               std::to_string(f.bits), "-c", "2", out.string(), "synth",
                                               fmt::format("{}", kTrack), "whitenoise", "vol", "0.5"});
                if (made.exit_code != 0) throw std::runtime_error("sox failed: " + made.err);
            }
            core.set_audio({{"tracks", {{stem, {{"file", flac.string()}, {"content_type", "audio/flac"}}}}}});
            // ffmpeg's ALSA output takes 16 bits unless told: the same format as the program's. By
            // default ffmpeg decodes FLAC on frame threads of its own, which costs it more processor
            // time than one thread does: the goal holds against the single-threaded decode.
            const auto ffmpeg_argv = [&](bool one_thread) {
                std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-nostats", "-loglevel", "error", "-re"};
                if (one_thread) argv.insert(argv.end(), {"-threads", "1"});
                argv.insert(argv.end(), {"-i", flac.string(), "-c:a", f.bits == 16 ? "pcm_s16le" : "pcm_s32le", "-f",
                                         "alsa", "default"});
                return argv;
            };
            const auto peer = [&](const std::vector<std::string>& argv) {
                auto played = play_peer(argv);
                if (!played) throw std::runtime_error("a peer played nothing");
                return std::move(*played);
            };
            Plays exclusive, shared, ffmpeg, ffmpeg_one, aplay;
            for (int round = 0; round < kPlaysEach; ++round) {
                exclusive.each.push_back(play(stem));
                set_exclusive(false);
                shared.each.push_back(play(stem));
                set_exclusive(true);
                ffmpeg.each.push_back(peer(ffmpeg_argv(false)));
                ffmpeg_one.each.push_back(peer(ffmpeg_argv(true)));
                aplay.each.push_back(peer({"/usr/bin/aplay", "-q", "-D", "default", wav.string()}));
            }
            const Played& reference = ffmpeg_one.each.front();
            const auto& shared_run = shared.median().run;
            std::printf(" %s, processor time the median of %d plays each, the players in turn [spread]:\n", f.what,
                        kPlaysEach);
            row("the program, exclusive", exclusive, "",
                "`run`, exclusive on (the track's own format), the track from its cache",
                agreement(exclusive, reference, f.bits));
            row("the program, shared", shared, "",
                fmt::format("`run`, exclusive off (the default: the system's mixer, here {} at {} Hz)", shared_run.format,
                            shared_run.rate),
                shared_run.rate == reference.run.rate ? agreement(shared, reference, f.bits)
                                                      : std::string("not compared (another rate)"));
            row("ffmpeg -re -threads 1", ffmpeg_one,
                ratios(exclusive.figures(), shared.figures(), ffmpeg_one.figures(), f.goal),
                "ffmpeg -re -threads 1 -i FLAC -f alsa default, the program's exclusive format, decoding on one thread",
                "the reference");
            row("ffmpeg -re", ffmpeg, ratios(exclusive.figures(), shared.figures(), ffmpeg.figures(), std::nullopt),
                "the same with ffmpeg's own decoding threads", agreement(ffmpeg, reference, f.bits));
            row("aplay", aplay, ratios(exclusive.figures(), shared.figures(), aplay.figures(), std::nullopt),
                "aplay of the same audio as WAV (no decoding)", agreement(aplay, reference, f.bits));
            std::printf("  the program's wake-ups and processor time per audio second by thread, exclusive:\n");
            print_sources(exclusive.figures().sources);
            std::printf("  the same, shared:\n");
            print_sources(shared.figures().sources);
            print_gap(exclusive, ffmpeg_one.figures());
        }


        std::this_thread::sleep_for(2s);
        const double t0 = test::monotonic_now();
        const Look a = look(renderer.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
        const Look b = look(renderer.pid());
        const auto idle = wakeups(a, b, test::monotonic_now() - t0);
        std::printf("wake-ups and processor time per second by thread, connected and idle, %.0f s:\n", kWindow);
        print_sources(idle);
        std::printf("  in all %.1f a second (goal <= %.0f: %s; of it the status task's tick, 4 a second, costs %.0f and "
                    "the session's 3 s timer %.1f); %zu threads; %.1f MB resident\n",
                    total(idle), kIdleGoal, total(idle) <= kIdleGoal ? "met" : "not met", kTickIdle, kSessionTimerIdle,
                    b.threads.size(), static_cast<double>(b.rss_kb) / 1024);
        // With no player the tick reads nothing and sends nothing: what is left is its wake-ups
        // through the reactor (and the session's timer and file checks), the floor under the status
        // job's figure while playing.
        std::printf("  the status task's ticks with nothing to read or send, the session's 3 s timer and file checks: "
                    "%.2f ms/s (the status job's goal while playing: < %.1f)\n",
                    of({0, 0, idle}, {"runtime-worker", "blocking-pool"}).cpu_ms_per_second, kStatusGoal);
        if (idle_only) return 0;

        // Memory over many plays: each a new download and a new player, one after another as a
        // listener skipping through an album would, each play heard before the next.
        const auto short_track = test::make_track(media, "short.flac", 2.0);
        Json audio{{"tracks", Json::object()}};
        long after_early = 0;
        for (int i = 1; i <= kPlays; ++i) {
            const auto id = fmt::format("play-{}", i);
            audio["tracks"][id] = {{"file", short_track.string()}, {"content_type", "audio/flac"}};
            core.set_audio(audio);
            const auto opened_before = renderer.devices(false).size();
            core.send({{"type", "render"}, {"cmd", "play"}, {"track_id", id}, {"token", ++token}});
            if (!test::eventually(
                    [&] {
                        auto runs = renderer.devices(false);
                        return runs.size() > opened_before && runs[opened_before].audible;
                    },
                    20s, 5ms)) {
                throw std::runtime_error("a play was not heard");
            }
            if (i == kEarlyPlays) after_early = look(renderer.pid()).rss_kb;
        }
        core.send({{"type", "render"}, {"cmd", "stop"}});
        const long after_all = look(renderer.pid()).rss_kb;
        const double growth = static_cast<double>(after_all - after_early) / 1024;
        std::printf("resident memory over plays of a 2 s track, each downloaded anew: %.1f MB after %d, %.1f MB after %d, "
                    "growth %.1f MB (goal <= %.0f MB: %s)\n",
                    static_cast<double>(after_early) / 1024, kEarlyPlays, static_cast<double>(after_all) / 1024, kPlays,
                    growth, kGrowthGoalMb, growth <= kGrowthGoalMb ? "met" : "not met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
