// DeviceOutput with its render thread against the scripted audio system: opening (with the
// event-to-polling retry), playing to the end, and the lifecycle rules.

#include "engine/output/device/device_output.h"
#include "engine/output/negotiate.h"
#include "tests/audio_devices/fake_devices.h"
#include "tests/audio_devices/test_track.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace audio = platform::audio;
namespace dev = engine::output::device;
using engine::output::FormatRequest;
using engine::output::OutputMode;
using namespace std::chrono_literals;
using test_devices::TestTrack;
using test_devices::warnings;

// Runs DeviceOutput through open, play and stop on a scripted host, and checks the opened format,
// the bytes that reached the device, the recorded calls and the warnings. A TestTrack supplies the
// samples and shares its progress with the render thread, so the tests wait on that shared state
// instead of on fixed delays. A source can be played only after a successful open, once per open,
// and stop() ends the cycle. The host built here has one default device that takes 24 or 32 valid
// bits in 32-bit words, at 48000 Hz only, in exclusive mode.
std::shared_ptr<audio::FakeHost> dac_host() {
    auto host = std::make_shared<audio::FakeHost>();
    auto dac = test_devices::endpoint("dac", "DAC");
    dac.exclusive_accepts = test_devices::accepting({"32/24", "32/32"}, {48000});
    host->add_endpoint(dac);
    host->set_default("dac");
    return host;
}

// Polls about once a millisecond, up to 5000 times, so a condition that never holds costs at least
// five seconds before it returns false. The condition runs on the test's thread while the render
// thread works, so it should read only state that both may touch. It is evaluated once more at the
// end, so it must bear repeated calls.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
}

// Plays `frames` frames of `track`, the whole input, on `output` until the output has drained them.
void play_until_drained(dev::DeviceOutput& output, TestTrack& track, std::uint64_t frames) {
    // All input is queued and closed before play(), so the render thread cannot run dry waiting
    // for the test, and draining marks the real end.
    track.push(frames);
    track.end_input();
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    ASSERT_TRUE(output.play(track.take_source()));
    EXPECT_TRUE(eventually([&] { return track.shared().drained.load(); }));
}

struct RetryCase {
    const char* name;
    bool exclusive;
    const char* call;
    audio::Fault fault;
    // Number of calls in a row that fail. One failure spoils the event attempt alone, two also
    // spoil the attempt that follows it.
    int times;
    // The opened mode, or the failure's display text.
    std::optional<OutputMode> mode;
    std::string error;
    // The full list in order, so an extra or missing warning fails the case too.
    std::vector<std::string> warns;
};

TEST(DeviceOutput, ExclusiveEventOpenFallsBackToPollingOnlyForTheAllowedFailures) {
    // Failed and DeviceInUse lead to a second try with polling; a refused format or a removed
    // device ends the opening at once, since polling would meet the same obstacle. Shared mode has
    // a retry of its own: the 400000 × 100 ns (40 ms) buffer fails, the default size fails as
    // well, and polling is not tried.
    const RetryCase cases[] = {
        {"other failure", true, "initialize", audio::Fault::Failed, 1, OutputMode::Polling, "",
         {"출력 장치를 열지 못함 (DAC · 독점 · Events): 출력 오류: boom (장치: DAC)",
          "독점 모드 이벤트 방식으로 열지 못해 폴링으로 열어요: 출력 오류: boom (장치: DAC)"}},
        {"busy twice", true, "initialize", audio::Fault::DeviceInUse, 2, std::nullopt,
         "다른 앱이 장치를 독점 모드로 사용 중이에요",
         {"출력 장치를 열지 못함 (DAC · 독점 · Events): 다른 앱이 장치를 독점 모드로 사용 중이에요",
          "독점 모드 이벤트 방식으로 열지 못해 폴링으로 열어요: 다른 앱이 장치를 독점 모드로 사용 중이에요",
          "출력 장치를 열지 못함 (DAC · 독점 · Polling): 다른 앱이 장치를 독점 모드로 사용 중이에요"}},
        {"format refused", true, "initialize", audio::Fault::UnsupportedFormat, 1, std::nullopt,
         "장치가 독점 모드에서 이 포맷을 지원하지 않아요: 장치가 포맷을 거부했어요",
         {"출력 장치를 열지 못함 (DAC · 독점 · Events): 장치가 독점 모드에서 이 포맷을 지원하지 않아요: 장치가 포맷을 거부했어요"}},
        {"device removed", true, "activate", audio::Fault::DeviceInvalidated, 1, std::nullopt,
         "출력 장치가 빠졌거나 꺼졌어요 (DAC). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요",
         {"출력 장치를 열지 못함 (DAC · 독점 · Events): 출력 장치가 빠졌거나 꺼졌어요 (DAC). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요"}},
        {"shared mode is not retried", false, "initialize", audio::Fault::Failed, 2, std::nullopt,
         "출력 오류: boom (장치: DAC)",
         {"공유 모드 버퍼 400000(100ns) 실패, 기본값으로 재시도: boom",
          "출력 장치를 열지 못함 (DAC · 공유 · Events): 출력 오류: boom (장치: DAC)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = dac_host();
        // "boom" reaches the error text only for Failed; the other faults have wording of their
        // own.
        host->fail("dac", c.call, audio::Failure{c.fault, "boom"}, c.times);
        test::LogCapture logs;
        dev::DeviceOutput output("", host);
        auto opened = output.open(FormatRequest{48000, 24, 2, false}, c.exclusive);
        if (c.mode) {
            ASSERT_TRUE(opened) << opened.error().text();
            EXPECT_EQ(opened->mode, *c.mode);
            EXPECT_EQ(output.current_format(), *opened);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().text(), c.error);
            // A failed opening must leave no format behind, or callers would take the output for
            // open.
            EXPECT_FALSE(output.current_format());
        }
        auto warns = warnings(logs);
        // Drops the warnings about the render thread itself, such as a refused priority, which can
        // come up during opening but say nothing about the retry.
        std::erase_if(warns, [](const std::string& w) { return w.starts_with("출력 스레드를"); });
        EXPECT_EQ(warns, c.warns);
    }
}

TEST(DeviceOutput, PlaysATrackToTheEndOnTheRenderThread) {
    auto host = dac_host();
    dev::DeviceOutput output("", host);
    auto opened = output.open(FormatRequest{48000, 24, 2, false}, true);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->device, "DAC");
    EXPECT_EQ(opened->mode, OutputMode::Events);
    TestTrack track(48000, 2);
    // 4800 frames at 48000 Hz are 100 ms of sound.
    play_until_drained(output, track, 4800);
    EXPECT_EQ(track.shared().frames_played.load(), 4800u);
    ASSERT_TRUE(output.stop());
    EXPECT_FALSE(output.current_format());
    // Everything played reached the device as 24-in-32 words, then silence.
    const auto written = host->written("dac");
    // A stereo frame of 32-bit words takes 2 × 4 = 8 bytes, so the track makes 38400. More may
    // follow, because silence is written after the end; hence a minimum size and a comparison of
    // the beginning only.
    ASSERT_GE(written.size(), 4800u * 8);
    EXPECT_EQ(std::vector<std::byte>(written.begin(), written.begin() + 4800 * 8), track.expected_bytes_24_in_32());
    const auto threads = host->calls_named("enter_realtime Pro Audio");
    // One open and one play make a single entry: playing does not bring in a second real-time
    // thread.
    EXPECT_EQ(threads.size(), 1u);
}

TEST(DeviceOutput, EachDeviceFormatGetsEverySamplePlayedInItsWords) {
    // Several periods, so what a buffer carries from one period to the next shows.
    struct Case {
        const char* accepts;
        std::uint16_t bits;
        bool exclusive;
        engine::output::SampleFormat format;
    };
    using engine::output::SampleFormat;
    // In exclusive mode the one accepted form settles the words written. The last row is shared:
    // the device's float mix format wins there, whatever the exclusive list or the 24 bits
    // requested say.
    const Case cases[] = {{"16/16", 16, true, SampleFormat::Int16},   {"24/24", 24, true, SampleFormat::Int24Packed},
                          {"32/24", 24, true, SampleFormat::Int24In32}, {"32/32", 32, true, SampleFormat::Int32},
                          {"32/32", 24, false, SampleFormat::Float32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accepts + std::string(c.exclusive ? " exclusive" : " shared"));
        auto host = std::make_shared<audio::FakeHost>();
        auto dac = test_devices::endpoint("dac", "DAC");
        dac.exclusive_accepts = test_devices::accepting({c.accepts}, {48000});
        host->add_endpoint(dac);
        host->set_default("dac");
        dev::DeviceOutput output("", host);
        auto opened = output.open(FormatRequest{48000, c.bits, 2, false}, c.exclusive);
        ASSERT_TRUE(opened) << opened.error().text();
        ASSERT_EQ(opened->format, c.format);
        TestTrack track(48000, 2);
        play_until_drained(output, track, 4800);
        ASSERT_TRUE(output.stop());
        std::vector<std::byte> expected;
        // Converts the whole track in one go, while the output works period by period. A sample
        // lost, repeated or shifted at a period boundary would therefore make the bytes differ.
        dev::convert_to_device_format(c.format, track.pushed(), expected);
        const auto written = host->written("dac");
        ASSERT_GE(written.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
    }
}

TEST(DeviceOutput, OneSourcePerOpen) {
    auto host = dac_host();
    dev::DeviceOutput output("", host);
    // Refused without an open device, and reported as an error in the result.
    EXPECT_EQ(output.play(TestTrack(48000, 2).take_source()).error().text(), "장치가 열려 있지 않아요");
    ASSERT_TRUE(output.open(FormatRequest{48000, 24, 2, false}, true));
    ASSERT_TRUE(output.play(TestTrack(48000, 2).take_source()));
    // The first play() used up this opening. The second gets the same message as a closed device,
    // although the device is still open; another source needs another open().
    EXPECT_EQ(output.play(TestTrack(48000, 2).take_source()).error().text(), "장치가 열려 있지 않아요");
    ASSERT_TRUE(output.stop());
}

TEST(DeviceOutput, StopBeforePlayReleasesTheStream) {
    auto host = dac_host();
    dev::DeviceOutput output("", host);
    ASSERT_TRUE(output.open(FormatRequest{48000, 24, 2, false}, true));
    // Stop has to work without a source as well, and release what open() acquired.
    ASSERT_TRUE(output.stop());
    EXPECT_FALSE(output.current_format());
    EXPECT_EQ(output.play(TestTrack(48000, 2).take_source()).error().text(), "장치가 열려 있지 않아요");
    // Opening alone must not start the stream; only play() may lead to that.
    EXPECT_TRUE(host->calls_named("start").empty());
}

TEST(DeviceOutput, FailedRenderKeepsTheFormatUntilStop) {
    auto host = dac_host();
    // The device opens normally but then stops responding, so the failure arises on the render
    // thread and not in open() or play().
    host->set_responds("dac", false);
    dev::DeviceOutput output("", host);
    ASSERT_TRUE(output.open(FormatRequest{48000, 24, 2, false}, true));
    TestTrack track(48000, 2);
    track.push(48000);
    const auto shared = track.shared_ptr();
    ASSERT_TRUE(output.play(track.take_source()));
    // A missing error and an empty one both count as not failed yet. The output gives up after one
    // second without a response, well within the five seconds or more that eventually() allows.
    EXPECT_TRUE(eventually([&] { return !shared->output_error().value_or("").empty(); }));
    EXPECT_EQ(shared->output_error().value_or(""),
              "출력 오류: 장치가 1초 동안 응답하지 않았어요 (연결이 끊겼을 수 있어요) (장치: DAC)");
    // The render failure is reported through the track's shared state and does not close the
    // output: the format stays available until stop() clears it.
    EXPECT_TRUE(output.current_format());
    ASSERT_TRUE(output.stop());
    EXPECT_FALSE(output.current_format());
}

TEST(DeviceOutput, ReopenStopsTheRunningThreadAndTheFallbackNoteIsKept) {
    auto host = dac_host();
    auto usb = test_devices::endpoint("usb", "USB DAC");
    usb.state = audio::DeviceState::Unplugged;
    host->add_endpoint(usb);
    // Refused real-time priority is only worth a warning; opening and playing must succeed all the
    // same.
    host->refuse_realtime("Operation not permitted");
    test::LogCapture logs;
    dev::DeviceOutput output("usb", host);
    ASSERT_TRUE(output.open(FormatRequest{48000, 24, 2, false}, true));
    ASSERT_TRUE(output.play(TestTrack(48000, 2).take_source()));
    // Opens again without stop() while a source is playing, so open() itself has to end the
    // earlier run first.
    auto again = output.open(FormatRequest{48000, 32, 2, false}, true);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->device, "DAC");
    // The chosen device is still unplugged, so the second opening must carry the note too, not
    // just the first.
    EXPECT_EQ(again->device_note,
              "고른 출력 장치가 연결되어 있지 않아 시스템 기본 장치로 재생해요 (고른 장치: USB DAC, 지금: DAC). 설정 → 출력에서 바꿀 수 있어요");
    // Two entries for two openings, though play() was called once: the thread asks for its
    // priority during open(), not when a source arrives.
    EXPECT_EQ(host->calls_named("enter_realtime Pro Audio").size(), 2u);
    EXPECT_TRUE(logs.contains("출력 스레드를 실시간 오디오 우선순위로 올리지 못함: Operation not permitted"));
    ASSERT_TRUE(output.stop());
}

TEST(DeviceOutput, PauseAndResumeOnlyFlipTheFlag) {
    auto host = dac_host();
    dev::DeviceOutput output("", host);
    // Both succeed with no device open, so callers need not check the state first.
    EXPECT_TRUE(output.pause());
    EXPECT_TRUE(output.resume());
    EXPECT_FALSE(output.switched_to_system_mixer());
}

}  // namespace

TEST(DeviceOutput, ExclusiveUpsamplingOverADefaultThatConvertsOpensOnceAtTheSourceRate) {
    auto host = std::make_shared<audio::FakeHost>();
    auto path = test_devices::endpoint("default", "기본 장치");
    path.converts = true;
    // It would take the upsampled rate too: only the path's converting keeps it from being asked.
    path.exclusive_accepts = test_devices::accepting({"16/16", "32/24"}, {44100, 176400});
    host->add_endpoint(path);
    host->set_default("default");
    dev::DeviceOutput output("", host);
    test::LogCapture log;
    // Asks for exclusive mode with upsampling up to 192000. From 44100 that allows 176400 (4 ×),
    // as the next doubling, 352800, is too high. Over a converting default the result is shared
    // mode at 44100 with no resampling.
    auto result = engine::output::negotiate_output(output, FormatRequest{44100, 16, 2, false}, true, 192000);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->format.share, engine::output::ShareMode::Shared);
    EXPECT_EQ(result->format.rate, 44100u);
    EXPECT_EQ(result->resample_rate, std::nullopt);
    const auto initialized = host->calls_named("initialize");
    // A single initialize shows that the shared stream was opened directly, with no exclusive or
    // upsampled attempt before it.
    ASSERT_EQ(initialized.size(), 1u);
    EXPECT_EQ(initialized[0].format->samples_per_sec, 44100u);
    for (const auto& message : log.messages()) EXPECT_EQ(message.find("업샘플링할"), std::string::npos) << message;
}
