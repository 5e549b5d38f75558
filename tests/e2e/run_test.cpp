// `veltaro-output run` end to end: registered with the test Core, commanded over its session,
// downloading from it and playing on a sound device that takes samples at its real-time rate.

#include "tests/e2e/run_fixture.h"

#include "tests/common/vorbis_file.h"

#include <chrono>
#include <thread>

namespace {

using namespace test::e2e;

// How often `what` occurs in `text`.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(RunE2e, PlaysTracksBitForBitAndGaplessly) {
    const auto first = test::make_track(renderer_->media(), "first.flac", 1.0);
    const auto second = test::make_track(renderer_->media(), "second.flac", 1.0);
    serve("t1", first, {{"content_type", "audio/flac"}});
    serve("t2", second, {{"content_type", "audio/flac"}});
    const auto expected = test::decode(first) + test::decode(second);

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 11}});
    render({{"cmd", "next"}, {"track_id", "t2"}, {"token", 12}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 11)));

    const auto run = device_played(expected.size());
    EXPECT_EQ(run.format, "FLOAT_LE");
    EXPECT_EQ(run.rate, 44100u);
    EXPECT_EQ(run.channels, 2u);
    ASSERT_GE(run.bytes.size(), run.audible_offset + expected.size());
    EXPECT_TRUE(heard(run, expected.size()) == expected) << first_difference(heard(run, expected.size()), expected);

    EXPECT_TRUE(status_after(sent, state_is("playing", 12)));
    EXPECT_TRUE(status_after(sent, state_is("finished", 12)));
    EXPECT_EQ(renderer_->devices().size(), 1u) << "the second track reopened the device";
}


// Exclusive mode: the device itself, in the track's own format.
class ExclusiveE2e : public RunE2e {
    std::vector<std::pair<std::string, std::string>> settings() const override { return {{"exclusive", "on"}}; }
};

TEST_F(ExclusiveE2e, PlaysTheTrackInItsOwnFormatBitForBit) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 1.0, 48000);
    serve("t1", track, {{"content_type", "audio/flac"}});
    const auto expected = test::decode(track, "s16le");

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 15}});
    ASSERT_TRUE(status_after(sent, state_is("finished", 15)));
    const auto run = device_played(expected.size());
    EXPECT_EQ(run.format, "S16_LE");
    EXPECT_EQ(run.rate, 48000u);
    const auto played = heard(run, expected.size());
    EXPECT_TRUE(played == expected) << "equal for the first " << common_frames(played, expected) * 2 << " of "
                                    << expected.size() / 4 << " frames; " << run.bytes.size() << " bytes played";
    // No device was chosen: the start-up line says the default one is opened exclusively, as it was.
    EXPECT_TRUE(renderer_->logged("독점 모드: 출력 장치를 고르지 않아 시스템 기본 장치를 독점으로 열어요."))
        << renderer_->log();
}

// With the debug lines too, the session token stays out of the log (checked after every test).
class VerboseE2e : public RunE2e {
    bool verbose() const override { return true; }
};

TEST_F(VerboseE2e, TheTokenStaysOutOfTheDebugLog) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 0.5);
    serve("t1", track, {{"content_type", "audio/flac"}});
    const double sent = render({{"cmd", "play"}, {"track_id", "unknown"}, {"token", 16}});
    ASSERT_TRUE(status_after(sent, [](const Json& s) { return s.contains("error"); }));
    render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 17}});
    ASSERT_TRUE(status_after(sent, state_is("finished", 17)));
    // The token did go out, in the audio requests.
    std::size_t carried = 0;
    for (const auto& request : core_.requests()) carried += request["path"].get<std::string>().ends_with("?t=" + core_.token());
    EXPECT_EQ(carried, 2u);
    EXPECT_TRUE(renderer_->logged(" DEBUG "));
}

TEST_F(RunE2e, APlayWithAStartPositionIsHeardFromThere) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 3.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    const auto reference = test::decode(track);

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 21}, {"start_ms", 1500}});
    auto run = device_played(span(0.4));
    const auto from_start = reference.substr(span(1.5), span(0.4));
    EXPECT_TRUE(heard(run, span(0.4)) == from_start)
        << first_difference(heard(run, span(0.4)), from_start) << "; the device played "
        << common_frames(run.bytes.substr(run.audible_offset), reference)
        << " frames of the track's beginning before its start position";
    // (A poll between the open and the start's seek reaching the decoder may still say 0.)
    auto playing = status_after(sent, [](const Json& s) {
        return s.value("state", "") == "playing" && s.value("token", 0) == 21 && s.value("position_ms", 0) >= 1500;
    });
    ASSERT_TRUE(playing);
    EXPECT_EQ((*playing)["duration_ms"], 3000);
}

TEST_F(RunE2e, SeeksBack) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 4.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    const auto reference = test::decode(track);

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 22}});
    device_played(span(2.2));
    ASSERT_TRUE(status_after(sent, state_is("playing", 22))) << core_.received("render_status").size();
    // A jump of more than 1.5 s is reported at once.
    const double seek = render({{"cmd", "seek"}, {"ms", 200}});
    auto moved = status_after(seek, [](const Json& s) { return s.value("position_ms", 99999u) < 1500u; });
    ASSERT_TRUE(moved) << "no report of the jump back";
    EXPECT_EQ((*moved)["state"], "playing");
    EXPECT_EQ((*moved)["token"], 22);
    // Where the device stops playing the track on from its start, it plays on from 200 ms: not a
    // frame earlier or later.
    std::string after_jump;
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto run = device(0);
            const auto all = without_silence(run.bytes.substr(std::min(run.audible_offset, run.bytes.size())));
            after_jump = all.substr(common_frames(all, reference) * kFrame, span(0.3));
            return after_jump.size() == span(0.3);
        },
        20s, 50ms))
        << "the device never played 0.3 s past the seek";
    const auto from_seek = reference.substr(span(0.2), span(0.3));
    EXPECT_TRUE(after_jump == from_seek) << first_difference(after_jump, from_seek) << "; the jump landed at frame "
                                         << (reference.find(after_jump.substr(0, 64 * kFrame)) / kFrame);
}

TEST_F(RunE2e, PausesAndResumesWithoutLosingASample) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 2.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    const auto reference = test::decode(track);

    render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 31}});
    device_played(span(0.5));
    const double paused = render({{"cmd", "pause"}});
    auto status = status_after(paused, state_is("paused", 31));
    ASSERT_TRUE(status);
    // Paused: once what the device held has played, nothing more is heard.
    std::this_thread::sleep_for(300ms);
    const auto heard_at_pause = without_silence(device(0).bytes).size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(without_silence(device(0).bytes).size(), heard_at_pause);
    EXPECT_LT(heard_at_pause, reference.size());

    const double resumed = render({{"cmd", "resume"}});
    ASSERT_TRUE(status_after(resumed, state_is("playing", 31)));
    ASSERT_TRUE(status_after(resumed, state_is("finished", 31)));
    // Heard as a whole, the track is all there, once.
    EXPECT_TRUE(test::eventually([&] { return without_silence(device(0).bytes).size() >= reference.size(); }, 10s, 50ms));
    const auto all = without_silence(device(0).bytes);
    EXPECT_TRUE(all.substr(0, reference.size()) == reference) << first_difference(all, reference);
}

TEST_F(RunE2e, AppliesSoundSettingsAndStops) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 4.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    const auto reference = test::decode(track);

    render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 41}});
    auto run = device_played(span(0.5));
    EXPECT_TRUE(heard(run, span(0.5)) == reference.substr(0, span(0.5)));
    // 6.02 dB of headroom halves every sample once the change has faded in.
    render({{"cmd", "dsp"}, {"settings", {{"headroomDb", -6.0206}}}});
    const std::size_t at_dsp = run.bytes.size() - run.audible_offset;
    run = device_played(at_dsp + span(2.5));
    const auto played = heard(run, at_dsp + span(2.5));
    // The level of each tenth of a second against the track's own, from the command on.
    auto ratio_at = [&](std::size_t at) {
        return rms(std::string_view(played).substr(at, span(0.1))) / rms(std::string_view(reference).substr(at, span(0.1)));
    };
    // The change takes hold (within the device's latency and its fade; the bound only guards a
    // loaded machine) and stays: every later tenth is at half the level.
    std::size_t halved = at_dsp;
    while (halved < at_dsp + span(1.5) && std::abs(ratio_at(halved) - 0.5) > 0.01) halved += span(0.1);
    ASSERT_LT(halved, at_dsp + span(1.5)) << "the headroom never took hold; level " << ratio_at(halved);
    for (std::size_t at = halved; at + span(0.1) <= at_dsp + span(2.5); at += span(0.1))
        EXPECT_NEAR(ratio_at(at), 0.5, 0.01) << "at " << at / kFrame << " frames";

    const double stopped = render({{"cmd", "stop"}});
    auto status = status_after(stopped, [](const Json& s) { return s.value("state", "") == "stopped"; });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (Json{{"state", "stopped"}, {"token", 0}, {"type", "render_status"}}));
    EXPECT_TRUE(test::eventually([&] { return device(0).ended.has_value(); }, 10s, 20ms)) << "the device stayed open";
}

TEST_F(RunE2e, FailedPlaysAreReported) {
    const auto noise = renderer_->media() / "noise.flac";
    test::write_file(noise, std::string(20000, '\x5a'));
    const auto track = test::make_track(renderer_->media(), "track.flac", 0.5);
    serve("missing-on-core", track, {{"status", 500}});
    serve("not-audio", noise, {{"content_type", "audio/flac"}});
    struct Case {
        std::string track_id;
        std::string error;  // the report's text, or its beginning
    };
    const Case cases[] = {
        {"unknown", "음원을 받을 수 없어요 (404)"},
        {"missing-on-core", "음원을 받을 수 없어요 (500)"},
        {"spotify:track:4uLU6hMCjMI75M1A2tKUQC", "Spotify 곡은 Veltaro PC 앱에서만 재생돼요"},
        {"not-audio", "지원하지 않는 형식이에요"},
    };
    std::uint64_t token = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track_id);
        ++token;
        const double sent = render({{"cmd", "play"}, {"track_id", c.track_id}, {"token", token}});
        auto report = status_after(sent, [&](const Json& s) { return s.contains("error") && s["token"] == token; });
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["state"], "stopped");
        EXPECT_TRUE((*report)["error"].get<std::string>().starts_with(c.error)) << *report;
        EXPECT_TRUE(renderer_->logged("재생 오류: " + c.error));
    }
    EXPECT_TRUE(renderer_->devices().empty()) << "a failed play opened the device";
}

TEST_F(RunE2e, ADownloadThatBreaksOffEndsItsTrackAfterWhatArrivedWithItsError) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 2.0);
    const auto size = std::filesystem::file_size(track);
    const auto reference = test::decode(track);
    serve("cut", track, {{"content_type", "audio/flac"}, {"send", size / 2}});
    serve("reset", track, {{"content_type", "audio/flac"}, {"abort_after", size / 2}});
    std::uint64_t token = 80;
    for (const std::string id : {"cut", "reset"}) {
        SCOPED_TRACE(id);
        ++token;
        const double sent = render({{"cmd", "play"}, {"track_id", id}, {"token", token}});
        // Not heard to its end: reported as a failed play, never as finished.
        auto ended = status_after(sent, [&](const Json& s) { return s.value("token", 0ull) == token && s["state"] != "playing"; }, 30s);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["state"], "stopped") << *ended;
        EXPECT_TRUE((*ended)["error"].is_string()) << *ended;
        if (id == "cut") {
            EXPECT_EQ((*ended)["error"], "음원을 끝까지 받지 못했어요");
        }
        const auto run = device(token - 81);
        const auto played = without_silence(run.bytes);
        EXPECT_GT(played.size(), span(0.5));
        EXPECT_LT(played.size(), reference.size());
        EXPECT_TRUE(played == reference.substr(0, played.size())) << first_difference(played, reference);
    }
    // One warning for each broken download, with its cause; no other line calls it a failure.
    const auto log = renderer_->log_when([](const std::string& log) { return count(log, "WARN  음원을 끝까지 받지 못함 (") >= 2; });
    EXPECT_EQ(count(log, "WARN  음원을 끝까지 받지 못함 ("), 2u) << log;
    EXPECT_EQ(count(log, fmt::format("바이트 중 {}바이트에서 연결이 끝났어요", size / 2)), 1u) << log;
    EXPECT_EQ(count(log, "ERROR"), 0u) << log;
    EXPECT_EQ(count(log, "음원을 끝까지 받지 못했어요"), 0u) << log;
    for (const auto& entry : core_.received("render_status")) EXPECT_NE(entry["in"]["state"], "finished") << entry;
}

// A status that tells the track of `token` failed.
std::function<bool(const Json&)> failure_of(std::uint64_t token) {
    return [token](const Json& s) { return s.value("token", 0ull) == token && s.contains("error") && s["error"].is_string(); };
}

// A track cut by its download, with a next of the same format queued: the decoder goes on into the
// next without a gap, and the Core hears the cut track's failure all the same.
TEST_F(RunE2e, ATrackCutByItsDownloadIsReportedWhenTheNextFollowsIt) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 3.0);
    const auto next = test::make_track(renderer_->media(), "next.flac", 0.5);
    // Cut at two seconds of audio: time enough, on a loaded machine too, for the next to be
    // fetched and queued before what arrived has played.
    serve("reset", track, {{"content_type", "audio/flac"}, {"abort_after", std::filesystem::file_size(track) * 2 / 3}});
    serve("next", next, {{"content_type", "audio/flac"}});
    const double sent = render({{"cmd", "play"}, {"track_id", "reset"}, {"token", 91}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 91)));
    render({{"cmd", "next"}, {"track_id", "next"}, {"token", 92}});

    auto failed = status_after(sent, failure_of(91), 30s);
    ASSERT_TRUE(failed) << "the Core never heard of the cut track";
    EXPECT_EQ((*failed)["state"], "stopped") << *failed;
    EXPECT_EQ((*failed)["error"], "Connection reset by peer") << *failed;
    ASSERT_TRUE(status_after(sent, state_is("finished", 92), 30s)) << "the next did not play on";
    EXPECT_EQ(renderer_->devices(false).size(), 1u) << "the next was not joined";
    const auto log = renderer_->log_when([](const std::string& log) { return count(log, "WARN  음원을 끝까지 받지 못함 (") >= 1; });
    EXPECT_EQ(count(log, "WARN  음원을 끝까지 받지 못함 ("), 1u) << log;
    EXPECT_EQ(count(log, "ERROR"), 0u) << log;
}

// A track its decoder gives up on mid-way, with a next queued: the next joins on the same opening,
// and the Core hears the failed track stopped with the decoder's error, once.
TEST_F(RunE2e, ATrackItsDecoderGivesUpOnIsReportedWhenTheNextFollowsIt) {
    // Two seconds of audio before the failure: time enough for the next to be queued.
    const auto track = renderer_->media() / "chain.ogg";
    test::write_failing_chain(track, 2.0);
    const auto next = renderer_->media() / "next.ogg";
    test::write_vorbis(next, 0.5);
    serve("chain", track, {{"content_type", "audio/ogg"}});
    serve("next", next, {{"content_type", "audio/ogg"}});
    const double sent = render({{"cmd", "play"}, {"track_id", "chain"}, {"token", 93}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 93)));
    render({{"cmd", "next"}, {"track_id", "next"}, {"token", 94}});

    auto failed = status_after(sent, failure_of(93), 30s);
    ASSERT_TRUE(failed) << "the Core never heard of the failed track";
    EXPECT_EQ((*failed)["state"], "stopped") << *failed;
    EXPECT_EQ((*failed)["error"], "디코딩 오류: 재생 중에 오디오 형식이 바뀌었는데 바꿀 방법이 없어 곡을 끝냈어요: "
                                  "44.1 kHz / 손실 압축 / 2 ch → 44.1 kHz / 손실 압축 / 10 ch")
        << *failed;
    ASSERT_TRUE(status_after(sent, state_is("finished", 94), 30s)) << "the next did not play on";
    EXPECT_EQ(renderer_->devices(false).size(), 1u) << "the next was not joined";
    std::size_t told = 0;
    for (const auto& entry : core_.received("render_status")) told += failure_of(93)(entry["in"]);
    EXPECT_EQ(told, 1u) << "the failure was told more than once";
}

TEST_F(RunE2e, PlaysOnAcrossAReconnect) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 3.0);
    const auto after = test::make_track(renderer_->media(), "after.flac", 0.5);
    serve("t1", track, {{"content_type", "audio/flac"}});
    serve("t2", after, {{"content_type", "audio/flac"}});
    const auto reference = test::decode(track);

    render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 91}});
    device_played(span(0.3));
    const double dropped = monotonic_now();
    core_.drop_session();
    ASSERT_TRUE(core_.wait_ready(2)) << "the device did not come back";
    // The new session attaches again and hears the state at once.
    EXPECT_TRUE(test::eventually(
        [&] {
            for (const auto& call : core_.received("call")) {
                if (call["session"] == 2 && call["in"]["method"] == "renderer_attach") return true;
            }
            return false;
        },
        10s, 20ms));
    // (The first session may still have sent one in the moment before it dropped.)
    EXPECT_TRUE(test::eventually(
        [&] {
            for (const auto& entry : core_.received("render_status")) {
                if (entry["t"].get<double>() > dropped && entry["session"] == 2 && entry["in"].value("token", 0) == 91)
                    return true;
            }
            return false;
        },
        20s, 20ms))
        << "no status of the playing track on the new session";

    // Playback went on undisturbed (the same opening of the device, every sample once), and the
    // new session is obeyed.
    auto run = device_played(reference.size());
    const auto played = without_silence(run.bytes).substr(0, reference.size());
    EXPECT_TRUE(played == reference) << first_difference(played, reference);
    EXPECT_EQ(renderer_->devices(false).size(), 1u);
    const double sent = render({{"cmd", "play"}, {"track_id", "t2"}, {"token", 92}});
    EXPECT_TRUE(status_after(sent, state_is("playing", 92)));
}

TEST_F(RunE2e, ARefusedSignatureStopsTheDeviceUntilItIsPairedAgain) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 3.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 95}});
    device_played(span(0.2));

    core_.forget_device();
    core_.drop_session();
    auto refused = [&] {
        for (const auto& entry : core_.session_log()) {
            if (entry["session"] == 2 && entry.value("event", "") == "auth") return !entry.value("ok", true);
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(refused, 20s, 20ms)) << "the second session's auth was not refused";
    // Playback stops, and the device does not come back on its own.
    EXPECT_TRUE(test::eventually([&] { return device(0).ended.has_value(); }, 10s, 20ms));
    std::this_thread::sleep_for(3s);
    for (const auto& entry : core_.session_log()) EXPECT_LT(entry["session"].get<int>(), 3) << entry;
    EXPECT_TRUE(renderer_->logged("이 기기를 모르는 Core예요 다시 등록해 주세요"));
}

// Each framing of the download: the track is heard while it is still arriving (at 1.5 times its
// bit rate), and bit for bit.
class FramingE2e : public RunE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(FramingE2e, StartsWhileTheDownloadRuns) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 3.0);
    const double rate = 1.5 * static_cast<double>(std::filesystem::file_size(track)) / 3.0;
    serve("t1", track, {{"content_type", "audio/flac"}, {"framing", GetParam()}, {"rate", rate}});
    const auto reference = test::decode(track);

    render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 101}});
    auto run = device_played(span(0.1));
    const auto downloaded = download_end("t1", 20s);
    ASSERT_TRUE(downloaded);
    const double ended = (*downloaded)["t"].get<double>();
    ASSERT_TRUE(run.audible);
    EXPECT_LT(*run.audible, ended) << "heard only " << (*run.audible - ended) << " s after the download ended";
    run = device_played(reference.size());
    const auto played = without_silence(run.bytes).substr(0, reference.size());
    EXPECT_TRUE(played == reference) << first_difference(played, reference);
}

INSTANTIATE_TEST_SUITE_P(Framings, FramingE2e, ::testing::Values("length", "chunked", "close"));

TEST_F(RunE2e, AStalledDownloadDoesNotHoldUpANewerPlay) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 1.0);
    serve("stuck", track, {{"content_type", "audio/flac"}, {"stall_after", 30}});
    serve("t2", track, {{"content_type", "audio/flac"}});

    render({{"cmd", "play"}, {"track_id", "stuck"}, {"token", 111}});
    // All the stalled download will give is in its cache file: the fetch has handed the file on,
    // and the track's open waits for more.
    ASSERT_TRUE(test::eventually(
        [&] {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(renderer_->data() / "cache", error)) {
                if (entry.path().filename().string().starts_with("stuck-") && entry.file_size(error) == 30) return true;
            }
            return false;
        },
        20s, 5ms))
        << "the stalled download never reached its cache file";
    const double newer = render({{"cmd", "play"}, {"track_id", "t2"}, {"token", 112}});
    // The bound only guards against hanging: above the stalled download's own 30 s limit, so that
    // the order below is the measure.
    auto playing = core_.wait_status(newer, state_is("playing", 112), 45s);
    ASSERT_TRUE(playing) << "the newer play never started";
    // The overtaken download is not waited out either: the program leaves it as soon as it sees
    // that no player will reach its file, long before its stall limit.
    const auto ended = download_end("stuck", 10s);
    ASSERT_TRUE(ended) << "the stalled download was waited out";
    EXPECT_EQ((*ended)["how"], "client-left") << *ended;
    // The overtaken play ends without a report.
    ASSERT_TRUE(status_after(newer, state_is("finished", 112)));
    for (const auto& entry : core_.received("render_status")) EXPECT_NE(entry["in"]["token"], 111) << entry;
}

TEST_F(RunE2e, ARadioDownloadEndsWhenTheListenerMovesOn) {
    const auto track = test::make_track(renderer_->media(), "station.flac", 2.0);
    const auto station = renderer_->media() / "station.mp3";
    auto encoded = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", track.string(), "-c:a",
                                      "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0",
                                      station.string()});
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    // A live stream: no end, at its own pace.
    serve("webradio:42", station, {{"content_type", "audio/mpeg"}, {"framing", "close"}, {"loop", true}, {"rate", 16000}});
    const auto next = test::make_track(renderer_->media(), "next.flac", 1.0);
    serve("t2", next, {{"content_type", "audio/flac"}});

    const double tuned = render({{"cmd", "play"}, {"track_id", "webradio:42"}, {"token", 121}});
    ASSERT_TRUE(status_after(tuned, state_is("playing", 121))) << "the radio never played";
    const double moved_on = render({{"cmd", "play"}, {"track_id", "t2"}, {"token", 122}});
    // A live stream has no end of its own: any end is the program's doing. The bound only guards
    // against hanging.
    const auto ended = download_end("webradio:42", 30s);
    ASSERT_TRUE(ended) << "the radio download went on after the listener moved on";
    EXPECT_GT((*ended)["t"].get<double>(), moved_on);
}

TEST_F(RunE2e, ARadioThePlayerRefusesStopsDownloading) {
    // A station that sends a picture where its sound should be: FFmpeg knows it from its first
    // bytes, and the player refuses it at once.
    const auto picture = renderer_->media() / "station.png";
    auto made = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=64x64", "-frames:v", "1", picture.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    serve("webradio:43", picture, {{"content_type", "audio/mpeg"}, {"framing", "close"}, {"loop", true}, {"rate", 16000}});

    const double tuned = render({{"cmd", "play"}, {"track_id", "webradio:43"}, {"token", 131}});
    const auto refused = core_.wait_status(tuned, [](const Json& s) { return s.contains("error"); }, 20s);
    ASSERT_TRUE(refused) << "the picture was not refused";
    EXPECT_NE((*refused)["in"]["error"].get<std::string>().find("지원하지 않는 형식이에요"), std::string::npos)
        << (*refused)["in"];
    // No further command comes: the refused play alone must end the download. The bound only
    // guards against hanging.
    const auto ended = download_end("webradio:43", 10s);
    ASSERT_TRUE(ended) << "the refused radio went on downloading";
    EXPECT_EQ((*ended)["how"], "client-left");
    RecordProperty("download_ended_after_refusal_ms",
                   static_cast<int>(((*ended)["t"].get<double>() - (*refused)["t"].get<double>()) * 1000));
}

}  // namespace
