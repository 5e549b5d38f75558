// Device listing, the mix-format text and the exclusive-format probe, against the scripted
// audio system.

#include "engine/output/device/devices.h"
#include "tests/audio_devices/fake_devices.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

namespace {

namespace audio = platform::audio;
namespace dev = engine::output::device;
using engine::output::SampleFormat;
using engine::output::SupportedFormat;
using test_devices::endpoint;

// Checks how output endpoints are listed, how a mix format is put into words, which exclusive
// formats a probe finds and whether exclusive mode would reach the device itself. The device tests
// script a FakeHost with endpoints, a default and sometimes failures, hand it to one function of
// dev, and compare the result, the recorded calls or the captured log. The builder here returns a
// new host on each call, with three active endpoints and an unplugged one, so a failure scripted
// in one test stays out of the others.
std::shared_ptr<audio::FakeHost> three_devices() {
    auto host = std::make_shared<audio::FakeHost>();
    auto hdmi = endpoint("hdmi", "HDMI Output");
    hdmi.channel_maps = {"FL FR", "FL FR LFE FC RL RR"};
    host->add_endpoint(hdmi);
    auto spk = endpoint("spk", "Speakers");
    spk.mix_format = audio::fake_mix_format(44100, 2, 16, audio::SubFormat::Pcm);
    host->add_endpoint(spk);
    auto buds = endpoint("buds", "");
    // Leaves the name absent rather than empty; the listing is expected to turn that into "". The
    // enumerator name set next is what sets this endpoint apart as Bluetooth.
    buds.friendly_name.reset();
    buds.enumerator_name = "BTHHFENUM";
    host->add_endpoint(buds);
    // Unplugged, so it must not be listed: four endpoints are added and three come back.
    host->add_endpoint([] {
        auto old = endpoint("old", "Old DAC");
        old.state = audio::DeviceState::Unplugged;
        return old;
    }());
    host->set_default("spk");
    // Differs from the order of adding (hdmi, spk, buds), so a listing that ignored the
    // enumeration order would fail the index checks.
    host->set_active_order({"spk", "buds", "hdmi"});
    host->fail("buds", "activate", audio::Failure{audio::Fault::Failed, "no client"}, -1);
    return host;
}

TEST(ListDevices, ListsActiveEndpointsInOrderWithTheirFlags) {
    auto listed = dev::list_devices(three_devices());
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // successful result.
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 3u);
    const auto& spk = (*listed)[0];
    EXPECT_EQ(spk.id, "spk");
    EXPECT_EQ(spk.name, "Speakers");
    EXPECT_EQ(spk.mix_format, "44.1 kHz / 16bit 정수 / 2 ch");
    EXPECT_TRUE(spk.is_default);
    EXPECT_FALSE(spk.bluetooth);
    const auto& buds = (*listed)[1];
    EXPECT_EQ(buds.id, "buds");
    EXPECT_EQ(buds.name, "");  // unreadable, still listed
    // A client that cannot be activated costs the entry its format, not its place: the failure's
    // own message is put in the text instead.
    EXPECT_EQ(buds.mix_format, "알 수 없음 (출력 오류: no client)");
    EXPECT_FALSE(buds.is_default);
    EXPECT_TRUE(buds.bluetooth);
    const auto& hdmi = (*listed)[2];
    // The builder gives hdmi no mix format, so this is the scripted endpoint's preset one.
    EXPECT_EQ(hdmi.mix_format, "48 kHz / 32bit 실수 / 2 ch");
    EXPECT_EQ(hdmi.channel_maps, (std::vector<std::string>{"FL FR", "FL FR LFE FC RL RR"}));
    EXPECT_TRUE(spk.channel_maps.empty());
    EXPECT_FALSE(hdmi.is_default);
}

TEST(ListDevices, NoEndpointsGiveAnEmptyList) {
    // Having no endpoints is a success with an empty list, not an error; callers have to tell the
    // two apart.
    auto listed = dev::list_devices(std::make_shared<audio::FakeHost>());
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
}

// No default is set here. The identifier of "b" cannot be read and comes out as "", and that entry
// alone is flagged as default; "a", whose identifier is readable, is not.
TEST(ListDevices, WithoutADefaultOnlyAnUnreadableIdentifierMatchesIt) {
    auto host = std::make_shared<audio::FakeHost>();
    host->add_endpoint(endpoint("a", "A"));
    host->add_endpoint(endpoint("b", "B"));
    host->fail("b", "id", audio::Failure{audio::Fault::Failed, "no id"}, -1);
    auto listed = dev::list_devices(host);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_FALSE((*listed)[0].is_default);
    EXPECT_EQ((*listed)[1].id, "");
    EXPECT_TRUE((*listed)[1].is_default);
}

TEST(ListDevices, EnumerationFailuresFailTheWholeListing) {
    for (const char* call : {"create_enumerator", "active_endpoints", "count", "item"}) {
        SCOPED_TRACE(call);
        // A new host for each call name, so that exactly one step of the enumeration is scripted
        // to fail per round.
        auto host = three_devices();
        host->fail("", call, audio::Failure{audio::Fault::DeviceInvalidated, "gone"});
        auto listed = dev::list_devices(host);
        ASSERT_FALSE(listed);
        // The fault decides the wording: the scripted "gone" does not appear, and no device is
        // named because the listing as a whole failed.
        EXPECT_EQ(listed.error().text(),
                  "출력 장치가 빠졌거나 꺼졌어요. 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요");
    }
}

TEST(DescribeMixFormat, WritesRateDepthKindAndChannels) {
    // Arguments run rate, channels, bits, kind. A kind that is neither integer nor float is
    // written as "?" while the other parts stay readable.
    auto other = audio::fake_mix_format(96000, 8, 24, audio::SubFormat::Other);
    auto plain_pcm = audio::fake_mix_format(22050, 1, 16, audio::SubFormat::Pcm);
    // Now the tag itself says PCM, without an extensible subformat to consult, and the text must
    // still call it integer.
    plain_pcm.format_tag = audio::WaveFormat::kTagPcm;
    const std::pair<audio::WaveFormat, std::string> cases[] = {
        {audio::fake_mix_format(48000, 2, 32, audio::SubFormat::IeeeFloat), "48 kHz / 32bit 실수 / 2 ch"},
        {audio::fake_mix_format(44100, 2, 16, audio::SubFormat::Pcm), "44.1 kHz / 16bit 정수 / 2 ch"},
        {audio::fake_mix_format(352800, 2, 24, audio::SubFormat::Pcm), "352.8 kHz / 24bit 정수 / 2 ch"},
        {other, "96 kHz / 24bit ? / 8 ch"},
        {plain_pcm, "22.05 kHz / 16bit 정수 / 1 ch"},
        // A path that takes the stream's own rate and channels.
        {audio::fake_mix_format(0, 0, 32, audio::SubFormat::IeeeFloat), "트랙 샘플레이트 그대로 / 32bit 실수 / 트랙 채널 수 그대로"},
        {audio::fake_mix_format(0, 2, 16, audio::SubFormat::Pcm), "트랙 샘플레이트 그대로 / 16bit 정수 / 2 ch"},
    };
    // The rate is divided by 1000 and keeps only the decimals it needs: 48000 gives 48, 352800
    // gives 352.8 and 22050 gives 22.05. Zero is no number to print but stands for following the
    // track, separately for rate and channels.
    for (const auto& [format, text] : cases) EXPECT_EQ(dev::describe_mix_format(format), text);
}

TEST(ProbeExclusiveFormats, ListsTheAcceptedStereoFormatsOfTheGrid) {
    auto host = std::make_shared<audio::FakeHost>();
    auto dac = endpoint("dac", "DAC");
    // Names are container/valid bits, so "32/24" must come back as Int24In32 and "32/32" as Int32.
    // Two forms at two rates make the four entries expected below, ordered by rate and then by
    // form.
    dac.exclusive_accepts = test_devices::accepting({"32/24", "32/32"}, {44100, 48000});
    host->add_endpoint(dac);
    host->set_default("dac");
    auto probed = dev::probe_formats(host, "dac");
    ASSERT_TRUE(probed) << probed.error().text();
    const std::vector<SupportedFormat> expected{
        {44100, 2, SampleFormat::Int24In32},
        {44100, 2, SampleFormat::Int32},
        {48000, 2, SampleFormat::Int24In32},
        {48000, 2, SampleFormat::Int32},
    };
    EXPECT_EQ(*probed, expected);
    // Ten rates, five kinds each, always stereo.
    const auto queried = host->calls_named("supports_exclusive");
    std::vector<std::uint32_t> rates;
    for (const auto& call : queried) {
        EXPECT_EQ(call.format->channels, 2);
        // Adds a rate only when it differs from the previous query's, which folds the queries for
        // one rate into one entry. A rate taken up again later would appear twice and fail the
        // comparison, so this also checks that the rates are asked in ascending order.
        if (rates.empty() || rates.back() != call.format->samples_per_sec) rates.push_back(call.format->samples_per_sec);
    }
    EXPECT_EQ(rates, (std::vector<std::uint32_t>{44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600,
                                                 768000}));
}

TEST(ProbeExclusiveFormats, QueryFailuresSkipOnlyTheirEntry) {
    auto host = std::make_shared<audio::FakeHost>();
    auto dac = endpoint("dac", "DAC");
    dac.exclusive_accepts = test_devices::accepting({"16/16", "32/32"}, {44100});
    host->add_endpoint(dac);
    host->set_default("dac");
    // Fails one query only. It lands on 16/16 at 44100, which the device would have accepted, so
    // Int16 is absent from the result while Int32, asked later, is still found.
    host->fail("dac", "supports_exclusive", audio::Failure{audio::Fault::Failed, "flaky"}, 1);
    auto probed = dev::probe_formats(host, std::nullopt);
    ASSERT_TRUE(probed) << probed.error().text();
    EXPECT_EQ(*probed, (std::vector<SupportedFormat>{{44100, 2, SampleFormat::Int32}}));
}

TEST(ProbeExclusiveFormats, MissingEndpointProbesTheDefaultWithAWarning) {
    auto host = std::make_shared<audio::FakeHost>();
    auto dac = endpoint("dac", "DAC");
    dac.exclusive_accepts = test_devices::accepting({"16/16"}, {44100});
    host->add_endpoint(dac);
    host->set_default("dac");
    // Capturing has to begin before the probe, since the warning is logged while the endpoint is
    // being chosen.
    test::LogCapture logs;
    auto probed = dev::probe_formats(host, "usb-gone");
    ASSERT_TRUE(probed) << probed.error().text();
    EXPECT_EQ(*probed, (std::vector<SupportedFormat>{{44100, 2, SampleFormat::Int16}}));
    EXPECT_TRUE(logs.contains("고른 출력 장치를 쓸 수 없어 시스템 기본 장치로 열어요: usb-gone (상태 none) → DAC"));
}

TEST(ProbeExclusiveFormats, FailsOnlyWithoutADeviceOrAClient) {
    auto host = std::make_shared<audio::FakeHost>();
    auto probed = dev::probe_formats(host, std::nullopt);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text(), "출력 장치를 찾을 수 없어요: 시스템 기본 출력 장치 (연결된 출력 장치가 없어요)");

    // The same host goes on to the second failure: there is now a device, but its client cannot be
    // activated. Unlike a failed format query, this ends the probe, as no format could be asked at
    // all.
    host->add_endpoint(endpoint("dac", "DAC"));
    host->set_default("dac");
    host->fail("dac", "activate", audio::Failure{audio::Fault::DeviceInUse, "busy"});
    probed = dev::probe_formats(host, std::nullopt);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text(), "다른 앱이 장치를 독점 모드로 사용 중이에요");
}

TEST(ExclusiveReachesDevice, AsksTheEndpointAnOpeningWouldUseAndSaysNothingOfTheFallBack) {
    auto host = std::make_shared<audio::FakeHost>();
    auto path = endpoint("default", "기본 장치");
    // A converting path stands between the application and the hardware, so exclusive mode on it
    // does not reach the device.
    path.converts = true;
    host->add_endpoint(path);
    host->add_endpoint(endpoint("hw", "DAC"));
    host->add_endpoint([] {
        auto old = endpoint("old", "Old DAC");
        old.state = audio::DeviceState::Unplugged;
        return old;
    }());
    host->set_default("default");
    struct Case {
        std::optional<std::string> endpoint;
        bool reaches;
    };
    // No choice leads to the converting default and gives false; "hw" is asked directly and gives
    // true; "old" is unplugged, so the converting default answers for it and gives false.
    const Case cases[] = {{std::nullopt, false}, {"hw", true}, {"old", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint.value_or("the default"));
        test::LogCapture logs;
        EXPECT_EQ(dev::exclusive_reaches_device(host, c.endpoint), c.reaches);
        // front() runs only if the check fails, that is, when there is at least one message.
        EXPECT_TRUE(logs.messages().empty()) << logs.messages().front();  // the opening says it, once
    }
    // Nothing to open: the opening fails by itself, and no line speaks against exclusive mode.
    host->set_default(std::nullopt);
    EXPECT_TRUE(dev::exclusive_reaches_device(host, std::nullopt));
}

}  // namespace
