// The player bridge against the silent output: real WAV files through the engine's own openers.

#include "engine/media.h"
#include "output/config/data_files.h"
#include "output/player/player_handle.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/common/vorbis_file.h"
#include "tests/common/wav_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>

namespace veltaro_output::player {
// Readable in a failed expectation.
void PrintTo(const FailedTrack& failed, std::ostream* out) { *out << "{" << failed.token << ", " << failed.error << "}"; }
}  // namespace veltaro_output::player

namespace {

using namespace std::chrono_literals;
using veltaro_output::player::FailedTrack;
using veltaro_output::player::NextTrack;
using veltaro_output::player::PlayerHandle;
using veltaro_output::player::PlayRequest;
using veltaro_output::player::PlaySettings;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        veltaro_output::config::Settings settings;
        settings.device = "null";
        ASSERT_TRUE(veltaro_output::config::save_settings(dir.path(), settings));
        handle = veltaro_output::player::player_handle_new(dir.path());
    }
    void TearDown() override { stop_playback(handle); }

    std::filesystem::path track(const std::string& name, double seconds) {
        auto path = dir / name;
        test::write_wav(path, seconds);
        return path;
    }
    std::filesystem::path vorbis(const std::string& name, double seconds) {
        const auto path = dir / name;
        test::write_vorbis(path, seconds);
        return path;
    }
    std::filesystem::path failing_chain(const std::string& name, double seconds) {
        const auto path = dir / name;
        test::write_failing_chain(path, seconds);
        return path;
    }
    // Plays `first` as token 1 with `next` queued at once.
    void play_with_next(const std::filesystem::path& first, const NextTrack& next) {
        PlayRequest request{first, {}, 0ns, false};
        request.settings.token = 1;
        ASSERT_TRUE(start_playback(handle, request));
        set_next_track(handle, next);
    }
    std::string state() {
        auto status = player_status(handle);
        return status ? status->state : "none";
    }
    std::uint64_t token() {
        auto status = player_status(handle);
        return status ? status->token : 0;
    }

    test::TempDir dir;
    PlayerHandle handle;
};

TEST_F(BridgeTest, ControlsTheCurrentPlayer) {
    test::LogCapture log;
    PlayRequest request{track("first.wav", 3.0), {}, 0ns, false};
    request.settings.token = 7;
    EXPECT_FALSE(holds_player(handle));
    ASSERT_TRUE(start_playback(handle, request));
    EXPECT_TRUE(holds_player(handle));
    // "Now playing" is told once the track is heard, once.
    const auto now_playing = [&] {
        int lines = 0;
        for (const auto& line : log.lines())
            lines += line.target == "veltaro_output::player" && line.message.starts_with("재생: first.wav → ");
        return lines;
    };
    EXPECT_TRUE(eventually([&] { return player_status(handle)->position > 0ns; }));
    EXPECT_EQ(now_playing(), 1);
    player_status(handle);
    EXPECT_EQ(now_playing(), 1);

    auto status = player_status(handle);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "playing");
    EXPECT_EQ(status->token, 7u);
    ASSERT_TRUE(status->duration);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*status->duration), 3000ms);
    EXPECT_FALSE(status->error);

    pause_playback(handle);
    EXPECT_EQ(state(), "paused");
    resume_playback(handle);
    EXPECT_EQ(state(), "playing");

    seek_playback(handle, 2s);
    EXPECT_TRUE(eventually([&] {
        auto s = player_status(handle);
        return s && s->position >= 2s;
    }));

    stop_playback(handle);
    EXPECT_EQ(state(), "none");
    EXPECT_FALSE(holds_player(handle));
    // Every call on an empty slot is a no-op.
    seek_playback(handle, 1s);
    pause_playback(handle);
    resume_playback(handle);
    set_next_track(handle, NextTrack{dir / "first.wav", {}});
    stop_playback(handle);
    EXPECT_EQ(state(), "none");
}

TEST_F(BridgeTest, OpensPausedAtTheStartPosition) {
    PlayRequest request{track("paused.wav", 3.0), {}, 1500ms, true};
    ASSERT_TRUE(start_playback(handle, request));
    auto status = player_status(handle);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "paused");
    auto position = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(player_status(handle)->position);
    };
    // The seek reaches the decoder thread on its own time; paused, the position then stays.
    EXPECT_TRUE(eventually([&] { return position() == 1500ms; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(position(), 1500ms);
}

TEST_F(BridgeTest, NextTrackFollowsWithItsCrossFadeAndFinishes) {
    PlayRequest request{track("one.wav", 1.0), {}, 0ns, false};
    request.settings.token = 1;
    ASSERT_TRUE(start_playback(handle, request));
    NextTrack next{track("two.wav", 1.0), {}};
    next.settings.token = 2;
    next.settings.crossfade_ms = 300;
    set_next_track(handle, next);

    EXPECT_TRUE(eventually([&] { return token() == 2; }));
    EXPECT_TRUE(eventually([&] { return state() == "finished"; }));
    EXPECT_EQ(token(), 2u);
}

TEST_F(BridgeTest, ClearingTheNextTrackEndsWithTheCurrentOne) {
    PlayRequest request{track("one.wav", 0.8), {}, 0ns, false};
    request.settings.token = 1;
    ASSERT_TRUE(start_playback(handle, request));
    set_next_track(handle, NextTrack{track("two.wav", 1.0), {}});
    set_next_track(handle, std::nullopt);

    EXPECT_TRUE(eventually([&] { return state() == "finished"; }));
    EXPECT_EQ(token(), 1u);
}

// A next track that its caller no longer wants, asked under the slot's lock, is not queued; the
// end of the player is seen without waiting for the slot.
TEST_F(BridgeTest, ANextNoLongerWantedIsNotQueuedAndTheEndIsSeen) {
    EXPECT_EQ(player_finished(handle), false);
    PlayRequest request{track("one.wav", 0.5), {}, 0ns, false};
    request.settings.token = 1;
    ASSERT_TRUE(start_playback(handle, request));
    EXPECT_EQ(player_finished(handle), false);
    NextTrack next{track("two.wav", 1.0), {}};
    next.settings.token = 2;
    set_next_track(handle, next, [](const auto&) { return false; });

    EXPECT_TRUE(eventually([&] { return state() == "finished"; }));
    EXPECT_EQ(token(), 1u);
    EXPECT_EQ(player_finished(handle), true);
}

TEST_F(BridgeTest, AFailedStartLeavesTheSlotEmpty) {
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("good.wav", 3.0), {}, 0ns, false}));
    auto bad = dir / "bad.wav";
    test::write_file(bad, "no audio in here at all");
    auto started = start_playback(handle, PlayRequest{bad, {}, 0ns, false});
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().text.empty());
    EXPECT_EQ(state(), "none");
    EXPECT_FALSE(holds_player(handle));
}

TEST_F(BridgeTest, SoundSettingsReachTheSharedCopyWithoutAPlayer) {
    const auto before = handle.dsp_shared->generation();
    apply_dsp_settings(handle, support::Json{{"eqEnabled", true}, {"preampDb", -3}});
    EXPECT_EQ(handle.dsp_shared->generation(), before + 1);
    EXPECT_TRUE(handle.dsp_shared->snapshot().eq_enabled);
    EXPECT_FLOAT_EQ(handle.dsp_shared->snapshot().preamp_db, -3.0f);
    // The same settings again change nothing.
    apply_dsp_settings(handle, support::Json{{"eqEnabled", true}, {"preampDb", -3}});
    EXPECT_EQ(handle.dsp_shared->generation(), before + 1);
}

TEST_F(BridgeTest, TheSignalPathShowsTheNormalizationAppliedToTheOpenedTrack) {
    apply_dsp_settings(handle, support::Json{{"normalize", "track"}});
    test::LogCapture log;
    // What the Core's -1e308 becomes in single precision.
    PlayRequest loud{track("loud.wav", 2.0), {}, 0ns, false};
    loud.settings.gain_db = -std::numeric_limits<float>::infinity();
    ASSERT_TRUE(start_playback(handle, loud));
    ASSERT_TRUE(eventually([&] { return player_status(handle)->position > 100ms; }));  // applied by now
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("plain.wav", 1.0), {}, 0ns, false}));
    ASSERT_TRUE(eventually([&] { return player_status(handle)->position > 0ns; }));

    std::vector<std::string> paths;
    for (const auto& line : log.messages())
        if (line.starts_with("원본을 바꾸는 처리: ")) paths.push_back(line);
    EXPECT_EQ(paths, (std::vector<std::string>{"원본을 바꾸는 처리: 음량 정규화 -40.0 dB",
                                                "원본을 바꾸는 처리: 음량 정규화 +0.0 dB"}));
}

TEST_F(BridgeTest, AnOpenWaitingForADownloadHoldsNoPollAndGivesUpWhenSuperseded) {
    // The first 100 bytes of a WAV file, and a download that sends nothing more.
    auto whole = test::read_file(track("whole.wav", 3.0));
    auto path = dir / "downloading.wav";
    test::write_file(path, whole.substr(0, 100));
    auto download = engine::StreamState::create(whole.size());
    download->raise_written(100);
    engine::StreamRegistry::global().insert(path, download);

    std::atomic<bool> superseded{false};
    std::optional<support::Status> started;
    std::thread start([&] {
        started = start_playback(handle, PlayRequest{path, {}, 0ns, false}, [&] { return superseded.load(); });
    });
    EXPECT_TRUE(eventually([&] { return start_in_progress(handle); }));
    std::this_thread::sleep_for(100ms);  // into the open, as far as it gets
    EXPECT_EQ(state(), "none");           // answered while the open waits
    superseded = true;
    start.join();
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error().text, "새 명령이 와서 곡을 열다 말았어요");
    EXPECT_FALSE(start_in_progress(handle));
    EXPECT_EQ(state(), "none");
    engine::StreamRegistry::global().remove(path);
}

TEST_F(BridgeTest, ATrackCutByItsDownloadEndsStoppedWithTheDownloadsError) {
    // Half a track arrived, then the download failed.
    auto whole = test::read_file(track("whole.wav", 1.0));
    auto path = dir / "cut.wav";
    test::write_file(path, whole.substr(0, whole.size() / 2));
    auto download = engine::StreamState::create(whole.size());
    download->raise_written(whole.size() / 2);
    download->fail("음원을 끝까지 받지 못했어요");
    engine::StreamRegistry::global().insert(path, download);
    test::LogCapture log;

    PlayRequest request{path, {}, 0ns, false};
    request.settings.token = 5;
    ASSERT_TRUE(start_playback(handle, request));
    ASSERT_TRUE(eventually([&] { return state() != "playing"; }));
    auto status = player_status(handle);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "stopped");
    EXPECT_EQ(status->error, "음원을 끝까지 받지 못했어요");
    EXPECT_EQ(status->token, 5u);
    // The download has logged its failure: the bridge adds no line of its own.
    // Nor does the decoder take it for a decoding failure.
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.level, support::LogLevel::Error) << line.target << ": " << line.message;
        if (line.target == "veltaro_output::player") {
            EXPECT_GT(line.level, support::LogLevel::Warn) << line.message;
        }
    }

    // With a next track of the same format queued, the next follows at once: the status that
    // shows it tells the cut track's failure, once.
    ASSERT_TRUE(start_playback(handle, request));
    set_next_track(handle, NextTrack{track("next.wav", 0.3), PlaySettings{6, std::nullopt, 0}});
    std::vector<FailedTrack> told;
    ASSERT_TRUE(eventually([&] {
        auto now = player_status(handle);
        if (now && now->failed_before) told.push_back(*now->failed_before);
        return now && now->token == 6;
    }));
    player_status(handle);
    EXPECT_EQ(told, (std::vector<FailedTrack>{{5, "음원을 끝까지 받지 못했어요"}}));

    // A track whose download completed ends as finished.
    engine::StreamRegistry::global().remove(path);
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("short.wav", 0.3), {}, 0ns, false}));
    EXPECT_TRUE(eventually([&] { return state() == "finished"; }));
}

constexpr const char* kChainFailure = "디코딩 오류: 재생 중에 오디오 형식이 바뀌었는데 바꿀 방법이 없어 곡을 끝냈어요: "
                                     "44.1 kHz / 손실 압축 / 2 ch → 44.1 kHz / 손실 압축 / 10 ch";

TEST_F(BridgeTest, ATrackItsDecoderGivesUpOnEndsStoppedWithTheFailure) {
    PlayRequest request{failing_chain("chain.ogg", 0.3), {}, 0ns, false};
    request.settings.token = 7;
    ASSERT_TRUE(start_playback(handle, request));
    ASSERT_TRUE(eventually([&] { return state() != "playing"; }));
    auto status = player_status(handle);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "stopped");
    EXPECT_EQ(status->error, kChainFailure);
    EXPECT_EQ(status->token, 7u);
    EXPECT_FALSE(status->failed_before);
}

// Each track its decoder gave up on is told once, in the first status that shows the track after
// it, however many fail in a row, joined gaplessly or cross-faded; then the next plays to its end.
TEST_F(BridgeTest, TracksTheirDecodersGaveUpOnAreToldOnceWhenANextFollows) {
    // Longer than the sample ring, so that the fade into the second is prepared in time.
    const auto first = failing_chain("first.ogg", 2.5);
    const auto second = failing_chain("second.ogg", 1.0);
    const auto third = vorbis("third.ogg", 0.5);
    for (const std::uint32_t crossfade_ms : {0u, 300u}) {
        SCOPED_TRACE(crossfade_ms);
        test::LogCapture log;
        play_with_next(first, NextTrack{second, PlaySettings{2, std::nullopt, crossfade_ms}});
        std::vector<FailedTrack> told;
        std::vector<std::string> states_of_failed;  // what the statuses said of tokens 1 and 2
        const auto poll = [&] {
            auto now = player_status(handle);
            if (!now) return std::optional<veltaro_output::player::PlayerStatus>{};
            if (now->failed_before) told.push_back(*now->failed_before);
            if (now->token != 3) states_of_failed.push_back(now->state);
            return now;
        };
        ASSERT_TRUE(eventually([&] {
            auto now = poll();
            return now && now->token == 2;
        }));
        // The third follows the second, as a Core queues it once it hears the second play.
        set_next_track(handle, NextTrack{third, PlaySettings{3, std::nullopt, crossfade_ms}});
        ASSERT_TRUE(eventually([&] {
            auto now = poll();
            return now && now->token == 3 && now->state == "finished";
        }));
        poll();
        EXPECT_EQ(told, (std::vector<FailedTrack>{{1, kChainFailure}, {2, kChainFailure}}));
        // Told as failed, never as stopped or finished in their own statuses.
        for (const auto& said : states_of_failed) EXPECT_EQ(said, "playing");
        std::size_t faded = 0;
        for (const auto& message : log.messages())
            faded += message.starts_with("크로스페이드로 이어 붙임") && message.find("second.ogg (") != std::string::npos;
        EXPECT_EQ(faded, crossfade_ms != 0 ? 1u : 0u);
        const auto last = player_status(handle);
        ASSERT_TRUE(last && last->duration);
        EXPECT_EQ(last->position, *last->duration);
    }
}

// A reader that looks only once everything has played still hears the failed track that a next
// followed, once; the next, failed too and last, is told as stopped and not again.
TEST_F(BridgeTest, AFailedTrackAndAFailedLastTrackAreToldOnceToAReaderThatLooksLate) {
    play_with_next(failing_chain("first.ogg", 1.0), NextTrack{failing_chain("second.ogg", 0.3), PlaySettings{2, std::nullopt, 0}});
    // Looks at the end without reading the bridge's status.
    ASSERT_TRUE(eventually([&] { return player_finished(handle) == true; }));

    auto status = player_status(handle);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->failed_before, (FailedTrack{1, kChainFailure}));
    EXPECT_EQ(status->state, "stopped");
    EXPECT_EQ(status->token, 2u);
    EXPECT_EQ(status->error, kChainFailure);
    status = player_status(handle);
    EXPECT_FALSE(status->failed_before);
    EXPECT_EQ(status->state, "stopped");
    EXPECT_EQ(status->token, 2u);
}

TEST_F(BridgeTest, ANextIsAskedWithTheFileHeardAfterAGaplessChange) {
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("one.wav", 0.3), {}, 0ns, false}));
    const auto two = track("two.wav", 2.0);
    NextTrack next{two, {}};
    next.settings.token = 2;
    std::filesystem::path heard;
    const auto ask = [&](const std::filesystem::path& file) {
        heard = file;
        return true;
    };
    set_next_track(handle, next, ask);
    EXPECT_EQ(heard, dir / "one.wav");
    ASSERT_TRUE(eventually([&] { return token() == 2; }));
    set_next_track(handle, std::nullopt, ask);
    EXPECT_EQ(heard, two);
}

TEST_F(BridgeTest, ASupersededStartStoresNoPlayer) {
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("old.wav", 3.0), {}, 0ns, false}));
    // Overtaken while it opened (or between its open and the slot): the old player is gone and no
    // new one plays.
    auto started = start_playback(handle, PlayRequest{track("new.wav", 3.0), {}, 0ns, false}, [] { return true; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "새 명령이 와서 곡을 열다 말았어요");
    EXPECT_EQ(state(), "none");
    EXPECT_FALSE(holds_player(handle));
}

}  // namespace

namespace {

TEST_F(BridgeTest, ATrackNeverHeardIsNeverLoggedAsPlaying) {
    test::LogCapture log;
    const auto now_playing = [&](const char* name) {
        int lines = 0;
        for (const auto& message : log.messages()) lines += message.starts_with(std::string("재생: ") + name + " → ");
        return lines;
    };
    // Opened paused and stopped before a resume.
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("unheard.wav", 1.0), {}, 0ns, true}));
    ASSERT_TRUE(eventually([&] { return player_status(handle)->state == "paused"; }));
    player_status(handle);
    stop_playback(handle);
    EXPECT_EQ(now_playing("unheard.wav"), 0);
    // Opened paused and resumed: told once it is heard.
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("heard.wav", 1.0), {}, 200ms, true}));
    player_status(handle);
    resume_playback(handle);
    ASSERT_TRUE(eventually([&] { return player_status(handle)->position > 200ms; }));
    EXPECT_EQ(now_playing("heard.wav"), 1);
}

}  // namespace
