// The player bridge against the silent output: real WAV files through the engine's own openers.

#include "engine/media.h"
#include "output/config/data_files.h"
#include "output/player/player_handle.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wav_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using veltaro_output::player::NextTrack;
using veltaro_output::player::PlayerHandle;
using veltaro_output::player::PlayRequest;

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
    bool logged = false;
    for (const auto& line : log.lines())
        logged |= line.target == "veltaro_output::player" && line.message.starts_with("재생: first.wav → ");
    EXPECT_TRUE(logged);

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
    player_status(handle);
    std::size_t said = 0;
    for (const auto& line : log.lines()) said += line.message == "음원을 끝까지 받지 못해 곡을 끝냈어요: 음원을 끝까지 받지 못했어요";
    EXPECT_EQ(said, 1u);

    // A track whose download completed ends as finished.
    engine::StreamRegistry::global().remove(path);
    ASSERT_TRUE(start_playback(handle, PlayRequest{track("short.wav", 0.3), {}, 0ns, false}));
    EXPECT_TRUE(eventually([&] { return state() == "finished"; }));
}

TEST_F(BridgeTest, ATrackItsDecoderGivesUpOnEndsStoppedWithTheFailure) {
    // A chained Ogg file whose second link has ten channels, which nothing mixes to stereo.
    const auto stereo = dir / "stereo.wav";
    const auto ten = dir / "ten.wav";
    const auto path = dir / "chain.ogg";
    const std::string make = "sox -V1 -R -r 44100 -n -b 16 -c 2 '" + stereo.string() + "' synth 0.3 sine 500 gain -6 && " +
                             "sox -V1 -R -r 44100 -n -b 16 -c 10 '" + ten.string() + "' synth 0.3 sine 500 gain -6 && " +
                             "ffmpeg -v error -y -i '" + stereo.string() + "' -c:a libvorbis '" + (dir / "a.ogg").string() + "' && " +
                             "ffmpeg -v error -y -i '" + ten.string() + "' -c:a libvorbis '" + (dir / "b.ogg").string() + "' && " +
                             "cat '" + (dir / "a.ogg").string() + "' '" + (dir / "b.ogg").string() + "' > '" + path.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);

    PlayRequest request{path, {}, 0ns, false};
    request.settings.token = 7;
    ASSERT_TRUE(start_playback(handle, request));
    ASSERT_TRUE(eventually([&] { return state() != "playing"; }));
    auto status = player_status(handle);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "stopped");
    EXPECT_EQ(status->error, "디코딩 오류: 재생 중에 오디오 형식이 바뀌었는데 바꿀 방법이 없어 곡을 끝냈어요: "
                             "44.1 kHz / 손실 압축 / 2 ch → 44.1 kHz / 손실 압축 / 10 ch");
    EXPECT_EQ(status->token, 7u);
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
