// The decoder thread and the player's control, on synthetic ramp tracks and the pull output.

#include "fixture.h"

#include "engine/player/decoder_thread.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace std::chrono_literals;
using engine::player::PlaybackState;
using test::eventually;
using test::ramp;
using test::request;

std::size_t count_of(const test::LogCapture& log, std::string_view message) {
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

TEST(Playback, PlaysToTheEndThenReportsFinished) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 30000}), 7));
    f.output->pull_to_end();
    EXPECT_EQ(f.output->taken(), ramp(1, 0, 30000));
    ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
    const auto status = player.status();
    EXPECT_EQ(status.token, 7u);
    EXPECT_EQ(status.position, status.duration);
    EXPECT_EQ(count_of(log, "디코딩 끝"), 1u);
}

TEST(Playback, GaplessPairIsTheExactConcatenationAndTheTokenFollowsTheJunction) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 30000}), 1));
    player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .frames = 20000}), 2));
    ASSERT_TRUE(eventually([&] { return log.contains("갭리스로 이어 붙임: b.flac (44.1 kHz / 16 bit / 2 ch)"); }));
    f.output->pull_until(29000);
    EXPECT_EQ(player.status().token, 1u);
    f.output->pull_until(2000);
    EXPECT_EQ(player.status().token, 2u);
    EXPECT_EQ(player.status().position, std::chrono::nanoseconds(std::llround(1000 / 44100.0 * 1e9)));
    f.output->pull_to_end();
    auto expected = ramp(1, 0, 30000);
    const auto second = ramp(2, 0, 20000);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(f.output->taken(), expected);
}

// A track queued after the input ended but before the output drained is joined, plays and is
// reported as playing, even when the output's `drained` from its last look at the old end lands
// after the join.
TEST(Playback, TrackJoinedAtTheVeryEndPlaysAndIsNeverReportedFinished) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 30000}), 1));
    ASSERT_TRUE(eventually([&] { return log.contains("디코딩 끝"); }));
    f.output->pull_until(30000);
    player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .frames = 30000}), 2));
    ASSERT_TRUE(eventually([&] { return log.contains("갭리스로 이어 붙임: b.flac (44.1 kHz / 16 bit / 2 ch)"); }));
    f.output->shared()->drained.store(true);  // the output's late word on the old end
    EXPECT_EQ(player.status().state, PlaybackState::Playing);
    f.output->pull_until(10000);
    EXPECT_EQ(player.status().state, PlaybackState::Playing);
    EXPECT_EQ(player.status().token, 2u);
    f.output->pull_to_end();
    ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
    auto expected = ramp(1, 0, 30000);
    const auto second = ramp(2, 0, 30000);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(f.output->taken(), expected);
}

TEST(Playback, TrackQueuedAfterTheOutputDrainedStaysQueued) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 30000}), 1));
    f.output->pull_to_end();
    ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
    player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .frames = 30000}), 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.output->pull(4096), 0u);
    EXPECT_EQ(player.status().state, PlaybackState::Finished);
    EXPECT_FALSE(log.contains("갭리스로 이어 붙임: b.flac (44.1 kHz / 16 bit / 2 ch)"));
}

// The tracks have normalisation gains of their own: the next track's takes over in the middle
// of the fade, where the two are equally loud, not at its start.
TEST(Playback, CrossfadeHoldsBackItsLengthAndFadesWithEqualPower) {
    test::LogCapture log;
    test::PlayerFixture f;
    engine::DspSettings normalised;
    normalised.normalize = true;
    f.dsp->set_settings(normalised);
    constexpr std::uint64_t a_frames = 264600;  // 6 s
    constexpr std::uint64_t b_frames = 200000;
    constexpr std::uint64_t n = 132300;  // 3 s at 44.1 kHz
    constexpr float a_db = -6, b_db = 4.5f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = a_frames}), 1, a_db));
    player.queue_next(
        request(f.tracks.add("b.flac", {.track = 2, .frames = b_frames}), 2, b_db).with_crossfade(3s));
    const std::string line = "크로스페이드: 곡이 바뀔 때 앞뒤 곡을 3초 겹침";
    ASSERT_TRUE(eventually([&] {
        const auto path = player.signal_path();
        return std::find(path.begin(), path.end(), line) != path.end();
    }));
    f.output->pull_until(a_frames - n - 10);
    EXPECT_EQ(player.status().token, 1u);
    f.output->pull_until(20);
    EXPECT_EQ(player.status().token, 2u);
    f.output->pull_to_end();
    EXPECT_TRUE(log.contains("크로스페이드로 이어 붙임 (3.0초): b.flac (44.1 kHz / 16 bit / 2 ch)"));

    const auto taken = f.output->taken();
    ASSERT_EQ(taken.size(), (a_frames - n + b_frames) * 2);
    const double a_gain = std::pow(10, a_db / 20.0), b_gain = std::pow(10, b_db / 20.0);
    // The first frame played in [from, to) that differs from `want` by more than rounding.
    const auto first_off = [&](std::uint64_t from, std::uint64_t to, auto want) -> std::optional<std::uint64_t> {
        for (std::uint64_t frame = from; frame < to; ++frame) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                if (std::abs(taken[frame * 2 + c] - want(frame, c)) > 1) return frame;
            }
        }
        return std::nullopt;
    };
    EXPECT_EQ(first_off(0, a_frames - n, [&](std::uint64_t i, std::uint32_t c) {
                  return a_gain * test::ramp_sample(1, i, c);
              }),
              std::nullopt);
    const auto faded = [&](std::uint64_t i, std::uint32_t c) {
        const double x = (i + 0.5) / n * (std::numbers::pi / 2);
        const double value = test::ramp_sample(1, a_frames - n + i, c) * std::cos(x) + test::ramp_sample(2, i, c) * std::sin(x);
        return std::trunc(value) * (i < n / 2 ? a_gain : b_gain);
    };
    EXPECT_EQ(first_off(a_frames - n, a_frames,
                        [&](std::uint64_t frame, std::uint32_t c) { return faded(frame - (a_frames - n), c); }),
              std::nullopt);
    EXPECT_EQ(first_off(a_frames, a_frames - n + b_frames,
                        [&](std::uint64_t frame, std::uint32_t c) {
                            return b_gain * test::ramp_sample(2, frame - (a_frames - n), c);
                        }),
              std::nullopt);
    const auto path = player.signal_path();
    EXPECT_EQ(std::find(path.begin(), path.end(), line), path.end()) << "the cross-fade is over";
}

TEST(Playback, CrossfadedTrackThatCannotOpenIsTriedTwiceAndStaysQueued) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 100000}), 1));
    player.queue_next(request(f.tracks.add("b.flac", {.fail_open = true}), 2).with_crossfade(1s));
    f.output->pull_to_end();
    EXPECT_EQ(count_of(log, "다음 곡을 열지 못함: 지원하지 않는 형식이에요: 오디오 트랙이 없어요"), 2u);
    EXPECT_EQ(f.output->taken(), ramp(1, 0, 100000));
}

TEST(Playback, DecodeFailureEndsTheTrackWhereItStopped) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 50000, .fail_at = 10000}), 1));
    f.output->pull_to_end();
    EXPECT_TRUE(log.contains("디코딩 중단: 디코딩 오류: 망가진 블록"));
    EXPECT_EQ(f.output->taken(), ramp(1, 0, 10000));
}

// A failed track that a joined next follows is listed once the next is heard, and stays listed
// until forgotten: across a seek in the next, which counts played frames from 0 again. A seek
// while the failed track is still heard plays it again, and its new failure is the one listed.
TEST(Playback, AFailedTrackANextFollowsIsListedOnceLeftBehindUntilForgotten) {
    enum class Seek { None, InTheNext, InTheFailed };
    for (const Seek seek : {Seek::None, Seek::InTheNext, Seek::InTheFailed}) {
        SCOPED_TRACE(static_cast<int>(seek));
        test::LogCapture log;
        test::PlayerFixture f;
        auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 50000, .fail_at = 10000}), 1));
        player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .frames = 20000}), 2));
        ASSERT_TRUE(eventually([&] { return log.contains("갭리스로 이어 붙임: b.flac (44.1 kHz / 16 bit / 2 ch)"); }));
        const auto listed = [&] {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> out;  // number, token
            for (const auto& failed : player.status().failed_before) {
                EXPECT_EQ(failed.error, "디코딩 오류: 망가진 블록");
                EXPECT_EQ(failed.path.filename(), "a.flac");
                out.emplace_back(failed.number, failed.token);
            }
            return out;
        };
        using Listed = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        f.output->pull_until(9999);
        EXPECT_EQ(player.status().token, 1u);
        EXPECT_EQ(listed(), Listed{});
        if (seek == Seek::InTheFailed) {
            player.seek(100ms);
            ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
            f.output->pull_until(10000 - 4410 - 1);
            EXPECT_EQ(player.status().token, 1u);
            EXPECT_EQ(listed(), Listed{});
        }
        f.output->pull_until(2);
        EXPECT_EQ(player.status().token, 2u);
        const std::uint64_t number = seek == Seek::InTheFailed ? 2 : 1;
        EXPECT_EQ(listed(), (Listed{{number, 1}}));
        if (seek == Seek::InTheNext) {
            player.seek(100ms);
            ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
            f.output->pull_until(100);
            EXPECT_EQ(player.status().token, 2u);
            EXPECT_EQ(listed(), (Listed{{number, 1}}));
        }
        f.output->pull_to_end();
        EXPECT_EQ(listed(), (Listed{{number, 1}}));
        player.forget_failed_before(number);
        EXPECT_EQ(listed(), Listed{});
    }
}

// A decoder that throws (out of memory) ends the track like a decoding failure; the process
// goes on and the player reaches its end.
TEST(Playback, DecoderExceptionEndsTheInputAndThePlayerFinishes) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 50000, .throw_at = 10000}), 1));
    f.output->pull_to_end();
    EXPECT_TRUE(log.contains("디코딩 중단: std::bad_alloc"));
    EXPECT_EQ(f.output->taken(), ramp(1, 0, 10000));
    ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
}

// The Core's newer `next` replaces the track the thread had already joined ahead, and a later
// one that arrives while that refill's flush is pending replaces it in turn.
TEST(Playback, NextAfterAJoinAheadRefillsAndTheNewestNextWins) {
    test::LogCapture log;
    test::PlayerFixture f;
    f.options.timings.decoder.flush_limit = 10s;  // the flush stays pending until the test pulls
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 30000}), 1));
    player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .frames = 20000}), 2));
    ASSERT_TRUE(eventually([&] { return log.contains("갭리스로 이어 붙임: b.flac (44.1 kHz / 16 bit / 2 ch)"); }));
    f.output->pull_until(1000);
    f.output->clear_taken();
    player.queue_next(request(f.tracks.add("c.flac", {.track = 3, .frames = 20000}), 3));
    ASSERT_TRUE(eventually([&] { return log.contains("다음 곡이 바뀌어 버퍼를 다시 채움"); }));
    ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
    player.queue_next(request(f.tracks.add("d.flac", {.track = 4, .frames = 20000}), 4));
    std::this_thread::sleep_for(100ms);  // the thread takes it while it waits for the flush
    f.output->pull_to_end();
    auto expected = ramp(1, 1000, 29000);
    const auto fourth = ramp(4, 0, 20000);
    expected.insert(expected.end(), fourth.begin(), fourth.end());
    EXPECT_EQ(f.output->taken(), expected);
    EXPECT_FALSE(log.contains("갭리스로 이어 붙임: c.flac (44.1 kHz / 16 bit / 2 ch)"));
}

// Seeks wait for the output's flush; the first frame after it is the target.
struct SeekCase {
    std::chrono::nanoseconds to;
    std::uint64_t frame;
};

TEST(Seek, ClampsAndLandsOnTheFrame) {
    // 120 s at 44.1 kHz: 60 s is frame 2,646,000; 130 s stops a tenth before the end.
    for (const SeekCase& c : {SeekCase{60s, 2646000}, SeekCase{130s, 5287590}}) {
        SCOPED_TRACE(c.frame);
        test::PlayerFixture f;
        auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 5292000}), 1));
        f.output->pull_until(1000);
        player.seek(c.to);
        ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
        f.output->clear_taken();
        f.output->pull_until(100);
        const auto taken = f.output->taken();
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(test::ramp_frame(taken.front()), c.frame);
    }
}

TEST(Seek, AStartPositionIsWhereTheFirstFrameComesFrom) {
    // However long the output waits before its first pull, nothing before the start is heard.
    test::PlayerFixture f;
    f.options.start = 1s;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 44100 * 5}), 1));
    std::this_thread::sleep_for(50ms);
    f.output->pull_until(100);
    const auto taken = f.output->taken();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(test::ramp_frame(taken.front()), 44100u);
    EXPECT_GE(player.status().position, 1s);
}

TEST(Seek, TwoSeeksDuringOneFlushGiveOneDecoderSeekToTheSecond) {
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 44100 * 60}), 1));
    f.output->pull_until(1000);
    player.seek(10s);
    ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
    player.seek(20s);
    // During the flush the status already reports the latest target.
    ASSERT_TRUE(eventually([&] { return player.status().position == 20s; }));
    f.output->clear_taken();
    f.output->pull_until(100);
    EXPECT_EQ(test::ramp_frame(f.output->taken().front()), 44100u * 20);
    EXPECT_EQ(f.tracks.seeks(), 1u);
}

// A seek back reopens the track before the joined one and queues the joined one again, unless
// the next track was forgotten during the seek's flush: the newest word about it wins.
TEST(Seek, BackIntoTheTrackBeforeTheJoinedOneReopensItAndQueuesTheNextUnlessForgotten) {
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget);
        test::LogCapture log;
        test::PlayerFixture f;
        auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 88200}), 1));
        player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .frames = 88200}), 2));
        ASSERT_TRUE(eventually([&] { return log.contains("갭리스로 이어 붙임: b.flac (44.1 kHz / 16 bit / 2 ch)"); }));
        player.seek(1s);
        ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
        auto expected = ramp(1, 44100, 44100);
        if (forget) {
            player.queue_next(std::nullopt);
            // A later seek shows when the flush has taken what came before it.
            player.seek(1500ms);
            ASSERT_TRUE(eventually([&] { return player.status().position == 1500ms; }));
            expected = ramp(1, 66150, 22050);
        } else {
            const auto second = ramp(2, 0, 88200);
            expected.insert(expected.end(), second.begin(), second.end());
        }
        f.output->pull_to_end();
        EXPECT_EQ(f.output->taken(), expected);
        const auto openings = f.tracks.openings();
        ASSERT_EQ(openings.size(), forget ? 3u : 4u);
        EXPECT_EQ(openings[2].name, "a.flac");
        if (!forget) {
            EXPECT_EQ(openings[3].name, "b.flac");
        }
    }
}

// Hundreds of seeks while the output takes every flush at once: only the last is carried out.
TEST(Seek, ABurstCarriesOutOnlyTheLast) {
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 44100 * 300}), 1));
    f.output->pull_until(1000);
    for (int s = 1; s <= 200; ++s) player.seek(std::chrono::seconds(s));
    ASSERT_TRUE(eventually([&] {
        f.output->pull(100);
        return player.status().position >= 200s;
    }));
    RecordProperty("decoder_seeks", static_cast<int>(f.tracks.seeks()));
    EXPECT_LE(f.tracks.seeks(), 3u);
    EXPECT_LT(player.status().position, 201s);
}

// The earlier track cannot be opened again: the seek applies to the track being decoded, which
// plays once from there.
TEST(Seek, BackIntoATrackThatCannotReopenSeeksTheCurrentOneAndPlaysItOnce) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 88200}), 1));
    player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .frames = 88200}), 2));
    ASSERT_TRUE(eventually([&] { return log.contains("갭리스로 이어 붙임: b.flac (44.1 kHz / 16 bit / 2 ch)"); }));
    f.tracks.add("a.flac", {.fail_open = true});
    player.seek(1s);
    ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
    f.output->pull_to_end();
    EXPECT_TRUE(log.contains("탐색할 곡을 다시 열지 못함: 지원하지 않는 형식이에요: 오디오 트랙이 없어요"));
    EXPECT_EQ(f.output->taken(), ramp(2, 44100, 44100));
    ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
}

// The decoder refuses the seek: the track, opened afresh, plays from the target, and the status
// tells the failure. When it cannot be opened again either, decoding goes on where the decoder
// stands, reported from where playback was, not from the track's start.
TEST(Seek, RefusedByTheDecoderGoesOnAndTellsTheFailure) {
    for (const bool reopens : {true, false}) {
        SCOPED_TRACE(reopens ? "reopens" : "does not reopen");
        test::LogCapture log;
        test::PlayerFixture f;
        auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 441000, .fail_seek = true}), 1));
        f.output->pull_until(1000);
        if (!reopens) f.tracks.add("a.flac", {.fail_open = true});
        player.seek(5s);
        ASSERT_TRUE(eventually([&] { return log.contains("탐색 실패: 색인이 없어요"); }));
        ASSERT_TRUE(eventually([&] { return log.contains(reopens ? "탐색: 5.000초" : "탐색할 곡을 다시 열지 못함: 지원하지 않는 형식이에요: 오디오 트랙이 없어요"); }));
        f.output->clear_taken();
        f.output->pull_until(100);
        const auto taken = f.output->taken();
        ASSERT_EQ(taken.size(), 200u);
        const std::uint64_t from = test::ramp_frame(taken.front());
        EXPECT_EQ(taken, ramp(1, from, 100));
        const auto status = player.status();
        EXPECT_EQ(status.state, PlaybackState::Playing);
        EXPECT_EQ(status.error, std::optional<std::string>("탐색 실패: 색인이 없어요"));
        if (reopens) {
            EXPECT_EQ(from, 220500u);
            EXPECT_EQ(status.position, std::chrono::nanoseconds(std::llround(220600 / 44100.0 * 1e9)));
        } else {
            // The thread had decoded ahead of what was played; it goes on from there.
            EXPECT_GT(from, 1000u);
            EXPECT_GE(status.position, std::chrono::nanoseconds(std::llround(1100 / 44100.0 * 1e9)));
        }
    }
}

TEST(Seek, OneThatLandsClearsTheFailureOfTheOneBefore) {
    test::LogCapture log;
    test::PlayerFixture f;
    f.options.timings.decoder.flush_limit = 20ms;  // nothing takes the flushes here
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 441000, .fail_seek = true}), 1));
    f.output->pull_until(1000);
    f.tracks.add("a.flac", {.track = 1, .frames = 441000});  // opened afresh, it seeks
    player.seek(5s);
    ASSERT_TRUE(eventually([&] { return log.contains("탐색: 5.000초"); }));
    EXPECT_EQ(player.status().error, std::optional<std::string>("탐색 실패: 색인이 없어요"));
    player.seek(2s);
    ASSERT_TRUE(eventually([&] { return log.contains("탐색: 2.000초"); }));
    EXPECT_EQ(player.status().error, std::nullopt);
}

// The output does not take the flush within the time-out: nothing of the new position is
// written until it does, so no audio from before the seek plays and positions stay right.
TEST(Seek, FlushTakenLateStillDropsThePreSeekAudio) {
    test::LogCapture log;
    test::PlayerFixture f;
    f.options.timings.decoder.flush_limit = 20ms;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 441000}), 1));
    f.output->pull_until(30000);
    player.seek(5s);
    ASSERT_TRUE(eventually([&] { return log.contains("출력이 1초 안에 버퍼를 비우지 않았어요"); }));
    EXPECT_EQ(player.status().position, 5s);
    f.output->clear_taken();
    f.output->pull_until(44100);
    const auto taken = f.output->taken();
    EXPECT_EQ(taken, ramp(1, 220500, 44100));
    EXPECT_EQ(player.status().position, 6s);
}

TEST(Stop, DuringAStalledDownloadLeavesTheThreadAfterItsLimit) {
    test::LogCapture log;
    test::PlayerFixture f;
    f.options.timings.stop.limit = 20ms;
    f.tracks.stall()->arm(50000);
    auto player = f.open_ok(request(f.tracks.stream("a.flac", {.track = 1, .frames = 441000}), 1));
    ASSERT_TRUE(eventually([&] { return f.tracks.stall()->waiting(); }));
    player.stop();
    EXPECT_TRUE(log.contains("디코더가 음원이 더 오기를 기다리는 중이라 떼어 두고 멈춰요"));
    EXPECT_EQ(player.status().state, PlaybackState::Stopped);
    player.stop();  // a second stop does nothing
    EXPECT_EQ(f.output->stop_calls(), 1);
    f.tracks.stall()->release();
    ASSERT_TRUE(eventually([&] { return !f.tracks.stall()->waiting(); }));
}

// A stop behind a burst of seeks ends the thread before any of them is carried out: with the
// output stopped, each would wait out its flush.
TEST(Stop, BehindABurstOfSeeksEndsTheThreadAtOnce) {
    test::LogCapture log;
    test::PlayerFixture f;
    f.options.timings.stop.limit = 60s;  // so that the stop returns once the thread has ended
    auto player = f.open_ok(request(f.tracks.stream("a.flac", {.track = 1, .frames = 44100 * 300}), 1));
    f.output->pull_until(1000);
    for (int n = 0; n < 3000; ++n) player.seek(std::chrono::milliseconds(n * 10));
    player.stop();
    EXPECT_FALSE(log.contains("출력이 1초 안에 버퍼를 비우지 않았어요"));
    EXPECT_EQ(f.tracks.seeks(), 0u);
}

// A thread busy past the stop's limit (here in a slow seek), not waiting for the download, is
// left to end by itself without the download's warning.
TEST(Stop, OfABusyThreadSaysNothingOfTheDownload) {
    test::LogCapture log;
    test::PlayerFixture f;
    f.options.timings.stop.limit = 20ms;
    auto player =
        f.open_ok(request(f.tracks.stream("a.flac", {.track = 1, .frames = 441000, .seek_ms = 300}), 1));
    f.output->pull_until(1000);
    player.seek(5s);
    ASSERT_TRUE(eventually([&] { return f.output->shared()->flush_requested.load(); }));
    f.output->pull(10);
    ASSERT_TRUE(eventually([&] { return f.tracks.seeks() == 1; }));
    player.stop();
    EXPECT_EQ(player.status().state, PlaybackState::Stopped);
    EXPECT_FALSE(log.contains("디코더가 음원이 더 오기를 기다리는 중이라 떼어 두고 멈춰요"));
    ASSERT_TRUE(eventually([&] { return log.contains("탐색: 5.000초"); }));  // its last act
}

TEST(Status, PositionCountsThroughTheResampler) {
    test::PlayerFixture f;
    f.script.probe = {{48000, 2, engine::output::SampleFormat::Int32}};
    f.script.open = [](const engine::output::FormatRequest& r, bool exclusive) -> engine::output::OutputResult<engine::output::OutputFormat> {
        if (r.rate != 48000) return std::unexpected(engine::output::OutputError::unsupported_format("44.1 kHz"));
        return test::opened_as(r, exclusive);
    };
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 44100 * 4}), 1));
    EXPECT_EQ(f.output->pull_until(48000), 48000u);
    EXPECT_EQ(player.status().position, 1s);
}

TEST(Control, PauseFailureIsReturnedAndLeavesThePlayerPlaying) {
    test::PlayerFixture f;
    f.script.pause_error = engine::output::OutputError::device_removed();
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1}), 1));
    auto paused = player.pause();
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().display(),
              "출력 장치가 빠졌거나 꺼졌어요. 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요");
    EXPECT_EQ(player.status().state, PlaybackState::Playing);
    ASSERT_TRUE(player.resume());
}

// Opened paused, the output gets the track already paused: however long it waits, nothing plays
// before the resume, which starts at the first frame. An output that cannot pause fails the open.
TEST(Control, OpenedPausedPlaysNothingBeforeTheResumeThenFromTheFirstFrame) {
    test::PlayerFixture f;
    f.options.paused = true;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 44100}), 1));
    EXPECT_EQ(player.status().state, PlaybackState::Paused);
    // The whole track is in the ring, and still nothing is taken.
    ASSERT_TRUE(eventually([&] { return f.output->shared() && f.output->shared()->input_ended.load(); }));
    EXPECT_EQ(f.output->pull(1000), 0u);
    ASSERT_TRUE(player.resume());
    f.output->pull_until(1000);
    EXPECT_EQ(f.output->taken(), ramp(1, 0, 1000));

    test::PlayerFixture refusing;
    refusing.options.paused = true;
    refusing.script.pause_error = engine::output::OutputError::device_removed();
    auto refused = refusing.open(request(refusing.tracks.add("a.flac", {.track = 1}), 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), engine::player::PlayerError::Kind::Output);
    EXPECT_EQ(refusing.output->shared(), nullptr) << "the track reached an output that could not pause";
}

// Which queued tracks may follow on the open output.
TEST(JoinRule, FollowsRateChannelsDopAndDepth) {
    using engine::output::SampleFormat;
    struct Case {
        const char* what;
        engine::SourceFormat next;
        engine::output::FormatRequest request;
        std::uint32_t opened_rate;
        SampleFormat opened;
        bool exclusive;
        bool resampling;
        bool joins;
    };
    const Case cases[] = {
        {"48k after 44.1k, no resampler", {48000, 16, 2}, {44100, 16, 2}, 44100, SampleFormat::Int32, true, false, false},
        {"44.1k through the resampler to 48k", {44100, 16, 2}, {44100, 16, 2}, 48000, SampleFormat::Int32, true, true, true},
        {"48k next with a 44.1k resampler", {48000, 16, 2}, {44100, 16, 2}, 48000, SampleFormat::Int32, true, true, false},
        {"24-bit on exclusive 24-bit", {44100, 24, 2}, {44100, 16, 2}, 44100, SampleFormat::Int24In32, true, false, true},
        {"32-bit on exclusive 24-bit", {44100, 32, 2}, {44100, 16, 2}, 44100, SampleFormat::Int24In32, true, false, false},
        {"32-bit on shared float", {44100, 32, 2}, {44100, 16, 2}, 44100, SampleFormat::Float32, false, false, true},
        {"lossy on 16-bit", {44100, 0, 2}, {44100, 16, 2}, 44100, SampleFormat::Int16, true, false, false},
        {"mono after stereo", {44100, 16, 1}, {44100, 16, 2}, 44100, SampleFormat::Int32, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine::TrackInfo next;
        next.delivered = c.next;
        engine::output::OutputFormat format;
        format.rate = c.opened_rate;
        format.channels = 2;
        format.format = c.opened;
        EXPECT_EQ(engine::player::joins_open_output(next, c.request, format, c.exclusive, c.resampling), c.joins);
    }
}

TEST(JoinRule, DifferentRateIsNotJoinedAndStaysForTheCaller) {
    test::LogCapture log;
    test::PlayerFixture f;
    auto player = f.open_ok(request(f.tracks.add("a.flac", {.track = 1, .frames = 20000}), 1));
    player.queue_next(request(f.tracks.add("b.flac", {.track = 2, .rate = 48000, .frames = 20000}), 2));
    // Nothing is pulled before the thread has looked at the queued track: a track queued after
    // the output drained would rightly stay queued without a try.
    EXPECT_TRUE(eventually(
        [&] { return log.contains("다음 곡 포맷이 달라 이어 붙이지 않음: 48 kHz / 16 bit / 2 ch → 장치를 다시 열어야 함"); }));
    f.output->pull_to_end();
    EXPECT_EQ(f.output->taken(), ramp(1, 0, 20000));
    ASSERT_TRUE(eventually([&] { return player.status().state == PlaybackState::Finished; }));
}

}  // namespace
