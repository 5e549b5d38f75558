// From a `play` command to the first audible sample at the device, through the real program under
// `run` and the test Core on loopback, on the tests' real-time ALSA device (tests/e2e/renderer.h).
// The command's time is when the Core wrote it to the session; the sample's is when the device
// took it in. Cases: a track already in the cache (goal: under 150 ms); each format (FLAC, WAV,
// AIFF, MP3, ALAC, AAC, Vorbis, Opus, WavPack) downloading by length at 1.05 and at 1.5 times its
// byte rate, with the bytes the download had brought when the device opened; FLAC downloading
// chunked and until close, and the formats whose packets carry no timestamps (WAV, AIFF, MP3)
// chunked; and a FLAC track with cover art before its audio (a small picture, and a large one
// whose bytes the download brings first). Every case is played once a round, the cases one after
// the other within a round, so that the load of a busy machine falls on all of them alike; each
// row is the median of its rounds, with the fastest and the slowest.
// The output starts once 0.5 s is buffered: the floor of a download is the time the file's bytes up
// to its first 0.5 s of audio take to arrive, the bytes before the first audio packet included (a
// Vorbis setup header, an MP4 index, a picture), which for audio alone at 1.05 times the byte rate
// is 476 ms and at 1.5 times 333 ms. Each goal is its floor plus the cached track's.

#include "tests/e2e/renderer.h"
#include "tests/e2e/test_core.h"

#include "support/json.h"
#include "tests/common/eventually.h"
#include "tests/common/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::Json;

constexpr double kGoalMs = 150;
constexpr double kStartBufferSeconds = 0.5;  // what the output waits for before it plays
constexpr double kSpeeds[] = {1.05, 1.5};    // the download's speed, times the byte rate
constexpr double kTrackSeconds = 4.0;
constexpr int kRounds = 5;

// The time the start buffer takes to arrive at `speed` times the byte rate, were the file audio alone.
double floor_ms(double speed) { return kStartBufferSeconds / speed * 1000; }

class Bench {
public:
    Bench() : renderer_(core_) {}

    bool ready() { return core_.wait_ready(); }
    const std::filesystem::path& media() { return renderer_.media(); }

    void serve(const std::string& id, Json spec) {
        audio_["tracks"][id] = std::move(spec);
        core_.set_audio(audio_);
    }

    // Where the time of one play went, in milliseconds from the command.
    struct Timing {
        double audible = 0;
        std::optional<double> request;  // the Core had the audio request (none: from the cache)
        double opened = 0;              // the device was opened
    };
    // How a play went: heard, refused (the program told the Core it stopped, with its failure),
    // or nothing heard in time.
    struct Outcome {
        std::optional<Timing> heard;
        std::optional<std::string> refused;
    };

    // Plays `id` and times it; the device is closed again (`stop`) before it returns.
    Outcome play(const std::string& id) {
        const auto token = ++token_;
        const auto opened_before = renderer_.devices(false).size();
        core_.send({{"type", "render"}, {"cmd", "play"}, {"track_id", id}, {"token", token}});
        std::optional<double> sent;
        std::optional<test::DeviceRun> run;
        Outcome outcome;
        test::eventually(
            [&] {
                if (!sent) sent = sent_at(token);
                auto runs = renderer_.devices(false);
                if (runs.size() > opened_before && runs[opened_before].audible) run = runs[opened_before];
                if (!run) outcome.refused = refusal(token);
                return (sent && run) || outcome.refused;
            },
            20s, 10ms);
        core_.send({{"type", "render"}, {"cmd", "stop"}});
        test::eventually(
            [&] {
                auto runs = renderer_.devices(false);
                return runs.size() <= opened_before || runs[opened_before].ended;
            },
            20s, 10ms);
        if (!sent || !run) return outcome;
        outcome.refused.reset();
        Timing timing{(*run->audible - *sent) * 1000, std::nullopt, (run->opened - *sent) * 1000};
        for (const auto& entry : core_.audio_log()) {
            if (entry["id"] == id && entry["event"] == "start" && entry["t"].get<double>() > *sent) {
                timing.request = (entry["t"].get<double>() - *sent) * 1000;
                break;
            }
        }
        outcome.heard = timing;
        return outcome;
    }

    // Waits until the download of `id` has ended.
    void downloaded(const std::string& id) {
        test::eventually(
            [&] {
                for (const auto& entry : core_.audio_log()) {
                    if (entry["id"] == id && entry["event"] == "end") return true;
                }
                return false;
            },
            30s, 10ms);
    }

private:
    std::optional<double> sent_at(std::uint64_t token) {
        for (const auto& entry : core_.session_log()) {
            if (entry.contains("out") && entry["out"].value("cmd", "") == "play" &&
                entry["out"].value("token", 0ull) == token) {
                return entry["t"].get<double>();
            }
        }
        return std::nullopt;
    }

    // The failure the program reported for the play of `token`, when it reported one.
    std::optional<std::string> refusal(std::uint64_t token) {
        for (const auto& entry : core_.received("render_status")) {
            const Json& status = entry["in"];
            if (status.value("token", 0ull) == token && status.value("state", "") == "stopped" &&
                status.contains("error") && status["error"].is_string()) {
                return status["error"].get<std::string>();
            }
        }
        return std::nullopt;
    }

    test::TestCore core_;
    test::Renderer renderer_;
    Json audio_ = Json{{"tracks", Json::object()}};
    std::uint64_t token_ = 0;
};

void run_tool(const std::vector<std::string>& argv) {
    const auto done = test::run_process(argv);
    if (done.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + done.err);
}

// A copy of `track` with a picture block before its audio: a PNG of `size` pixels square, plain
// or of noise (which PNG cannot compress: about 3 bytes a pixel).
std::filesystem::path with_cover(const std::filesystem::path& track, const std::string& name, int size, bool noise) {
    const auto folder = track.parent_path();
    const auto picture = folder / (name + ".png");
    const std::string source = noise ? fmt::format("nullsrc=s={0}x{0},geq=random(1)*255:random(2)*255:random(3)*255", size)
                                     : fmt::format("color=c=blue:s={0}x{0}", size);
    run_tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1",
              picture.string()});
    const auto path = folder / (name + ".flac");
    std::filesystem::copy_file(track, path, std::filesystem::copy_options::overwrite_existing);
    run_tool({"/usr/bin/metaflac", "--import-picture-from=" + picture.string(), path.string()});
    return path;
}

// `wav` encoded by ffmpeg into `name` with the codec options given.
std::filesystem::path encoded(const std::filesystem::path& wav, const std::string& name,
                              const std::vector<std::string>& codec) {
    const auto path = wav.parent_path() / name;
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string()};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path.string());
    run_tool(argv);
    return path;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One case: a track served one way, played once a round.
struct Case {
    std::string label;
    std::filesystem::path file;
    std::string content_type;
    std::string framing = "length";
    double rate = 0;  // the download's bytes a second; 0: from the cache
    double goal_ms = kGoalMs;
    std::vector<Bench::Timing> heard{};
    int missed = 0;
    std::optional<std::string> refused{};  // the program's failure, when it refused every play
    int refusals = 0;
};

// `speed` times the byte rate of `file`.
double byte_rate(const std::filesystem::path& file, double speed) {
    return speed * static_cast<double>(std::filesystem::file_size(file)) / kTrackSeconds;
}

// Where the first audio packet of `file` starts, as ffprobe reads it: the bytes a download brings
// before any audio.
std::uintmax_t bytes_before_audio(const std::filesystem::path& file) {
    const auto probed = test::run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-read_intervals",
                                           "%+#1", "-show_entries", "packet=pos", "-of", "csv=p=0", file.string()});
    if (probed.exit_code != 0) throw std::runtime_error("ffprobe failed: " + probed.err);
    return std::stoull(probed.out);
}

// The download's share of the goal of `file` at `speed`: its bytes before the audio and then the
// start buffer's audio arriving.
double start_floor_ms(const std::filesystem::path& file, double speed) {
    const auto before = static_cast<double>(bytes_before_audio(file));
    const double audio_rate = (static_cast<double>(std::filesystem::file_size(file)) - before) / kTrackSeconds;
    return (before + kStartBufferSeconds * audio_rate) / byte_rate(file, speed) * 1000;
}

// `id`: the case's own, so every round downloads anew.
void play_round(Bench& bench, Case& c, const std::string& id) {
    if (c.rate > 0) {
        bench.serve(id, {{"file", c.file.string()}, {"content_type", c.content_type}, {"framing", c.framing}, {"rate", c.rate}});
    }
    auto outcome = bench.play(c.rate > 0 ? id : "cached");
    if (outcome.heard) {
        c.heard.push_back(*outcome.heard);
    } else if (outcome.refused) {
        ++c.refusals;
        c.refused = outcome.refused;
    } else {
        ++c.missed;
    }
}

void report(const Case& c) {
    if (c.heard.empty()) {
        std::printf("%-30s %s (goal < %.0f ms)\n", c.label.c_str(),
                    c.refused ? fmt::format("does not play: {}", *c.refused).c_str() : "nothing heard", c.goal_ms);
        return;
    }
    std::vector<double> audible, opened, request, brought;
    for (const auto& t : c.heard) {
        audible.push_back(t.audible);
        opened.push_back(t.opened);
        if (t.request) request.push_back(*t.request);
        if (t.request && c.rate > 0) brought.push_back(std::max(t.opened - *t.request, 0.0) / 1000 * c.rate);
    }
    const double mid = median(audible);
    const double fastest = *std::min_element(audible.begin(), audible.end());
    const double slowest = *std::max_element(audible.begin(), audible.end());
    // Before the device opened: the download's start and the decoder's open; after: the output
    // filling its start buffer and the device's first period.
    std::printf("%-30s median %6.1f ms (%6.1f - %6.1f), goal < %4.0f ms%s: %-7s; %sdevice opened at %6.1f ms%s%s\n",
                c.label.c_str(), mid, fastest, slowest, c.goal_ms,
                c.rate > 0 ? fmt::format(" (floor {:3.0f})", c.goal_ms - kGoalMs).c_str() : "",
                mid < c.goal_ms ? "met" : "not met", request.empty() ? "" : fmt::format("request at {:5.1f} ms, ", median(request)).c_str(), median(opened),
                brought.empty() ? "" : fmt::format(", {:5.1f} KB downloaded by then", median(brought) / 1000).c_str(),
                c.missed + c.refusals ? fmt::format("; {} of {} not heard", c.missed + c.refusals, kRounds).c_str() : "");
}

// `group`: names the cases' downloads apart from every other group's.
void run_rounds(Bench& bench, std::vector<Case>& cases, const char* group) {
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // A format the program refuses is not asked again.
            if (cases[i].heard.empty() && cases[i].refusals > 0) continue;
            play_round(bench, cases[i], fmt::format("{}-{}-{}", group, i, round));
        }
    }
    for (const auto& c : cases) report(c);
}

}  // namespace

// Arguments: only the formats named (FLAC, MP3...), for a quick look at them.
int main(int argc, char** argv) {
    const std::vector<std::string> only(argv + 1, argv + argc);
    const auto wanted = [&](const std::string& name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    try {
        Bench bench;
        if (!bench.ready()) {
            std::fprintf(stderr, "the program did not connect to the test Core\n");
            return 1;
        }
        const auto& media = bench.media();
        const auto flac = test::make_track(media, "track.flac", kTrackSeconds);
        const auto wav = test::make_track(media, "track.wav", kTrackSeconds);
        const auto aiff = test::make_track(media, "track.aiff", kTrackSeconds);
        const auto wavpack = media / "track.wv";
        run_tool({"/usr/bin/wavpack", "-q", "-y", wav.string(), "-o", wavpack.string()});
        struct Format {
            const char* name;
            std::filesystem::path file;
            const char* content_type;
        };
        const Format formats[] = {
            {"FLAC", flac, "audio/flac"},
            {"WAV", wav, "audio/wav"},
            {"AIFF", aiff, "audio/aiff"},
            {"MP3", encoded(wav, "track.mp3", {"-c:a", "libmp3lame", "-q:a", "2"}), "audio/mpeg"},
            // The index before the audio, as a Core serves MP4 for playing while it downloads.
            {"ALAC", encoded(wav, "alac.m4a", {"-c:a", "alac", "-movflags", "+faststart"}), "audio/mp4"},
            {"AAC", encoded(wav, "aac.m4a", {"-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart"}), "audio/mp4"},
            {"Vorbis", encoded(wav, "track.ogg", {"-c:a", "libvorbis", "-q:a", "6"}), "audio/ogg"},
            {"Opus", encoded(wav, "track.opus", {"-c:a", "libopus", "-b:a", "160k"}), "audio/ogg"},
            {"WavPack", wavpack, "audio/x-wavpack"},
        };

        // Cached: downloaded once, then played again from the cache.
        bench.serve("cached", {{"file", flac.string()}, {"content_type", "audio/flac"}});
        bench.play("cached");
        bench.downloaded("cached");
        std::vector<Case> cached{{.label = "cached track (FLAC)", .file = flac, .content_type = "audio/flac"}};
        std::printf("play command to first audible sample at the device, median of %d alternating rounds "
                    "(fastest - slowest):\n",
                    kRounds);
        run_rounds(bench, cached, "cached");

        std::vector<Case> downloads;
        for (const double speed : kSpeeds) {
            for (const auto& f : formats) {
                if (!wanted(f.name)) continue;
                downloads.push_back({.label = fmt::format("{} at {:.2f}x", f.name, speed),
                                     .file = f.file,
                                     .content_type = f.content_type,
                                     .rate = byte_rate(f.file, speed),
                                     .goal_ms = start_floor_ms(f.file, speed) + kGoalMs});
            }
        }
        std::printf("each format downloading by length; the %.1f s the output starts with arrives in %.0f ms at "
                    "%.2fx and in %.0f ms at %.2fx were the file audio alone; the floor is the time the file's bytes "
                    "up to its first %.1f s of audio take, those before its first audio packet included: goal that "
                    "floor + %.0f ms\n",
                    kStartBufferSeconds, floor_ms(kSpeeds[0]), kSpeeds[0], floor_ms(kSpeeds[1]), kSpeeds[1],
                    kStartBufferSeconds, kGoalMs);
        run_rounds(bench, downloads, "format");
        if (!only.empty()) return 0;

        // Other framings of the download, at 1.5 times: FLAC, and the formats whose packets
        // carry no timestamps.
        const double speed = kSpeeds[1];
        std::vector<Case> framings{
            {.label = "FLAC chunked", .file = flac, .content_type = "audio/flac", .framing = "chunked"},
            {.label = "FLAC until close", .file = flac, .content_type = "audio/flac", .framing = "close"},
            {.label = "WAV chunked", .file = wav, .content_type = "audio/wav", .framing = "chunked"},
            {.label = "AIFF chunked", .file = aiff, .content_type = "audio/aiff", .framing = "chunked"},
            {.label = "MP3 chunked", .file = formats[3].file, .content_type = "audio/mpeg", .framing = "chunked"},
        };
        for (auto& c : framings) {
            c.rate = byte_rate(c.file, speed);
            c.goal_ms = start_floor_ms(c.file, speed) + kGoalMs;
        }
        // Cover art: the audio's first frame comes after the picture.
        for (const auto& [label, file] : {std::pair{"FLAC with cover art", with_cover(flac, "cover", 300, false)},
                                          std::pair{"FLAC, large picture", with_cover(flac, "picture", 600, true)}}) {
            const auto picture_bytes = std::filesystem::file_size(file) - std::filesystem::file_size(flac);
            // At the speed of the audio without the picture.
            const double rate = byte_rate(flac, speed);
            framings.push_back({.label = fmt::format("{} ({} KB)", label, picture_bytes / 1000),
                                .file = file,
                                .content_type = "audio/flac",
                                .rate = rate,
                                .goal_ms = floor_ms(speed) + kGoalMs + static_cast<double>(picture_bytes) / rate * 1000});
        }
        std::printf("other downloads at %.2fx (the pictures' goals include the time their bytes take):\n", speed);
        run_rounds(bench, framings, "framing");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
