// The render loop on virtual time: priming, pause and resume, flush, drain, a silent device,
// device loss. The loop runs on the test thread; the fake clock runs the test's scheduled
// actions as the loop sleeps and waits.

#include "engine/output/device/device_output.h"
#include "tests/audio_devices/fake_devices.h"
#include "tests/audio_devices/test_track.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

namespace {

namespace audio = platform::audio;
namespace dev = engine::output::device;
using engine::output::FormatRequest;
using engine::output::OutputMode;
using namespace std::chrono_literals;
using test_devices::TestTrack;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kHalfSecond = kRate / 2;

struct Rig {
    std::shared_ptr<audio::FakeHost> host = std::make_shared<audio::FakeHost>();
    dev::DeviceStream stream;
    TestTrack track{kRate, 2};
    dev::OutputFlags flags;

    explicit Rig(bool exclusive = true, OutputMode mode = OutputMode::Events, std::string name = "DAC",
                 const std::function<void(audio::FakeEndpointScript&)>& script = {}) {
        auto dac = test_devices::endpoint("dac", std::move(name));
        dac.exclusive_accepts = test_devices::accepting({"32/24", "32/32"}, {kRate});
        if (script) script(dac);
        host->add_endpoint(dac);
        host->set_default("dac");
        auto opened = dev::open_device_stream(*host, std::nullopt, FormatRequest{kRate, 24, 2, false}, exclusive, mode);
        EXPECT_TRUE(opened) << opened.error().text();
        stream = std::move(*opened);
    }

    audio::FakeClock& clock() { return host->virtual_clock(); }
    void at(std::chrono::nanoseconds when, std::function<void()> action) { clock().at(when, std::move(action)); }
    void stop_at(std::chrono::nanoseconds when) {
        at(when, [this] { flags.stop.store(true); });
    }
    void run() {
        auto source = track.take_source();
        dev::render_loop(stream, source, flags, clock());
    }

    // The client calls the loop made (device-level calls only), with their virtual times.
    std::vector<audio::FakeCall> client_calls(std::string_view name = {}) {
        std::vector<audio::FakeCall> found;
        for (const auto& call : host->calls()) {
            const bool client_call = call.name == "start" || call.name == "stop" || call.name == "reset" ||
                                     call.name == "write" || call.name == "wait" || call.name == "current_padding";
            if (client_call && (name.empty() || call.name == name)) found.push_back(call);
        }
        return found;
    }
};

std::string sequence(const std::vector<audio::FakeCall>& calls) {
    std::string text;
    for (const auto& call : calls) {
        if (call.name == "wait" || call.name == "current_padding") continue;
        if (!text.empty()) text += ' ';
        text += call.name;
    }
    return text;
}

TEST(RenderLoop, PrimesUntilHalfASecondIsBufferedThenPrefillsAndStarts) {
    Rig rig;
    rig.at(50ms, [&] { rig.track.push(kHalfSecond); });
    rig.stop_at(120ms);
    rig.run();

    const auto starts = rig.client_calls("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GE(starts[0].at, 50ms);
    EXPECT_LE(starts[0].at, 52ms);
    const auto writes = rig.client_calls("write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].at, starts[0].at);  // the pre-fill, then the start
    EXPECT_EQ(writes[0].frames, 480u);      // the whole exclusive buffer
    EXPECT_EQ(sequence(rig.client_calls()).substr(0, 11), "write start");
    EXPECT_EQ(rig.track.shared().underruns.load(), 0u);
    // Pre-fill plus one buffer per 10 ms event.
    EXPECT_EQ(rig.track.shared().frames_played.load(), 480u * writes.size());
    EXPECT_EQ(rig.client_calls().back().name, "stop");
}

TEST(RenderLoop, PauseStopsTheClientAndResumeRestartsItWithoutPrefill) {
    Rig rig;
    rig.track.push(kRate);
    std::uint64_t played_at_pause = 0;
    rig.at(95ms, [&] { rig.flags.paused.store(true); });
    rig.at(110ms, [&] { played_at_pause = rig.track.shared().frames_played.load(); });
    rig.at(200ms, [&] {
        EXPECT_EQ(rig.track.shared().frames_played.load(), played_at_pause);
        rig.flags.paused.store(false);
    });
    rig.stop_at(250ms);
    rig.run();

    std::vector<audio::FakeCall> during_pause;
    for (const auto& call : rig.client_calls()) {
        if (call.at >= 100ms && call.at < 200ms) during_pause.push_back(call);
    }
    // The buffer due at 100 ms, then the client stops and nothing more is written.
    EXPECT_EQ(sequence(during_pause), "write stop");
    std::vector<audio::FakeCall> after;
    for (const auto& call : rig.client_calls()) {
        if (call.at >= 200ms) after.push_back(call);
    }
    EXPECT_EQ(sequence(after).substr(0, 11), "start write");  // no pre-fill before the restart
}

TEST(RenderLoop, PausingWhilePrimingLeavesTheClientAlone) {
    Rig rig;
    rig.at(10ms, [&] { rig.flags.paused.store(true); });
    rig.at(40ms, [&] { rig.flags.paused.store(false); });
    rig.at(60ms, [&] { rig.track.push(kHalfSecond); });
    rig.stop_at(100ms);
    rig.run();
    const auto calls = rig.client_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_GE(calls.front().at, 60ms);
    EXPECT_EQ(sequence(calls).substr(0, 11), "write start");
}

TEST(RenderLoop, FlushStopsResetsAndPrimesAgain) {
    Rig rig;
    rig.track.push(kRate);
    rig.at(95ms, [&] { rig.track.shared().flush_requested.store(true); });
    rig.at(101ms, [&] {
        EXPECT_FALSE(rig.track.shared().flush_requested.load());
        EXPECT_EQ(rig.track.shared().frames_played.load(), 0u);
        EXPECT_EQ(rig.track.available(), 0u);  // the ring was discarded
    });
    rig.at(150ms, [&] { rig.track.push(kHalfSecond); });
    rig.stop_at(200ms);
    rig.run();

    std::vector<audio::FakeCall> after;
    for (const auto& call : rig.client_calls()) {
        if (call.at >= 100ms) after.push_back(call);
    }
    // The buffer due at 100 ms is silence; then stop, reset and priming until 150 ms.
    EXPECT_EQ(sequence(after).substr(0, 28), "write stop reset write start");
    const auto starts = rig.client_calls("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1].at, 150ms);
}

TEST(RenderLoop, DrainedOnlyAfterTheBufferLengthPlus30ms) {
    Rig rig;
    rig.track.push(10 * 480);
    rig.track.end_input();
    // Ten buffers play at 0, 10, ... 90 ms; the fill at 100 ms reports the end. The wait is the
    // 10 ms buffer plus 30 ms, so the first pass more than 40 ms later (150 ms) sets `drained`.
    rig.at(145ms, [&] { EXPECT_FALSE(rig.track.shared().drained.load()); });
    rig.at(155ms, [&] { EXPECT_TRUE(rig.track.shared().drained.load()); });
    rig.stop_at(160ms);
    rig.run();
    EXPECT_EQ(rig.track.shared().underruns.load(), 0u);
}

TEST(RenderLoop, NewAudioBeforeTheDrainWaitEndsRestartsIt) {
    Rig rig;
    rig.track.push(480);
    rig.track.end_input();
    rig.at(25ms, [&] { rig.track.push(480); });  // e.g. a track joined after the end
    // Without the new audio the end would have counted from 10 ms (drained at 60 ms); it counts
    // from 40 ms instead, so `drained` comes at 90 ms.
    rig.at(85ms, [&] { EXPECT_FALSE(rig.track.shared().drained.load()); });
    rig.at(92ms, [&] { EXPECT_TRUE(rig.track.shared().drained.load()); });
    rig.stop_at(95ms);
    rig.run();
}

struct FailureCase {
    const char* name;
    std::function<void(Rig&)> script;
    std::chrono::nanoseconds failed_at;
    std::string error;
};

TEST(RenderLoop, FailuresReachThePlayerNamingTheDevice) {
    const std::string silent = "출력 오류: 장치가 1초 동안 응답하지 않았어요 (연결이 끊겼을 수 있어요) (장치: DAC)";
    const FailureCase cases[] = {
        {"device silent for a second", [](Rig& rig) { rig.host->set_responds("dac", false); }, 1000ms, silent},
        {"wait failed",
         [](Rig& rig) {
             rig.at(30ms, [&rig] { rig.host->fail("dac", "wait", audio::Failure{audio::Fault::Failed, "bad handle"}); });
         },
         30ms, silent},
        {"device removed",
         [](Rig& rig) { rig.at(35ms, [&rig] { rig.host->remove_endpoint("dac"); }); }, 40ms,
         "출력 장치가 빠졌거나 꺼졌어요 (DAC). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요"},
        {"write failed",
         [](Rig& rig) {
             rig.at(35ms, [&rig] { rig.host->fail("dac", "write", audio::Failure{audio::Fault::Failed, "E_POINTER"}); });
         },
         40ms, "출력 오류: E_POINTER (장치: DAC)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.track.push(2 * kRate);
        c.script(rig);
        rig.stop_at(5s);  // not reached
        test::LogCapture logs;
        rig.run();
        support::flush_realtime_log();
        EXPECT_EQ(rig.clock().elapsed(), c.failed_at);
        EXPECT_EQ(rig.track.shared().output_error().value_or(""), c.error);
        EXPECT_TRUE(logs.contains("출력 장치에 소리를 보내다 멈춤: " + c.error));
        EXPECT_EQ(rig.client_calls().back().name, "stop");
    }
}

TEST(RenderLoop, FailureWarningIsWholeAndLoggedBeforeThePlayerSeesIt) {
    // A USB device's name as ALSA gives it: the sentence runs past 200 bytes.
    const std::string name = "Scarlett 2i2 4th Gen: USB Audio";
    Rig rig(true, OutputMode::Events, name);
    rig.track.push(2 * kRate);
    rig.at(35ms, [&rig] { rig.host->remove_endpoint("dac"); });
    rig.stop_at(5s);
    test::LogCapture logs;
    rig.run();
    // No drain of the real-time queue: the line is there when the loop returns.
    const std::string warning = "출력 장치에 소리를 보내다 멈춤: 출력 장치가 빠졌거나 꺼졌어요 (" + name +
                                "). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요";
    EXPECT_GT(warning.size(), support::realtime_log_message_max);
    EXPECT_TRUE(logs.contains(warning)) << testing::PrintToString(logs.messages());
}

TEST(RenderLoop, PollingTopsUpWhatThePaddingLeavesFree) {
    Rig rig(true, OutputMode::Polling);
    ASSERT_EQ(rig.stream.format.buffer_frames, 16u * 480u);
    rig.track.push(kRate);
    rig.stop_at(55ms);
    rig.run();
    const auto writes = rig.client_calls("write");
    ASSERT_GE(writes.size(), 5u);
    EXPECT_EQ(writes[0].frames, 16u * 480u);  // pre-fill: the whole buffer
    for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i].frames, 480u);  // one period played
}

TEST(RenderLoop, SharedEventsFillWhatThePaddingLeavesFree) {
    Rig rig(false, OutputMode::Events);
    ASSERT_EQ(rig.stream.format.buffer_frames, 4u * 480u);
    rig.track.push(kRate);
    rig.stop_at(35ms);
    rig.run();
    const auto writes = rig.client_calls("write");
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0].frames, 4u * 480u);
    EXPECT_EQ(writes[1].frames, 480u);
    // Float samples: 8 bytes a stereo frame.
    EXPECT_EQ(rig.host->written("dac").size(), 8u * 480u * (4 + writes.size() - 1));
}

// A shared event-driven stream in a device format that only exclusive streams get from the
// output's own opening, made by hand: it leaves room in the sizes the device's periods give.
dev::DeviceStream hand_made_stream(audio::FakeHost& host, engine::output::SampleFormat format) {
    auto enumerator = host.create_enumerator();
    auto endpoint = (*enumerator)->default_endpoint();
    auto client = (*endpoint)->activate();
    dev::DeviceStream stream;
    stream.wave = dev::wave_format_for(format, kRate, 2);
    EXPECT_TRUE((*client)->initialize(audio::ShareMode::Shared, true, 4 * 100'000, 0, stream.wave));
    stream.client = std::move(*client);
    stream.format.device = "DAC";
    stream.format.rate = kRate;
    stream.format.channels = 2;
    stream.format.share = engine::output::ShareMode::Shared;
    stream.format.mode = OutputMode::Events;
    stream.format.format = format;
    stream.format.buffer_frames = *stream.client->buffer_size();
    return stream;
}

// The narrow formats' device words, written out here from their definition.
std::vector<std::byte> narrow_words(engine::output::SampleFormat format, const std::vector<std::int32_t>& samples) {
    std::vector<std::byte> bytes;
    const int first = format == engine::output::SampleFormat::Int16 ? 2 : 1;  // lowest byte kept
    for (auto sample : samples) {
        const auto bits = static_cast<std::uint32_t>(sample);
        for (int b = first; b < 4; ++b) bytes.push_back(std::byte((bits >> (8 * b)) & 0xFF));
    }
    return bytes;
}

TEST(RenderLoop, NarrowFormatsCarryNoBytesOfALongerPeriodIntoAShorterOne) {
    using engine::output::SampleFormat;
    for (const auto format : {SampleFormat::Int16, SampleFormat::Int24Packed}) {
        SCOPED_TRACE(std::string(engine::output::display_text(format)));
        // Each period shorter than the one before it but the first.
        Rig rig(false, OutputMode::Events, "DAC",
                [](audio::FakeEndpointScript& dac) { dac.periods = {1500, 96, 1000, 17, 480}; });
        rig.stream = hand_made_stream(*rig.host, format);
        rig.track.push(kRate);
        rig.stop_at(100ms);
        rig.run();
        EXPECT_EQ(rig.track.shared().output_error(), std::nullopt);
        const auto written = rig.host->written("dac");
        const auto expected = narrow_words(format, rig.track.pushed());
        const std::size_t frame_bytes = format == SampleFormat::Int16 ? 4 : 6;
        // The pre-fill and at least one round of the periods.
        ASSERT_GE(written.size(), (1920u + 1500 + 96 + 1000 + 17 + 480) * frame_bytes);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));
    }
}

struct ModeCase {
    const char* name;
    bool exclusive;
    OutputMode mode;
};
const ModeCase kModes[] = {{"shared, events", false, OutputMode::Events},
                           {"exclusive, events", true, OutputMode::Events},
                           {"exclusive, polling", true, OutputMode::Polling}};

TEST(RenderLoop, ADeviceThatWakesTheLoopButTakesNothingEndsPlaybackAfterASecond) {
    const std::string silent = "출력 오류: 장치가 1초 동안 응답하지 않았어요 (연결이 끊겼을 수 있어요) (장치: DAC)";
    for (const auto& c : kModes) {
        // An exclusive event-driven stream refills its whole buffer at every event, without asking
        // the device what it played: the device's refusal of the write ends it at once instead.
        if (c.exclusive && c.mode == OutputMode::Events) continue;
        SCOPED_TRACE(c.name);
        Rig rig(c.exclusive, c.mode, "DAC", [](audio::FakeEndpointScript& dac) { dac.takes_nothing = true; });
        rig.track.push(2 * kRate);
        rig.stop_at(5s);  // not reached
        rig.run();
        // Pre-filled at 0; the first pass without room at 10 ms, and a second later it gives up.
        EXPECT_EQ(rig.clock().elapsed(), 1010ms);
        EXPECT_EQ(rig.track.shared().output_error().value_or(""), silent);
    }
}

TEST(RenderLoop, AfterTheEndADeviceThatNeverBlocksGetsSilenceNoFasterThanRealTime) {
    for (const auto& c : kModes) {
        SCOPED_TRACE(c.name);
        Rig rig(c.exclusive, c.mode, "DAC", [](audio::FakeEndpointScript& dac) { dac.never_blocks = true; });
        const std::uint64_t track_frames = 10 * 480;
        rig.track.push(track_frames);
        rig.track.end_input();
        rig.stop_at(1s);
        rig.run();
        EXPECT_TRUE(rig.track.shared().drained.load());
        // The track, the buffer its end fell in and the first one of silence, then at most the
        // silence the time since then holds, a thousandth more and the two buffers it may run
        // ahead. (Unpaced: ten to forty times as much.)
        const std::uint64_t buffer = rig.stream.format.buffer_frames;
        const std::uint64_t frames = rig.host->written("dac").size() / rig.stream.wave.block_align;
        const auto elapsed_frames = static_cast<std::uint64_t>(rig.clock().elapsed() / 1us) * kRate / 1'000'000;
        EXPECT_LE(rig.clock().elapsed(), 1s + 2 * std::chrono::nanoseconds(buffer * 1'000'000'000 / kRate));
        EXPECT_GE(frames, track_frames + kRate / 2);
        EXPECT_LE(frames, track_frames + elapsed_frames + elapsed_frames / 1000 + 4 * buffer);
    }
}

}  // namespace
