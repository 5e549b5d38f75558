// From a `play` command to the first audible sample at the device, through the real program under
// `run` and the test Core on loopback, on the tests' real-time ALSA device (tests/e2e/renderer.h).
// The command's time is when the Core wrote it to the session; the sample's is when the device
// took it in. Cases: a track already in the cache (goal: under 150 ms); a track downloading at 1.5
// times its bit rate by length, chunked and until close; and the same track with cover art before
// its audio (a small picture, and a large one whose bytes the download brings first) by length;
// and WAV, AIFF and MP3 downloads, by length and chunked, with the bytes the download had brought
// when the device opened (the decoder opens on the bytes of its first packets).
// The output starts once 0.5 s is buffered, which at 1.5 times the bit rate takes 333 ms of
// download on its own: the goal of a download is that plus the cached track's (plus, for the
// pictures, the time their own bytes take to arrive).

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
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::Json;

constexpr double kGoalMs = 150;
constexpr double kStartBufferSeconds = 0.5;  // what the output waits for before it plays
constexpr double kDownloadSpeed = 1.5;       // times the bit rate
constexpr int kRounds = 5;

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

    // Plays `id` and times it, or gives none when nothing was heard; the device is closed again
    // (`stop`) before it returns.
    std::optional<Timing> play(const std::string& id) {
        const auto token = ++token_;
        const auto opened_before = renderer_.devices(false).size();
        core_.send({{"type", "render"}, {"cmd", "play"}, {"track_id", id}, {"token", token}});
        std::optional<double> sent;
        std::optional<test::DeviceRun> run;
        test::eventually(
            [&] {
                if (!sent) sent = sent_at(token);
                auto runs = renderer_.devices(false);
                if (runs.size() > opened_before && runs[opened_before].audible) run = runs[opened_before];
                return sent && run;
            },
            20s, 10ms);
        core_.send({{"type", "render"}, {"cmd", "stop"}});
        test::eventually(
            [&] {
                auto runs = renderer_.devices(false);
                return runs.size() > opened_before && runs[opened_before].ended;
            },
            20s, 10ms);
        if (!sent || !run) return std::nullopt;
        Timing timing{(*run->audible - *sent) * 1000, std::nullopt, (run->opened - *sent) * 1000};
        for (const auto& entry : core_.audio_log()) {
            if (entry["id"] == id && entry["event"] == "start" && entry["t"].get<double>() > *sent) {
                timing.request = (entry["t"].get<double>() - *sent) * 1000;
                break;
            }
        }
        return timing;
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

    test::TestCore core_;
    test::Renderer renderer_;
    Json audio_ = Json{{"tracks", Json::object()}};
    std::uint64_t token_ = 0;
};

// A copy of `track` with a picture block before its audio: a PNG of `size` pixels square, plain
// or of noise (which PNG cannot compress: about 3 bytes a pixel).
std::filesystem::path with_cover(const std::filesystem::path& track, const std::string& name, int size, bool noise) {
    const auto folder = track.parent_path();
    const auto picture = folder / (name + ".png");
    const std::string source = noise ? fmt::format("nullsrc=s={0}x{0},geq=random(1)*255:random(2)*255:random(3)*255", size)
                                     : fmt::format("color=c=blue:s={0}x{0}", size);
    const auto drawn = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          source, "-frames:v", "1", picture.string()});
    if (drawn.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + drawn.err);
    const auto path = folder / (name + ".flac");
    std::filesystem::copy_file(track, path, std::filesystem::copy_options::overwrite_existing);
    const auto tagged = test::run_process({"/usr/bin/metaflac", "--import-picture-from=" + picture.string(), path.string()});
    if (tagged.exit_code != 0) throw std::runtime_error("metaflac failed: " + tagged.err);
    return path;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `bytes_per_s`: the download's speed, to tell the bytes it had brought when the device opened.
void report(const std::string& label, const std::vector<Bench::Timing>& timings, int missed, double goal_ms,
            double bytes_per_s = 0) {
    if (timings.empty()) {
        std::printf("%-36s nothing heard (goal < %.0f ms)\n", label.c_str(), goal_ms);
        return;
    }
    std::vector<double> audible, opened, after_open, request, brought;
    for (const auto& t : timings) {
        audible.push_back(t.audible);
        opened.push_back(t.opened);
        after_open.push_back(t.audible - t.opened);
        if (t.request) request.push_back(*t.request);
        if (t.request && bytes_per_s > 0) brought.push_back(std::max(t.opened - *t.request, 0.0) / 1000 * bytes_per_s);
    }
    const double worst = *std::max_element(audible.begin(), audible.end());
    // Before the device opened: the download's start and the decoder's open; after: the output
    // filling its start buffer and the device's first period.
    std::printf("%-36s median %7.1f ms, worst %7.1f ms (goal < %.0f ms: %s); median request %s, "
                "before the device opened %.1f ms, after %.1f ms%s%s\n",
                label.c_str(), median(audible), worst, goal_ms, worst < goal_ms ? "met" : "not met",
                request.empty() ? "-" : fmt::format("{:.1f} ms", median(request)).c_str(), median(opened),
                median(after_open),
                brought.empty() ? "" : fmt::format(", {:.0f} KB downloaded by then", median(brought) / 1000).c_str(),
                missed ? fmt::format("; {} of {} heard nothing", missed, kRounds).c_str() : "");
}

}  // namespace

int main() {
    try {
        Bench bench;
        if (!bench.ready()) {
            std::fprintf(stderr, "the program did not connect to the test Core\n");
            return 1;
        }
        const auto track = test::make_track(bench.media(), "track.flac", 4.0);
        const double bit_rate = static_cast<double>(std::filesystem::file_size(track)) / 4.0;

        // Cached: downloaded once, then played again from the cache.
        bench.serve("cached", {{"file", track.string()}, {"content_type", "audio/flac"}});
        bench.play("cached");
        bench.downloaded("cached");
        std::vector<Bench::Timing> cached;
        int cached_missed = 0;
        for (int i = 0; i < kRounds; ++i) {
            if (auto timing = bench.play("cached")) cached.push_back(*timing); else ++cached_missed;
        }
        std::printf("play command to first audible sample at the device, %d rounds each:\n", kRounds);
        report("cached track", cached, cached_missed, kGoalMs);
        const double buffering_ms = kStartBufferSeconds / kDownloadSpeed * 1000;
        std::printf("a download at %.1f times the bit rate brings the %.1f s the output starts with in %.0f ms: goal "
                    "%.0f + %.0f ms\n",
                    kDownloadSpeed, kStartBufferSeconds, buffering_ms, buffering_ms, kGoalMs);

        for (const char* framing : {"length", "chunked", "close"}) {
            std::vector<Bench::Timing> times;
            int missed = 0;
            for (int i = 0; i < kRounds; ++i) {
                // A new id each round, so every round downloads.
                const auto id = fmt::format("{}-{}", framing, i);
                bench.serve(id, {{"file", track.string()},
                                 {"content_type", "audio/flac"},
                                 {"framing", framing},
                                 {"rate", kDownloadSpeed * bit_rate}});
                if (auto timing = bench.play(id)) times.push_back(*timing); else ++missed;
            }
            report(fmt::format("downloading, {}", framing), times, missed, buffering_ms + kGoalMs);
        }

        // Formats whose packets carry no timestamps: WAV, AIFF, MP3 (with a Xing/LAME frame).
        const auto wav = test::make_track(bench.media(), "track.wav", 4.0);
        const auto mp3 = bench.media() / "track.mp3";
        const auto encoded = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a",
                                                "libmp3lame", "-q:a", "2", mp3.string()});
        if (encoded.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + encoded.err);
        const std::tuple<const char*, std::filesystem::path, const char*> plain[] = {
            {"wav", wav, "audio/wav"},
            {"aiff", test::make_track(bench.media(), "track.aiff", 4.0), "audio/aiff"},
            {"mp3", mp3, "audio/mpeg"},
        };
        for (const auto& [format, file, type] : plain) {
            const double rate = kDownloadSpeed * static_cast<double>(std::filesystem::file_size(file)) / 4.0;
            for (const char* framing : {"length", "chunked"}) {
                std::vector<Bench::Timing> times;
                int missed = 0;
                for (int i = 0; i < kRounds; ++i) {
                    const auto id = fmt::format("{}-{}-{}", format, framing, i);
                    bench.serve(id, {{"file", file.string()}, {"content_type", type}, {"framing", framing}, {"rate", rate}});
                    if (auto timing = bench.play(id)) times.push_back(*timing); else ++missed;
                }
                report(fmt::format("{} downloading, {}", format, framing), times, missed, buffering_ms + kGoalMs, rate);
            }
        }

        // Cover art: the audio's first frame comes after the picture.
        const std::pair<const char*, std::filesystem::path> covers[] = {
            {"cover art, length", with_cover(track, "cover", 300, false)},
            {"large picture, length", with_cover(track, "picture", 600, true)},
        };
        for (const auto& [label, file] : covers) {
            std::vector<Bench::Timing> times;
            int missed = 0;
            const auto picture_bytes = std::filesystem::file_size(file) - std::filesystem::file_size(track);
            for (int i = 0; i < kRounds; ++i) {
                const auto id = fmt::format("{}-{}", label, i);
                bench.serve(id, {{"file", file.string()},
                                 {"content_type", "audio/flac"},
                                 {"framing", "length"},
                                 {"rate", kDownloadSpeed * bit_rate}});
                if (auto timing = bench.play(id)) times.push_back(*timing); else ++missed;
            }
            const double picture_ms = static_cast<double>(picture_bytes) / (kDownloadSpeed * bit_rate) * 1000;
            report(fmt::format("{} ({} KB picture)", label, picture_bytes / 1000), times, missed,
                   buffering_ms + kGoalMs + picture_ms);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
