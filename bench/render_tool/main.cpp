// veltaro-render: plays a file through the player on an output that pulls as fast as it can and
// writes what the output receives to a WAV file. A tool for checking the engine end to end
// without a Core; not part of the program.

#include "render_output.h"
#include "wav_writer.h"

#include "engine/dsp/settings.h"
#include "engine/media.h"
#include "engine/output/null.h"
#include "engine/player/player.h"
#include "support/log.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Printed whole on standard error whenever parse() gives up; no message says which argument was at
// fault.
constexpr std::string_view usage =
    "usage: veltaro-render IN OUT.wav [options]\n"
    "  --next FILE          queue FILE after IN (gapless, or with --crossfade)\n"
    "  --crossfade SECONDS  cross-fade length for --next\n"
    "  --shared             open the output shared (default exclusive)\n"
    "  --device-rates LIST  rates the device takes, comma-separated (default: any)\n"
    "  --device-format F    16, 24, 24in32, 32 or float (default 32)\n"
    "  --upsample HZ        upsampling limit\n"
    "  --filter N           resampling filter: 0 linear phase, 1 short, 2 minimum phase\n"
    "  --gain DB            the track's normalisation gain (with --normalize)\n"
    "  --normalize          normalisation on\n"
    "  --eq FREQ:GAIN:Q[:KIND]  an equaliser band (repeatable; turns the equaliser on)\n"
    "  --preamp DB  --volume DB  --balance DB  --headroom DB\n"
    "  --crossfeed HZ:DB    headphone crossfeed\n"
    "  --seek SECONDS       seek there right after opening\n"
    "  --stats              print timing figures on standard output\n"
    "  --silent             play in real time on the silent output instead (OUT is not written)\n"
    "  -v                   log the engine's lines on standard error\n";

// Lets through Info and the levels that order before it, whatever the target. write() does no
// filtering of its own, so it relies on the caller asking enabled() first.
class StderrSink final : public support::LogSink {
public:
    bool enabled(support::LogLevel level, std::string_view) const override { return level <= support::LogLevel::Info; }
    void write(support::LogLevel level, std::string_view target, std::string_view message) override {
        fmt::print(stderr, "{:<5} {}: {}\n", support::level_name(level), target, message);
    }
};

// The whole text has to be the number: "48000" parses, while "48k", "" and " 5" all give nullopt.
// from_chars also takes no leading plus sign and ignores the locale, so the decimal separator is a
// point everywhere.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The parts are views into `text`, so they live only as long as the characters behind it. There is
// one part even for empty text, and neighbouring separators give empty parts: "44100," splits into
// "44100" and "", and number() then refuses the second.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(by);
        // When no separator is left, `at` is npos and substr takes all the remaining text as the
        // last part.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The defaults here are what a run without options gets. The optionals keep "not given" apart from
// a given zero: --seek 0 still makes a seek call, and a missing --gain passes no gain to the track
// at all.
struct Options {
    std::string in;
    std::string out;
    std::optional<std::string> next;
    double crossfade = 0;
    bool exclusive = true;
    render::DeviceSpec device;
    engine::player::PlayerOptions player;
    engine::DspSettings dsp;
    std::optional<float> gain;
    std::optional<double> seek;
    bool stats = false;
    bool silent = false;
    bool verbose = false;
};

std::optional<engine::output::SampleFormat> device_format(std::string_view text) {
    using engine::output::SampleFormat;
    if (text == "16") return SampleFormat::Int16;
    if (text == "24") return SampleFormat::Int24Packed;
    if (text == "24in32") return SampleFormat::Int24In32;
    if (text == "32") return SampleFormat::Int32;
    if (text == "float") return SampleFormat::Float32;
    return std::nullopt;
}

// Turns the command line into Options, or nullopt for the first thing it can't accept, which
// main() answers with the usage text. Options and the two file names may come in any order. A
// repeated single-value option overwrites the earlier value, while --eq and --device-rates add to
// their lists.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    std::vector<std::string_view> plain;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument by advancing the loop's own `i`, so the loop doesn't see it
        // again as an option. Call it at most once per value. It accepts text that begins with a
        // dash, which is what makes "--gain -3.5" work.
        const auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        const auto as_float = [&]() -> std::optional<float> {
            auto v = value();
            return v ? number<float>(*v) : std::nullopt;
        };
        if (arg == "--next") {
            auto v = value();
            if (!v) return std::nullopt;
            o.next = std::string(*v);
        } else if (arg == "--crossfade") {
            auto v = value();
            // A missing value and a malformed one both end up as nullopt here, so a single check
            // covers the two.
            auto s = v ? number<double>(*v) : std::nullopt;
            if (!s) return std::nullopt;
            o.crossfade = *s;
        } else if (arg == "--shared") {
            o.exclusive = false;
        } else if (arg == "--device-rates") {
            auto v = value();
            if (!v) return std::nullopt;
            for (auto part : split(*v, ',')) {
                auto rate = number<std::uint32_t>(part);
                if (!rate) return std::nullopt;
                o.device.rates.push_back(*rate);
            }
        } else if (arg == "--device-format") {
            auto v = value();
            auto f = v ? device_format(*v) : std::nullopt;
            if (!f) return std::nullopt;
            o.device.format = *f;
        } else if (arg == "--upsample") {
            auto v = value();
            auto hz = v ? number<std::uint32_t>(*v) : std::nullopt;
            if (!hz) return std::nullopt;
            o.player.upsample = *hz;
        } else if (arg == "--filter") {
            auto v = value();
            auto code = v ? number<unsigned>(*v) : std::nullopt;
            // The range check has to come before the cast, since the code goes straight into the
            // enum: 0, 1 and 2 pass, 3 ends the parse.
            if (!code || *code > 2) return std::nullopt;
            o.player.filter = static_cast<engine::ResampleFilter>(*code);
        } else if (arg == "--gain") {
            // The assignment is intended: the condition tests whether the optional holds a value,
            // not the value itself, so a gain of 0 is accepted.
            if (!(o.gain = as_float())) return std::nullopt;
        } else if (arg == "--normalize") {
            o.dsp.normalize = true;
        } else if (arg == "--eq") {
            auto v = value();
            if (!v) return std::nullopt;
            auto parts = split(*v, ':');
            // "1000:-3:1.4" gives three parts and kind 0; a fourth part, as in "1000:-3:1.4:2",
            // sets the kind. Fewer or more parts end the parse.
            if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
            auto freq = number<float>(parts[0]);
            auto gain = number<float>(parts[1]);
            auto q = number<float>(parts[2]);
            auto kind = parts.size() == 4 ? number<unsigned>(parts[3]) : std::optional<unsigned>(0);
            if (!freq || !gain || !q || !kind) return std::nullopt;
            o.dsp.bands.push_back({*freq, *gain, *q, static_cast<std::uint8_t>(*kind)});
            o.dsp.eq_enabled = true;
        } else if (arg == "--preamp") {
            auto v = as_float();
            if (!v) return std::nullopt;
            o.dsp.preamp_db = *v;
        } else if (arg == "--volume") {
            auto v = as_float();
            if (!v) return std::nullopt;
            o.dsp.volume_db = *v;
        } else if (arg == "--balance") {
            auto v = as_float();
            if (!v) return std::nullopt;
            o.dsp.balance_db = *v;
        } else if (arg == "--headroom") {
            auto v = as_float();
            if (!v) return std::nullopt;
            o.dsp.headroom_db = *v;
        } else if (arg == "--crossfeed") {
            auto v = value();
            if (!v) return std::nullopt;
            auto parts = split(*v, ':');
            if (parts.size() != 2) return std::nullopt;
            auto hz = number<float>(parts[0]);
            auto db = number<float>(parts[1]);
            if (!hz || !db) return std::nullopt;
            o.dsp.crossfeed = engine::Crossfeed{*hz, *db};
        } else if (arg == "--seek") {
            auto v = value();
            auto s = v ? number<double>(*v) : std::nullopt;
            if (!s) return std::nullopt;
            o.seek = *s;
        } else if (arg == "--silent") {
            o.silent = true;
        } else if (arg == "--stats") {
            o.stats = true;
        } else if (arg == "-v") {
            o.verbose = true;
        } else if (arg.starts_with("--")) {
            // Only unknown arguments with two dashes are refused here. Any other text, a lone "-"
            // included, counts as a file name.
            return std::nullopt;
        } else {
            plain.push_back(arg);
        }
    }
    // Exactly two names are needed, so OUT has to be given with --silent too, although nothing is
    // written to it.
    if (plain.size() != 2) return std::nullopt;
    o.in = plain[0];
    o.out = plain[1];
    return o;
}

// Converts to whole nanoseconds, dropping any fraction: 2.5 becomes 2,500,000,000.
std::chrono::nanoseconds seconds(double s) { return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9)); }

}  // namespace

// Exit codes: 2 for a command line that doesn't parse, 1 when the player can't be opened or the
// WAV file can't be completed. The timing figures go to standard output and everything else to
// standard error, so the figures can be piped on their own.
int main(int argc, char** argv) {
    using namespace engine;
    const auto options = parse(argc, argv);
    if (!options) {
        fmt::print(stderr, "{}", usage);
        return 2;
    }
    // Installed before the player is opened, so that lines logged during opening are shown as
    // well.
    if (options->verbose) support::set_log_sink(std::make_shared<StderrSink>());

    // Shared with the output because the output is handed to the player and destroyed with it,
    // while the figures are read after that.
    auto stats = std::make_shared<render::RenderStats>();
    std::unique_ptr<output::AudioOutput> output;
    if (options->silent) {
        output = std::make_unique<output::NullOutput>();
    } else {
        output = std::make_unique<render::RenderOutput>(options->device, stats, options->out);
    }
    auto dsp = DspShared::create(options->dsp);

    // The zero point for all the printed times, taken before the input is opened so that they
    // include the cost of opening.
    const std::int64_t started = render::steady_now_ns();
    player::TrackRequest request{media_location_for(options->in), options->gain, std::chrono::nanoseconds(0), 1};
    auto opened = player::Player::open(std::move(request), std::move(output), options->exclusive, dsp, options->player);
    if (!opened) {
        fmt::print(stderr, "{}\n", opened.error().display());
        return 1;
    }
    // Held in an optional so that it can be destroyed at a chosen point below, before the results
    // are read.
    std::optional<player::Player> player(std::move(*opened));
    const std::int64_t open_returned = render::steady_now_ns();
    if (options->seek) player->seek(seconds(*options->seek));
    if (options->next) {
        player->queue_next(player::TrackRequest{media_location_for(*options->next), std::nullopt,
                                                std::chrono::nanoseconds(0), 2}
                               .with_crossfade(seconds(options->crossfade)));
    }
    for (const std::string& line : player->signal_path()) fmt::print(stderr, "{}\n", line);
    fmt::print(stderr, "{}\n", player->format().describe());

    // Looked at as a caller of the player would, not so often that the looking is what costs:
    // ten times a second is plenty for a track that plays in real time.
    const auto look = std::chrono::milliseconds(options->silent ? 100 : 20);
    player::PlaybackStatus last = player->status();
    // An error ends the wait as well as the Finished state, because playback that failed may never
    // reach it.
    while (last.state != player::PlaybackState::Finished && !last.error) {
        std::this_thread::sleep_for(look);
        last = player->status();
    }
    if (last.error) fmt::print(stderr, "{}\n", *last.error);
    // Read before stop() and the closing of the file, so render_ms leaves those out. It can
    // include up to about one `look` interval, 20 ms when rendering, between the end of playback
    // and the poll that noticed it.
    const std::int64_t finished = render::steady_now_ns();
    player->stop();
    player.reset();  // finishes the WAV file
    // RenderOutput's destructor sets this flag when it finishes the file, so it means nothing
    // until the player has been reset.
    if (stats->write_failed) {
        fmt::print(stderr, "{}: 쓰지 못함\n", options->out);
        return 1;
    }
    if (options->stats) {
        // Still -1 when no frame was rendered, and -1.000 is then printed in place of a time. With
        // --silent this is the normal case, since the silent output isn't given `stats`; frames
        // stays 0 too.
        const std::int64_t first = stats->first_frame_ns.load();
        fmt::print("open_ms {:.3f}\n", static_cast<double>(open_returned - started) / 1e6);
        fmt::print("first_frame_ms {:.3f}\n", first < 0 ? -1.0 : static_cast<double>(first - started) / 1e6);
        fmt::print("frames {}\n", stats->frames.load());
        fmt::print("render_ms {:.3f}\n", static_cast<double>(finished - started) / 1e6);
        // Comes from the last status copy, as the player no longer exists here.
        fmt::print("underruns {}\n", last.underruns);
    }
    return 0;
}
