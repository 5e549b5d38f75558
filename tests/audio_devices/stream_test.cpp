// Endpoint choice, the exclusive try order, shared-mode notes, period alignment and the failure
// mapping, against the scripted audio system.

#include "engine/output/device/stream.h"
#include "tests/audio_devices/fake_devices.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

namespace {

namespace audio = platform::audio;
namespace dev = engine::output::device;
using engine::output::FormatRequest;
using engine::output::OutputMode;
using test_devices::accepting;
using test_devices::endpoint;
using test_devices::warnings;

// ---- select_device ----

struct SelectCase {
    // One row sets up the same two endpoints, spk and usb, and varies what was chosen, whether a
    // default is set and what state usb is in. The expected texts are compared whole, so a change
    // to the wording, the order or the punctuation of a message breaks the row.
    const char* name;
    std::optional<std::string> chosen;
    bool has_default;
    // Active, Unplugged, NotPresent and Disabled each appear in a row. A chosen endpoint in one of
    // the last three is passed over for the default, although the enumerator still knows it.
    audio::DeviceState usb_state;
    // With no value here the messages name the device by its identifier: the row without a
    // readable name expects usb where the neighbouring rows say USB DAC.
    std::optional<std::string> usb_name;
    // Expected: the selected endpoint's id, or the failure's display text.
    std::string outcome;
    std::optional<std::string> note;
    // The full list of warnings, so an empty list also asserts that the selection stayed quiet. A
    // fallback to the default warns once; a failure to select anything does not warn.
    std::vector<std::string> warns;
};

// A chosen device that cannot be used is replaced by the default, and the swap is reported twice:
// as a note for the user and as a warning that also gives the state. With no default to fall back
// on, the error depends on the choice: nothing chosen gives "not found", a chosen but disabled
// device gives "removed" with that device's name.
TEST(SelectDevice, ChoosesTheEndpointOrFallsBackToTheDefault) {
    const std::string fallback_note_usb =
        "고른 출력 장치가 연결되어 있지 않아 시스템 기본 장치로 재생해요 (고른 장치: USB DAC, 지금: Speakers). 설정 → 출력에서 바꿀 수 있어요";
    const SelectCase cases[] = {
        {"default endpoint", std::nullopt, true, audio::DeviceState::Active, "USB DAC", "spk", std::nullopt, {}},
        {"no default endpoint", std::nullopt, false, audio::DeviceState::Active, "USB DAC",
         "출력 장치를 찾을 수 없어요: 시스템 기본 출력 장치 (연결된 출력 장치가 없어요)", std::nullopt, {}},
        {"chosen and active", "usb", true, audio::DeviceState::Active, "USB DAC", "usb", std::nullopt, {}},
        {"chosen but unplugged", "usb", true, audio::DeviceState::Unplugged, "USB DAC", "spk", fallback_note_usb,
         {"고른 출력 장치를 쓸 수 없어 시스템 기본 장치로 열어요: USB DAC (상태 Unplugged) → Speakers"}},
        {"unplugged without a readable name", "usb", true, audio::DeviceState::NotPresent, std::nullopt, "spk",
         "고른 출력 장치가 연결되어 있지 않아 시스템 기본 장치로 재생해요 (고른 장치: usb, 지금: Speakers). 설정 → 출력에서 바꿀 수 있어요",
         {"고른 출력 장치를 쓸 수 없어 시스템 기본 장치로 열어요: usb (상태 NotPresent) → Speakers"}},
        {"unknown identifier", "{0.0.0.00000000}.{gone}", true, audio::DeviceState::Active, "USB DAC", "spk",
         "고른 출력 장치가 연결되어 있지 않아 시스템 기본 장치로 재생해요 (고른 장치: {0.0.0.00000000}.{gone}, 지금: Speakers). 설정 → 출력에서 바꿀 수 있어요",
         {"고른 출력 장치를 쓸 수 없어 시스템 기본 장치로 열어요: {0.0.0.00000000}.{gone} (상태 none) → Speakers"}},
        {"unplugged and no default", "usb", false, audio::DeviceState::Disabled, "USB DAC",
         "출력 장치가 빠졌거나 꺼졌어요 (USB DAC). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio::FakeHost host;
        host.add_endpoint(endpoint("spk", "Speakers"));
        // The name given here is a placeholder. The next line replaces it with the row's optional,
        // which can also be empty of any value, a case the helper's string argument is not used
        // for.
        auto usb = endpoint("usb", "");
        usb.friendly_name = c.usb_name;
        usb.state = c.usb_state;
        host.add_endpoint(usb);
        // Both endpoints exist in every row, so the rows without a default show that an active
        // endpoint is not picked merely because it is there. In the "no default endpoint" row spk
        // and usb are both available and the selection still fails.
        if (c.has_default) host.set_default("spk");
        test::LogCapture logs;

        auto selected = dev::select_device(host, c.chosen);
        // The outcome column holds an identifier or an error text, and this branch decides which
        // one it is compared with. A row that succeeds where an error was expected therefore fails
        // on the comparison of the identifier with the text.
        if (selected) {
            EXPECT_EQ(selected->device->id().value(), c.outcome);
            EXPECT_EQ(selected->note, c.note);
        } else {
            EXPECT_EQ(selected.error().text(), c.outcome);
        }
        EXPECT_EQ(warnings(logs), c.warns);
    }
}

// The failure comes before any endpoint is known, so the mapped text carries the system's message
// without the device suffix that failures after selection get.
TEST(SelectDevice, EnumeratorFailureIsMapped) {
    audio::FakeHost host;
    host.fail("", "create_enumerator", audio::Failure{audio::Fault::Failed, "COM not ready"});
    auto selected = dev::select_device(host, std::nullopt);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().text(), "출력 오류: COM not ready");
}

// ---- exclusive mode ----

struct ExclusiveCase {
    const char* name;
    // 0 stands for a lossy source, which has no depth of its own: the refusal text then says so in
    // place of a bit count.
    std::uint16_t bits;
    // Forms are written as container bits, then valid bits: 32/24 is a 24-bit sample in a 4-byte
    // container, 24/24 is packed into 3 bytes. The suffix "plain" marks the basic PCM header
    // without the extensible part.
    std::vector<std::string> accepts;
    // Each question put to the device, in order and including the refused ones. The list ends at
    // the first accepted form, so it pins both the order and the early stop.
    std::vector<std::string> queried;
    // The opened format's display text, or the failure's display text.
    std::string outcome;
    std::vector<std::string> notes;
};

// The order depends on the depth of the source. A 16-bit source may go into a wider format without
// a note, but 24 and 32 bits are refused rather than cut: on a device that takes just 16/16, a
// 24-bit request asks for 32/24, 24/24, 32/32 and 32/32 plain, then fails. A lossy source may end
// at 16/16, and a 64-bit one is reduced with a note. Where the samples fill the container, at
// 16/16 and 32/32, a refused extensible header is followed by the plain one.
TEST(OpenDeviceStream, ExclusiveTriesTheFormatsOfTheRequestedDepthInOrder) {
    const ExclusiveCase cases[] = {
        {"16 bits, all accepted", 16, {"16/16", "24/24", "32/24", "32/32"}, {"16/16"}, "16bit 정수", {}},
        {"16 bits on a 24-in-32 device", 16, {"32/24"}, {"16/16", "16/16 plain", "32/24"},
         "24bit 정수 (4바이트 컨테이너)", {}},
        {"16 bits on a packed-24 device", 16, {"24/24"}, {"16/16", "16/16 plain", "32/24", "24/24"},
         "24bit 정수 (3바이트)", {}},
        {"24 bits on a 16-bit device", 24, {"16/16"}, {"32/24", "24/24", "32/32", "32/32 plain"},
         "장치가 독점 모드에서 이 포맷을 지원하지 않아요: 44.1 kHz / 24 bit / 2 ch (장치: DAC)", {}},
        {"24 bits on a 32-bit device", 24, {"32/32"}, {"32/24", "24/24", "32/32"}, "32bit 정수", {}},
        {"32 bits", 32, {"16/16", "32/24", "32/32"}, {"32/32"}, "32bit 정수", {}},
        {"32 bits on a 24-bit device", 32, {"32/24"}, {"32/32", "32/32 plain"},
         "장치가 독점 모드에서 이 포맷을 지원하지 않아요: 44.1 kHz / 32 bit / 2 ch (장치: DAC)", {}},
        {"lossy source", 0, {"16/16", "32/24", "32/32"}, {"32/24"}, "24bit 정수 (4바이트 컨테이너)", {}},
        {"lossy source on a 16-bit device", 0, {"16/16"}, {"32/24", "32/32", "32/32 plain", "24/24", "16/16"},
         "16bit 정수", {}},
        {"lossy source refused", 0, {}, {"32/24", "32/32", "32/32 plain", "24/24", "16/16", "16/16 plain"},
         "장치가 독점 모드에서 이 포맷을 지원하지 않아요: 44.1 kHz / 손실 압축 / 2 ch (장치: DAC)", {}},
        {"64 bits reduced", 64, {"32/24"}, {"32/24"}, "24bit 정수 (4바이트 컨테이너)",
         {"비트 심도 축소: 64bit → 24bit (장치가 더 높은 비트 심도를 지원하지 않음)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio::FakeHost host;
        auto dac = endpoint("dac", "DAC");
        dac.exclusive_accepts = accepting(c.accepts);
        host.add_endpoint(dac);
        host.set_default("dac");
        auto stream =
            dev::open_device_stream(host, std::nullopt, FormatRequest{44100, c.bits, 2, false}, true, OutputMode::Events);
        // Checked before looking at the result, so the rows that end in a refusal must also have
        // asked for the complete list first.
        EXPECT_EQ(test_devices::queried_forms(host), c.queried);
        if (stream) {
            EXPECT_EQ(engine::output::display_text(stream->format.format), c.outcome);
            EXPECT_EQ(stream->format.notes, c.notes);
            EXPECT_EQ(stream->format.share, engine::output::ShareMode::Exclusive);
        } else {
            EXPECT_EQ(stream.error().text(), c.outcome);
        }
    }
}

// Acceptance belongs to one exact header, not to the sample layout: this device refuses 16/16 in
// extensible form and takes the same samples with the plain header. The stream has to be
// initialised with the header that was accepted, or the device would turn down a format it had
// just agreed to.
TEST(OpenDeviceStream, ExclusiveInitialisesTheFormInWhichTheDeviceAcceptedIt) {
    audio::FakeHost host;
    auto dac = endpoint("dac", "DAC");
    dac.exclusive_accepts = test_devices::accepting_plain_only({"16/16"});
    host.add_endpoint(dac);
    host.set_default("dac");
    auto stream =
        dev::open_device_stream(host, std::nullopt, FormatRequest{44100, 16, 2, false}, true, OutputMode::Events);
    ASSERT_TRUE(stream) << stream.error().text();
    auto init = host.calls_named("initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(test_devices::form_name(*init[0].format), "16/16 plain");
    EXPECT_EQ(init[0].format->format_tag, 1);
    // Two channels of 2 bytes each.
    EXPECT_EQ(init[0].format->block_align, 4);
}

TEST(OpenDeviceStream, ExclusiveQueryTriesOtherChannelMasks) {
    audio::FakeHost host;
    auto dac = endpoint("dac", "DAC");
    // Six bits are set in 0x60F, one for each channel of the request. The first question uses
    // another mask and is refused; the next one changes just the mask, and comes before the plain
    // header would be tried.
    dac.exclusive_accepts = [](const audio::WaveFormat& f) { return f.extensible() && f.channel_mask == 0x60F; };
    host.add_endpoint(dac);
    host.set_default("dac");
    auto stream =
        dev::open_device_stream(host, std::nullopt, FormatRequest{48000, 32, 6, false}, true, OutputMode::Events);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(test_devices::queried_forms(host), (std::vector<std::string>{"32/32", "32/32 mask 0x60f"}));
}

// The device's period is turned into frames, rounded down to a whole number of 128-byte units and
// turned back into a duration. Both depths used here open in 4-byte containers, so a stereo frame
// is 8 bytes and a unit is 16 frames.
TEST(OpenDeviceStream, ExclusivePeriodIsAlignedTo128ByteBuffers) {
    struct PeriodCase {
        const char* name;
        std::uint32_t rate;
        std::uint16_t bits;
        OutputMode mode;
        // The default period first, then the minimum, both in units of 100 ns: 100'000 is 10 ms.
        audio::DevicePeriod device;
        // Also in units of 100 ns, with the fraction dropped: 432 frames at 44.1 kHz are
        // 97'959.18, so 97'959. An event-driven stream has a buffer of one period, a polled one of
        // sixteen.
        std::int64_t buffer_duration, periodicity;
        // The aligned period in nanoseconds, 97'959 times 100 in the first row, unless the lower
        // limit applies. It is filled in for event-driven streams too.
        std::chrono::nanoseconds polling;
    };
    const PeriodCase cases[] = {
        // 441 frames of 8 bytes round down to 432 (units of 16 frames).
        {"44.1 kHz, 24-in-32, events", 44100, 24, OutputMode::Events, {100'000, 30'000}, 97'959, 97'959,
         std::chrono::nanoseconds(9'795'900)},
        {"44.1 kHz, 24-in-32, polling", 44100, 24, OutputMode::Polling, {100'000, 30'000}, 16 * 97'959, 97'959,
         std::chrono::nanoseconds(9'795'900)},
        // 480 frames are already whole units.
        {"48 kHz, 32-bit", 48000, 32, OutputMode::Events, {100'000, 30'000}, 100'000, 100'000,
         std::chrono::nanoseconds(10'000'000)},
        // 441 frames round down to 432, below the minimum of 441: one unit more.
        {"rounded below the minimum", 44100, 24, OutputMode::Events, {100'000, 100'000}, 101'587, 101'587,
         std::chrono::nanoseconds(10'158'700)},
        // A short period: 24 frames round down to 16; the polling interval is at least 1 ms.
        {"short period", 48000, 32, OutputMode::Polling, {5'000, 3'000}, 16 * 3'333, 3'333,
         std::chrono::nanoseconds(1'000'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio::FakeHost host;
        auto dac = endpoint("dac", "DAC");
        dac.exclusive_accepts = accepting({"32/24", "32/32"}, {c.rate});
        dac.period = c.device;
        host.add_endpoint(dac);
        host.set_default("dac");
        auto stream = dev::open_device_stream(host, std::nullopt, FormatRequest{c.rate, c.bits, 2, false}, true, c.mode);
        ASSERT_TRUE(stream) << stream.error().text();
        auto init = host.calls_named("initialize");
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].event_callback, c.mode == OutputMode::Events);
        EXPECT_EQ(init[0].buffer_duration, c.buffer_duration);
        EXPECT_EQ(init[0].periodicity, c.periodicity);
        EXPECT_EQ(stream->polling_interval, c.polling);
    }
}

// The first initialize is refused for its alignment, after which the client's own buffer size, 448
// frames here, gives the period for the second attempt: 448 / 44100 s is 101'587 in units of 100
// ns.
TEST(OpenDeviceStream, UnalignedBufferIsRetriedOnceWithTheDevicesBufferPeriod) {
    audio::FakeHost host;
    auto dac = endpoint("dac", "DAC");
    dac.exclusive_accepts = accepting({"32/24"});
    dac.buffer_frames = 448;
    host.add_endpoint(dac);
    host.set_default("dac");
    host.fail("dac", "initialize", audio::Failure{audio::Fault::BufferSizeNotAligned, "not aligned"});
    test::LogCapture logs;
    auto stream =
        dev::open_device_stream(host, std::nullopt, FormatRequest{44100, 24, 2, false}, true, OutputMode::Events);
    ASSERT_TRUE(stream) << stream.error().text();
    auto init = host.calls_named("initialize");
    ASSERT_EQ(init.size(), 2u);
    EXPECT_EQ(init[1].periodicity, 101'587);
    EXPECT_EQ(init[1].buffer_duration, 101'587);
    // The retry runs on a newly activated client, not on the one whose initialize was refused.
    EXPECT_EQ(host.calls_named("activate").size(), 2u);
    EXPECT_EQ(warnings(logs), (std::vector<std::string>{"버퍼 정렬 문제로 주기를 101587(100ns)로 다시 맞춤"}));
}

// ---- shared mode ----

struct SharedCase {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::string enumerator;
    std::vector<std::string> notes;
};

// In shared mode the stream is opened at the source's rate and channel count, with float samples
// whatever its depth, and the system converts to the mixer's format, 48 kHz stereo here. The notes
// tell the user about each conversion, in a fixed order: mixer, rate, channels, Bluetooth.
TEST(OpenDeviceStream, SharedModeNotesWhatTheMixerDoes) {
    const std::string mixer = "시스템 믹서 경유 (다른 앱 소리와 믹싱, 시스템 볼륨 적용)";
    const SharedCase cases[] = {
        {"same rate and layout", 48000, 2, "HDAUDIO", {mixer}},
        {"resampled", 44100, 2, "HDAUDIO", {mixer, "시스템 리샘플링: 44.1 kHz → 48 kHz"}},
        {"resampled from a fractional rate", 352800, 2, "HDAUDIO", {mixer, "시스템 리샘플링: 352.8 kHz → 48 kHz"}},
        {"channels converted", 48000, 6, "HDAUDIO", {mixer, "시스템 채널 변환: 6 ch → 2 ch"}},
        {"bluetooth", 44100, 1, "bthenum",
         {mixer, "시스템 리샘플링: 44.1 kHz → 48 kHz", "시스템 채널 변환: 1 ch → 2 ch",
          "블루투스 전송: 무선 코덱(SBC·AAC·aptX 등)으로 다시 압축"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio::FakeHost host;
        auto spk = endpoint("spk", "Speakers");
        spk.enumerator_name = c.enumerator;
        host.add_endpoint(spk);
        host.set_default("spk");
        auto stream = dev::open_device_stream(host, std::nullopt, FormatRequest{c.rate, 16, c.channels, false}, false,
                                                 OutputMode::Events);
        ASSERT_TRUE(stream) << stream.error().text();
        EXPECT_EQ(stream->format.notes, c.notes);
        EXPECT_EQ(engine::output::display_text(stream->format.format), "32bit 실수");
        auto init = host.calls_named("initialize");
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].share, audio::ShareMode::Shared);
        EXPECT_EQ(test_devices::form_name(*init[0].format), "32f");
        EXPECT_EQ(init[0].format->samples_per_sec, c.rate);
        EXPECT_EQ(init[0].format->channels, c.channels);
        // 40 ms, four of the 10 ms periods. The periodicity stays 0, as a shared stream does not
        // choose its own.
        EXPECT_EQ(init[0].buffer_duration, 400'000);
        EXPECT_EQ(init[0].periodicity, 0);
    }
}

// A refused 40 ms buffer is not fatal: the second attempt asks for 10 ms, and the first error
// survives just in the warning. The retry must keep the requested mode, here polling without an
// event callback.
TEST(OpenDeviceStream, SharedBufferRefusedIsRetriedWithTheDefaultPeriod) {
    audio::FakeHost host;
    host.add_endpoint(endpoint("spk", "Speakers"));
    host.set_default("spk");
    host.fail("spk", "initialize", audio::Failure{audio::Fault::Failed, "invalid argument"});
    test::LogCapture logs;
    auto stream =
        dev::open_device_stream(host, std::nullopt, FormatRequest{48000, 16, 2, false}, false, OutputMode::Polling);
    ASSERT_TRUE(stream) << stream.error().text();
    auto init = host.calls_named("initialize");
    ASSERT_EQ(init.size(), 2u);
    EXPECT_EQ(init[1].buffer_duration, 100'000);
    EXPECT_FALSE(init[1].event_callback);
    EXPECT_EQ(warnings(logs), (std::vector<std::string>{"공유 모드 버퍼 400000(100ns) 실패, 기본값으로 재시도: invalid argument"}));
}

TEST(OpenDeviceStream, OpenedStreamIsDescribedAndCarriesTheFallbackNote) {
    audio::FakeHost host;
    host.add_endpoint(endpoint("spk", "Speakers"));
    auto usb = endpoint("usb", "USB DAC");
    usb.state = audio::DeviceState::Unplugged;
    host.add_endpoint(usb);
    host.set_default("spk");
    test::LogCapture logs;
    auto stream = dev::open_device_stream(host, "usb", FormatRequest{48000, 16, 2, false}, false, OutputMode::Events);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stream->format.device, "Speakers");
    // 40 ms at 48 kHz, which the log line below prints as 40.0 ms.
    EXPECT_EQ(stream->format.buffer_frames, 1920u);
    EXPECT_TRUE(stream->device_note.has_value());
    EXPECT_TRUE(logs.contains("장치 열림: Speakers · 공유 · 48 kHz · 32bit 실수 · 2 ch · 버퍼 40.0 ms (이벤트)"));
}

// ---- failures ----

TEST(MapDeviceError, SystemStatusesBecomeOutputErrors) {
    // The first four faults have wording of their own and drop the system's text; the other three
    // pass it on. An unaligned buffer gets no special message, since the opening code deals with
    // it by retrying.
    const std::pair<audio::Fault, std::string> cases[] = {
        {audio::Fault::DeviceInvalidated,
         "출력 장치가 빠졌거나 꺼졌어요. 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요"},
        {audio::Fault::UnsupportedFormat, "장치가 독점 모드에서 이 포맷을 지원하지 않아요: 장치가 포맷을 거부했어요"},
        {audio::Fault::DeviceInUse, "다른 앱이 장치를 독점 모드로 사용 중이에요"},
        {audio::Fault::ExclusiveModeNotAllowed,
         "ALSA에서 이 장치를 독점 모드로 열 수 없어요 (장치를 잡고 있는 프로그램을 닫거나 `veltaro-output devices`로 본 hw: 장치를 고르세요)"},
        {audio::Fault::BufferSizeNotAligned, "출력 오류: system text"},
        {audio::Fault::NotFound, "출력 오류: system text"},
        {audio::Fault::Failed, "출력 오류: system text"},
    };
    for (const auto& [fault, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(dev::map_device_error(audio::Failure{fault, "system text"}).text(), text);
    }
}

// A removed device gets the name filled in when it has none, and keeps the one it has. A general
// error gets the name as a suffix, while the busy message is left as it is.
TEST(MapDeviceError, DeviceContextNamesTheDevice) {
    using engine::output::OutputError;
    EXPECT_EQ(dev::with_device_context(OutputError::device_removed(""), "DAC").text(),
              "출력 장치가 빠졌거나 꺼졌어요 (DAC). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요");
    EXPECT_EQ(dev::with_device_context(OutputError::device_removed("USB"), "DAC").text(),
              "출력 장치가 빠졌거나 꺼졌어요 (USB). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요");
    EXPECT_EQ(dev::with_device_context(OutputError::other("boom"), "DAC").text(), "출력 오류: boom (장치: DAC)");
    EXPECT_EQ(dev::with_device_context(OutputError::device_busy(), "DAC").text(),
              "다른 앱이 장치를 독점 모드로 사용 중이에요");
}

// Each row breaks a different step of the opening, and the caller's text and the log line must
// agree. The log adds the device, the share mode and the output mode in front, which matters for
// the busy error, whose own text does not name the device.
TEST(OpenDeviceStream, FailureAfterSelectionIsMappedNamedAndLoggedOnce) {
    struct FailureCase {
        const char* call;
        audio::Fault fault;
        bool exclusive;
        std::string display;
        std::string log;
    };
    const FailureCase cases[] = {
        {"initialize", audio::Fault::DeviceInUse, true, "다른 앱이 장치를 독점 모드로 사용 중이에요",
         "출력 장치를 열지 못함 (DAC · 독점 · Events): 다른 앱이 장치를 독점 모드로 사용 중이에요"},
        {"activate", audio::Fault::Failed, false, "출력 오류: no interface (장치: DAC)",
         "출력 장치를 열지 못함 (DAC · 공유 · Events): 출력 오류: no interface (장치: DAC)"},
        {"buffer_size", audio::Fault::DeviceInvalidated, false,
         "출력 장치가 빠졌거나 꺼졌어요 (DAC). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요",
         "출력 장치를 열지 못함 (DAC · 공유 · Events): 출력 장치가 빠졌거나 꺼졌어요 (DAC). 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요"},
        // A busy device cannot even answer the format question.
        {"supports_exclusive", audio::Fault::DeviceInUse, true, "다른 앱이 장치를 독점 모드로 사용 중이에요",
         "출력 장치를 열지 못함 (DAC · 독점 · Events): 다른 앱이 장치를 독점 모드로 사용 중이에요"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        audio::FakeHost host;
        auto dac = endpoint("dac", "DAC");
        // The 16-bit request has to be accepted here, or the exclusive row that breaks initialize
        // would stop at the format question and report an unsupported format instead.
        dac.exclusive_accepts = accepting({"16/16"});
        host.add_endpoint(dac);
        host.set_default("dac");
        host.fail("dac", c.call, audio::Failure{c.fault, "no interface"}, -1);
        test::LogCapture logs;
        auto stream = dev::open_device_stream(host, std::nullopt, FormatRequest{44100, 16, 2, false}, c.exclusive,
                                                 OutputMode::Events);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().text(), c.display);
        // Comparing the whole list also catches a second warning for the same failure, for
        // instance one from a retry.
        EXPECT_EQ(warnings(logs), (std::vector<std::string>{c.log}));
    }
}

// With no endpoint at all the selection fails before there is a device to name. The error goes
// back to the caller, and the log must stay empty at every level, not just without warnings.
TEST(OpenDeviceStream, SelectionFailureIsReturnedWithoutALogLine) {
    audio::FakeHost host;
    test::LogCapture logs;
    auto stream =
        dev::open_device_stream(host, std::nullopt, FormatRequest{44100, 16, 2, false}, true, OutputMode::Events);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), "출력 장치를 찾을 수 없어요: 시스템 기본 출력 장치 (연결된 출력 장치가 없어요)");
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
