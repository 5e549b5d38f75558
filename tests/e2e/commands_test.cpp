// The Core's commands end to end where their timing is what the listener hears: a play that opens
// paused, and controls that a slow prefetch does not hold up. Times are taken where they happen:
// at the test Core for what it sent and heard, at the real-time device for what was played.

#include "tests/e2e/run_fixture.h"

namespace {

using namespace test::e2e;

class CommandsE2e : public RunE2e {
protected:
    // When the first `render_status` after `after` with this state and token came, waited for.
    std::optional<double> status_time(double after, const std::string& state, std::uint64_t token,
                                      std::chrono::milliseconds limit = 20s) {
        auto entry = core_.wait_status(after, state_is(state, token), limit);
        if (!entry) return std::nullopt;
        return (*entry)["t"].get<double>();
    }
};

// A mode of the device, and its samples as ffmpeg writes them.
struct DeviceMode {
    const char* name;
    bool exclusive;
    const char* raw_format;  // ffmpeg's name of the samples the device takes
};
void PrintTo(const DeviceMode& mode, std::ostream* out) { *out << mode.name; }

// On one processor, as on a single-core board, the command's thread takes turns with the decoder
// and the output thread: an output handed the track before it is paused starts on it before the
// pause comes, where on many processors that window is a few microseconds.
class OneCorePausedPlayE2e : public CommandsE2e, public ::testing::WithParamInterface<DeviceMode> {
    bool one_core() const override { return true; }
    std::vector<std::pair<std::string, std::string>> settings() const override {
        return {{"exclusive", GetParam().exclusive ? "on" : "off"}};
    }
};

TEST_P(OneCorePausedPlayE2e, IsHeardOnlyAfterTheResumeAndFromItsFirstFrame) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 1.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    const auto whole = test::decode(track, GetParam().raw_format);
    const auto beginning = whole.substr(0, whole.size() / 5);  // 0.2 s
    constexpr std::size_t kPlays = 8;
    for (std::size_t n = 0; n < kPlays; ++n) {
        SCOPED_TRACE(n);
        const std::uint64_t token = 200 + n;
        const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", token}, {"paused", true}});
        ASSERT_TRUE(status_time(sent, "paused", token));
        const double resumed = render({{"cmd", "resume"}});
        const DeviceRun run = device_played(beginning.size(), n);
        ASSERT_TRUE(run.audible);
        EXPECT_GE(*run.audible, resumed) << "heard " << resumed - *run.audible << " s before the resume";
        EXPECT_TRUE(run.bytes.substr(run.audible_offset, beginning.size()) == beginning)
            << "the resume did not start at the track's first frame";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OneCorePausedPlayE2e,
                         ::testing::Values(DeviceMode{"Shared", false, "f32le"}, DeviceMode{"Exclusive", true, "s16le"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandsE2e, APauseBehindASlowNextHeadIsHandledAtOnce) {
    const auto first = test::make_track(renderer_->media(), "first.flac", 3.0);
    const auto after = test::make_track(renderer_->media(), "after.flac", 1.0);
    serve("t1", first, {{"content_type", "audio/flac"}});
    // Its head comes a byte every 0.2 s: each read within its limit, the whole head in about 30 s.
    serve("slow", after, {{"content_type", "audio/flac"}, {"head_trickle", 0.2}});
    serve("t3", after, {{"content_type", "audio/flac"}});

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 301}});
    ASSERT_TRUE(status_time(sent, "playing", 301));
    render({{"cmd", "next"}, {"track_id", "slow"}, {"token", 302}});
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& request : core_.requests())
                if (request["path"].get<std::string>().starts_with("/api/audio/slow?")) return true;
            return false;
        },
        10s, 20ms));

    const double paused = render({{"cmd", "pause"}});
    // The limit only guards against waiting for the whole head.
    const auto heard = status_time(paused, "paused", 301, 10s);
    ASSERT_TRUE(heard) << "the pause waited for the prefetch's head";
    RecordProperty("pause_reported_after_ms", static_cast<int>((*heard - paused) * 1000));

    // A newer next ends the slow one's wait, and is the track that follows.
    const double newer = render({{"cmd", "next"}, {"track_id", "t3"}, {"token", 303}});
    const auto slow_end = download_end("slow", 10s);
    ASSERT_TRUE(slow_end && (*slow_end)["how"] == "client-left") << "the newer next left the slow fetch waiting";
    render({{"cmd", "resume"}});
    EXPECT_TRUE(status_time(newer, "playing", 303));
}

}  // namespace

namespace {

using namespace test::e2e;

// A stop or a newer play while the decoder waits for a download that comes slowly, or has stalled:
// the player goes first, so the download the program then ends is never the player's failure.
TEST_F(CommandsE2e, ACommandThatEndsAWaitingTrackLogsNoDecodingFailure) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 4.0);
    const auto size = std::filesystem::file_size(track);
    serve("next", track, {{"content_type", "audio/flac"}});
    serve("short", test::make_track(renderer_->media(), "short.flac", 0.5), {{"content_type", "audio/flac"}});
    struct Case {
        const char* name;
        Json download;                  // how the waited-for track comes
        std::vector<Json> commands;     // sent once it plays
    };
    const Json slow = {{"content_type", "audio/flac"}, {"rate", 30000}};
    const Json stalled = {{"content_type", "audio/flac"}, {"stall_after", size / 4}};
    const Json play_next = {{"cmd", "play"}, {"track_id", "next"}, {"token", 1}};
    const Case cases[] = {
        {"slow, stop", slow, {{{"cmd", "stop"}}}},
        {"slow, play", slow, {play_next}},
        {"slow, seek and play", slow, {{{"cmd", "seek"}, {"ms", 100}}, play_next}},
        {"stalled, stop", stalled, {{{"cmd", "stop"}}}},
        {"stalled, play", stalled, {play_next}},
    };
    std::uint64_t token = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("waited-{}", ++token);
        Json spec = c.download;
        serve(id, track, spec);
        const double sent = render({{"cmd", "play"}, {"track_id", id}, {"token", token}});
        ASSERT_TRUE(status_after(sent, state_is("playing", token)));
        // The decoder has run dry and waits for the download.
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto runs = renderer_->devices(false);
                return !runs.empty() && runs.back().audible && test::monotonic_now() > *runs.back().audible + 1.0;
            },
            20s, 20ms));
        for (const auto& command : c.commands) render(command);
        const auto ended = download_end(id, 20s);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["how"], "client-left") << *ended;
    }
    // A thread left waiting has seen its download end by the time another track has played.
    const double last = render({{"cmd", "play"}, {"track_id", "short"}, {"token", 2}});
    ASSERT_TRUE(status_after(last, state_is("finished", 2)));
    const auto log = renderer_->log();
    EXPECT_EQ(log.find("디코딩 중단"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

}  // namespace
