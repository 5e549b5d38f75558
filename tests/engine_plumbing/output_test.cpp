/*
 * Checks the wording of output errors and formats, the silent NullOutput that plays in real time,
 * and the scripted output double. The playing tests share one path: a Track writes samples into a
 * ring and its SampleSource moves into play(), after which the test talks to the render thread
 * through the flags and counters in PlaybackShared. open() has to succeed before play(), and
 * stop() or another open() ends the render thread. The reference count of PlaybackShared shows
 * whether a source is still held: 1 means that only the Track refers to it.
 */
#include "engine/output/null.h"

#include "tests/doubles/scripted_output.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using engine::output::FormatRequest;
using engine::output::NullOutput;
using engine::output::OutputError;
using engine::output::OutputFormat;
using engine::output::SampleFormat;
using engine::player::PlaybackShared;
using Clock = std::chrono::steady_clock;

TEST(OutputTexts, ErrorsAndFormats) {
    struct ErrorCase {
        OutputError error;
        const char* text;
    };
    // The texts are compared whole, so a change of wording, spacing or punctuation in the output
    // layer has to be made here as well.
    const ErrorCase errors[] = {
        {OutputError::device_not_found("스피커"), "출력 장치를 찾을 수 없어요: 스피커"},
        {OutputError::unsupported_format("44.1 kHz"), "장치가 독점 모드에서 이 포맷을 지원하지 않아요: 44.1 kHz"},
        {OutputError::device_busy(), "다른 앱이 장치를 독점 모드로 사용 중이에요"},
        {OutputError::exclusive_disabled(),
         "ALSA에서 이 장치를 독점 모드로 열 수 없어요 (장치를 잡고 있는 프로그램을 닫거나 `veltaro-output devices`로 본 hw: 장치를 고르세요)"},
        {OutputError::not_open(), "장치가 열려 있지 않아요"},
        {OutputError::thread_stopped(), "출력 스레드가 중지됐어요"},
        {OutputError::device_removed(""),
         "출력 장치가 빠졌거나 꺼졌어요. 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요"},
        {OutputError::device_removed("x"),
         "출력 장치가 빠졌거나 꺼졌어요 (x). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요"},
        {OutputError::other("실패"), "출력 오류: 실패"},
    };
    for (const auto& c : errors) EXPECT_EQ(c.error.text(), c.text);

    const std::pair<SampleFormat, const char*> formats[] = {
        {SampleFormat::Int16, "16bit 정수"},
        {SampleFormat::Int24Packed, "24bit 정수 (3바이트)"},
        {SampleFormat::Int24In32, "24bit 정수 (4바이트 컨테이너)"},
        {SampleFormat::Int32, "32bit 정수"},
        {SampleFormat::Float32, "32bit 실수"},
        {SampleFormat::NativeDsd, "네이티브 DSD (1bit)"},
    };
    for (const auto& [format, text] : formats) EXPECT_EQ(engine::output::display_text(format), text);
    EXPECT_EQ(engine::output::debug_name(engine::output::OutputMode::Events), "Events");
    EXPECT_EQ(engine::output::debug_name(engine::output::OutputMode::Polling), "Polling");
}

TEST(NullOutput, OpenAndDescribe) {
    struct Case {
        std::uint32_t rate;
        bool exclusive;
        std::uint32_t buffer_frames;
        const char* line;
    };
    // The buffer is 10 ms in whole frames, rounded down: 22050 Hz gives 220.5, so 220 frames, and
    // 220 / 22050 = 9.98 ms still shows as 10.0. The request asks for 24 bits, yet the line names
    // the 32-bit integer format.
    const Case cases[] = {
        {44100, true, 441, "무음 출력 (시험용) · 독점 · 44.1 kHz · 32bit 정수 · 2 ch · 버퍼 10.0 ms (폴링)"},
        {48000, false, 480, "무음 출력 (시험용) · 공유 · 48 kHz · 32bit 정수 · 2 ch · 버퍼 10.0 ms (폴링)"},
        {22050, false, 220, "무음 출력 (시험용) · 공유 · 22.05 kHz · 32bit 정수 · 2 ch · 버퍼 10.0 ms (폴링)"},
        {352800, true, 3528, "무음 출력 (시험용) · 독점 · 352.8 kHz · 32bit 정수 · 2 ch · 버퍼 10.0 ms (폴링)"},
    };
    NullOutput output;
    // Having no formats to list is a successful answer here, not an error.
    EXPECT_EQ(output.probe(), std::vector<engine::output::SupportedFormat>{});
    for (const auto& c : cases) {
        // One output goes through all the cases with no stop() between them, so each open() must
        // replace the format of the one before.
        auto format = output.open(FormatRequest{c.rate, 24, 2, true}, c.exclusive);
        ASSERT_TRUE(format);
        EXPECT_EQ(format->buffer_frames, c.buffer_frames);
        EXPECT_EQ(format->describe(), c.line);
        EXPECT_EQ(output.current_format(), format);
    }

    // A describe line with a device note and an event-driven mode.
    OutputFormat events{"스피커", {}, "기본 장치로 바꿨어요", 96000, 96, 2, engine::output::ShareMode::Exclusive,
                        engine::output::OutputMode::Events, SampleFormat::Int24In32};
    // The buffer length comes from frames and rate: 96 / 96000 s is 1.0 ms. The note about the
    // changed device does not appear in the line.
    EXPECT_EQ(events.describe(), "스피커 · 독점 · 96 kHz · 24bit 정수 (4바이트 컨테이너) · 2 ch · 버퍼 1.0 ms (이벤트)");
}

// One ring with both ends set up for play(). The Track keeps the producer and a reference to the
// shared state, so a test can go on setting flags and reading counters after the source has moved
// to the output. The source sits in an optional because it can only be built once the constructor
// body has made the ring.
struct Track {
    engine::SampleRingProducer producer;
    std::shared_ptr<PlaybackShared> shared;
    std::optional<engine::SampleSource> source;

    explicit Track(std::uint32_t rate, std::size_t channels = 2)
        : producer(nullptr), shared(std::make_shared<PlaybackShared>()) {
        auto ends = engine::make_sample_ring(engine::SampleRing::capacity_for(rate, channels));
        producer = std::move(ends.producer);
        source.emplace(engine::SampleReader(std::move(ends.consumer), channels), shared,
                       engine::SampleSource::start_threshold_for(rate, channels), false);
    }
    // Only the amount matters to these tests, so the samples all have the value 7. `samples`
    // counts single values, not frames: stereo needs two per frame. The block has to fit into the
    // free part of the ring, or the assertion fails, which ends this helper but not the calling
    // test.
    void write(std::size_t samples) {
        std::vector<std::int32_t> values(samples, 7);
        ASSERT_EQ(producer.write(values), samples);
    }
};

// Polls `done` until it holds or `limit` passes.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 3000ms) {
    auto until = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without a
    // sleep.
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(NullOutput, PlayBeforeOpenFails) {
    NullOutput output;
    Track track(48000);
    auto played = output.play(std::move(*track.source));
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().text(), "장치가 열려 있지 않아요");
    EXPECT_EQ(track.shared.use_count(), 1);  // the source was dropped
}

TEST(NullOutput, PlaysInRealTimePausesAndStops) {
    constexpr std::uint32_t rate = 48000;
    NullOutput output;
    ASSERT_TRUE(output.open(FormatRequest{rate, 16, 2, false}, false));
    Track track(rate);
    track.write(rate * 2 * 2);  // two seconds: more than the test plays

    auto started = Clock::now();
    ASSERT_TRUE(output.play(std::move(*track.source)));
    std::this_thread::sleep_for(400ms);
    // The count is read before the clock, and `started` was taken before play(), so `elapsed` can
    // only be too long for these frames. In the other order, frames played between the two reads
    // could break the upper bound.
    auto frames = track.shared->frames_played.load();
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Never ahead of the clock by more than one period; a late thread catches up, so a loaded
    // machine still keeps close to real time.
    EXPECT_LE(frames, (elapsed * rate) + 480);
    // 400 ms at 48 kHz is 19200 frames; 60% of that, 11520, is enough to pass.
    EXPECT_GE(frames, 0.6 * 0.4 * rate);

    ASSERT_TRUE(output.pause());
    // A period under way during pause() may still be counted, so the count is given three periods
    // of 10 ms to settle before it has to stand still.
    std::this_thread::sleep_for(30ms);
    auto paused_at = track.shared->frames_played.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(track.shared->frames_played.load(), paused_at);
    ASSERT_TRUE(output.resume());
    EXPECT_TRUE(eventually([&] { return track.shared->frames_played.load() > paused_at; }));
    EXPECT_EQ(track.shared->underruns, 0u);

    auto stopping = Clock::now();
    ASSERT_TRUE(output.stop());
    EXPECT_LT(Clock::now() - stopping, 1s);  // within a period, with room for a loaded machine
    EXPECT_EQ(track.shared.use_count(), 1);  // the render thread let go of the source
    // Stopping ends playback but keeps the opened format.
    ASSERT_TRUE(output.current_format());
    EXPECT_EQ(output.current_format()->rate, rate);
}

TEST(NullOutput, DrainedAfterTheEndAndClearedByAFlush) {
    constexpr std::uint32_t rate = 8000;
    NullOutput output;
    ASSERT_TRUE(output.open(FormatRequest{rate, 16, 2, false}, true));
    Track track(rate);
    track.write(800 * 2);  // 100 ms
    // Set before play() so that a track shorter than the start threshold begins at once, and so
    // that running out counts as the end and not as an underrun.
    track.shared->input_ended = true;
    ASSERT_TRUE(output.play(std::move(*track.source)));

    EXPECT_TRUE(eventually([&] { return track.shared->drained.load(); }));
    // Draining takes a fill that finds the ring empty, so by then all 800 frames have been
    // counted.
    EXPECT_EQ(track.shared->frames_played, 800u);
    EXPECT_EQ(track.shared->underruns, 0u);

    // The render thread performs a requested flush.
    track.shared->input_ended = false;
    // input_ended has to be cleared first: with it still set, the next fill after the flush would
    // find an empty ring and mark the track as drained again.
    track.shared->flush_requested = true;
    EXPECT_TRUE(eventually([&] { return !track.shared->flush_requested.load(); }));
    // The cleared request is the sign that the flush is complete, so the position and `drained`
    // must already be reset when it is seen.
    EXPECT_EQ(track.shared->frames_played, 0u);
    EXPECT_FALSE(track.shared->drained);
    ASSERT_TRUE(output.stop());
}

TEST(NullOutput, StopJoinsTheThreadsOfEveryPlay) {
    NullOutput output;
    ASSERT_TRUE(output.open(FormatRequest{48000, 16, 2, false}, false));
    Track first(48000);
    Track second(48000);
    // Neither track has samples or an ended input, so neither can finish by itself. The counts
    // below are checked at once, without polling, because stop() may return only when both sources
    // are gone.
    ASSERT_TRUE(output.play(std::move(*first.source)));
    ASSERT_TRUE(output.play(std::move(*second.source)));
    ASSERT_TRUE(output.stop());
    EXPECT_EQ(first.shared.use_count(), 1);
    EXPECT_EQ(second.shared.use_count(), 1);

    // Reopening after a stop plays again.
    ASSERT_TRUE(output.open(FormatRequest{48000, 16, 2, false}, false));
    Track third(48000);
    // An ended input over an empty ring drains on the first fill, so this track needs no samples.
    third.shared->input_ended = true;
    ASSERT_TRUE(output.play(std::move(*third.source)));
    EXPECT_TRUE(eventually([&] { return third.shared->drained.load(); }));
    ASSERT_TRUE(output.open(FormatRequest{44100, 16, 2, false}, false));  // ends the thread too
    EXPECT_EQ(third.shared.use_count(), 1);
}

TEST(OutputDoubles, PullAndScript) {
    test::OutputScript script;
    script.probe = std::vector<engine::output::SupportedFormat>{{96000, 2, SampleFormat::Int24In32}};
    // Scripted results are used up in order: the first open() reports the busy device, and the
    // second, with nothing left in the script, succeeds.
    script.opens.push_back(std::unexpected(OutputError::device_busy()));
    auto control = std::make_shared<test::PullControl>();
    test::ScriptedOutput output(script, control);

    EXPECT_EQ(output.probe()->size(), 1u);
    EXPECT_EQ(output.open(FormatRequest{96000, 24, 2, false}, true), std::unexpected(OutputError::device_busy()));
    EXPECT_FALSE(output.current_format());
    auto opened = output.open(FormatRequest{48000, 24, 2, false}, false);
    ASSERT_TRUE(opened);
    // Failed attempts are recorded too; `second` holds the exclusive flag of the call.
    EXPECT_EQ(control->opens().size(), 2u);
    EXPECT_TRUE(control->opens()[0].second);
    EXPECT_EQ(control->probe_calls(), 1);

    Track track(100);
    track.write(20);
    track.shared->input_ended = true;
    ASSERT_TRUE(output.play(std::move(*track.source)));
    // render() counts frames: the 20 stereo samples fill the first call exactly, and the second
    // finds nothing left and reports the end.
    EXPECT_EQ(control->render(10), (engine::FillResult{10, false}));
    EXPECT_EQ(control->render(10), (engine::FillResult{0, true}));
    EXPECT_TRUE(track.shared->drained);
    ASSERT_TRUE(output.pause());
    // While paused, a render gives no result at all, which differs from a result of zero frames.
    EXPECT_EQ(control->render(10), std::nullopt);
}

}  // namespace
