// DSF and DFF files through the player: its header reader, and whole tracks pulled from the
// output as DoP and as converted PCM.

#include "tests/dsd/dsd_files.h"

#include "engine/dsp/settings.h"
#include "engine/output/null.h"
#include "engine/player/player.h"
#include "tests/common/eventually.h"
#include "tests/doubles/scripted_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace dsd_test;
using engine::output::SampleFormat;

namespace {

// What one playback run delivered. The samples vector leaves out the silence that a period was
// padded with, so it can be compared with the decoded track, while the device vector keeps every
// period whole, so it shows whether something continues across gaps.
struct Pulled {
    std::vector<std::int32_t> samples;  // the frames taken from the ring, as the device got them
    std::vector<std::int32_t> device;   // every sample of every period, silence included
    bool ended = false;
};

// Plays the part of the device: renders period after period until a fill reports the end. It gives
// up early if no source turns up, if a render yields nothing, or after 5000 periods, and ended
// then stays false, so callers must assert ended before they trust the samples.
Pulled pull_all(test::PullControl& control, std::size_t frames_per_period) {
    Pulled pulled;
    for (int period = 0; period < 5000 && !pulled.ended; ++period) {
        if (!test::eventually([&] { return control.has_source(); })) break;
        auto fill = control.render(frames_per_period);
        if (!fill) break;
        const auto buffer = control.last_buffer();
        pulled.device.insert(pulled.device.end(), buffer.begin(), buffer.end());
        // The factor 2 is the channel count, so this helper serves stereo tracks only: a full
        // period of 1764 frames adds 3528 samples here.
        pulled.samples.insert(pulled.samples.end(), buffer.begin(),
                              buffer.begin() + static_cast<std::ptrdiff_t>(fill->frames * 2));
        pulled.ended = fill->ended;
        // An empty period that isn't the end means the ring has run dry for the moment. Without
        // the pause the loop could spend its 5000 periods before the track is delivered.
        if (fill->frames == 0 && !pulled.ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pulled;
}

// Opens in exclusive mode with DoP allowed in the options, so whether a track goes out as DoP or
// PCM depends on the formats passed in. The caller keeps its own share of the control to pull
// periods from the output later.
std::expected<engine::player::Player, engine::player::PlayerError> open_player(
    const std::filesystem::path& path, std::vector<engine::output::SupportedFormat> formats,
    std::shared_ptr<test::PullControl> control) {
    test::OutputScript script;
    script.probe = std::move(formats);
    engine::player::PlayerOptions options;
    options.dsd_dop = true;
    return engine::player::Player::open(engine::player::TrackRequest{.location = file_at(path)},
                                        std::make_unique<test::ScriptedOutput>(script, std::move(control)), true,
                                        engine::DspShared::create(), options);
}

}  // namespace

// A file that can't be opened must come back as an error, not as a header with empty fields.
TEST(DsdPlayer, HeaderReaderGivesRateAndChannels) {
    test::TempDir dir;
    const auto openers = engine::player::TrackOpeners::standard();
    auto header = openers.read_dsd_header(file_at(write(dir, "h.dff", dff_file(Channels(6, Bytes(16, 0x69)), 5644800))));
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(header->dsd_rate, 5644800u);
    EXPECT_EQ(header->channels, 6u);
    EXPECT_FALSE(openers.read_dsd_header(file_at(dir / "missing.dsf")));
}

// A device that lists DSD64's DoP rate gets the file's bits unchanged, 16 per channel and frame,
// under markers alternating 0x05 and 0xFA without a break.
TEST(DsdPlayer, PlaysDopBitForBit) {
    test::TempDir dir;
    const std::size_t bytes = 2822400 / 8 / 5;  // 0.2 s
    Channels data(2, Bytes(bytes));
    // The term i / 256 is needed because i * 13 repeats every 256 bytes in a byte; with it, data
    // shifted by such a stretch no longer matches. The channel term makes swapped channels show.
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < bytes; ++i) data[c][i] = static_cast<std::uint8_t>(i * 13 + c * 101 + i / 256);
    auto control = std::make_shared<test::PullControl>();
    // DoP carries 16 DSD bits per channel in a frame, hence 2822400 ÷ 16 = 176400.
    auto player = open_player(write(dir, "a.dff", dff_file(data)), {{176400, 2, SampleFormat::Int24In32}}, control);
    ASSERT_TRUE(player) << player.error().display();
    ASSERT_EQ(control->opens().size(), 1u);
    EXPECT_EQ(control->opens()[0].first, (engine::output::FormatRequest{176400, 24, 2, true}));

    const Pulled pulled = pull_all(*control, 1764);
    ASSERT_TRUE(pulled.ended);
    ASSERT_EQ(pulled.samples.size(), bytes);  // bytes ÷ 2 frames of 2 channels
    std::uint8_t marker = 0x05;
    // Runs over the device's samples, silence included, because the markers must keep alternating
    // through periods the ring couldn't fill. The marker flips once per frame, and both channels
    // of a frame carry the same one.
    for (std::size_t i = 0; i < pulled.device.size(); i += 2, marker = marker == 0x05 ? 0xFA : 0x05) {
        ASSERT_EQ(static_cast<std::uint32_t>(pulled.device[i]) >> 24, marker) << "frame " << i / 2;
        ASSERT_EQ(static_cast<std::uint32_t>(pulled.device[i + 1]) >> 24, marker) << "frame " << i / 2;
    }
    // The mask drops the marker. For frame 0 of channel 1 the bytes are 101 and 114, so the word
    // must be 0x657200.
    for (std::size_t j = 0; j < bytes / 2; ++j)
        for (std::size_t c = 0; c < 2; ++c)
            ASSERT_EQ(pulled.samples[2 * j + c] & 0x00FFFFFF, data[c][2 * j] << 16 | data[c][2 * j + 1] << 8)
                << "frame " << j << ", channel " << c;
}

// A device that lists only a quarter of the DoP rate gets PCM at DSD64 ÷ 32, sample for sample
// what the decoder front end converts.
TEST(DsdPlayer, PlaysPcmAtTheRateTheDeviceLists) {
    test::TempDir dir;
    // 70560 bytes per channel are 564480 bits, which at 32 bits per frame give 17640 PCM frames,
    // or 0.2 s.
    const std::size_t bytes = 2822400 / 8 / 5;
    const auto path = write(dir, "t.dsf", dsf_file({dsd_tone(1000, 0.25, 2822400, bytes), Bytes(bytes, 0x69)}, {.bits = 8}));
    auto control = std::make_shared<test::PullControl>();
    auto player = open_player(path, {{88200, 2, SampleFormat::Int32}}, control);
    ASSERT_TRUE(player) << player.error().display();
    EXPECT_EQ(control->opens()[0].first, (engine::output::FormatRequest{88200, 24, 2, false}));
    const auto lines = player->signal_path();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DSD → PCM 변환 (88.2 kHz, 20 kHz 로우패스 필터)"), lines.end());

    const Pulled pulled = pull_all(*control, 882);
    ASSERT_TRUE(pulled.ended);
    // A second decoder reads the same file without the player, and the comparison covers length as
    // well as values, so a lost, repeated or altered sample on the way to the device fails.
    auto decoder = engine::open_decoder(file_at(path), {.pcm_rate = 88200});
    ASSERT_TRUE(decoder);
    EXPECT_EQ(pulled.samples, decode_all([&] { return decoder->next_block(); }));
}

// On the silent output a DSF goes out as DoP in exclusive mode and as PCM in shared mode.
TEST(DsdPlayer, SilentOutputTakesDopExclusiveAndPcmShared) {
    test::TempDir dir;
    const auto path = write(dir, "p.dsf", dsf_file(Channels(2, Bytes(2822400 / 8 / 10, 0x69))));
    for (bool exclusive : {true, false}) {
        engine::player::PlayerOptions options;
        // DoP is allowed in both passes, so the mode alone decides between 2822400 ÷ 16 = 176400
        // and 2822400 ÷ 32 = 88200.
        options.dsd_dop = true;
        auto player = engine::player::Player::open(engine::player::TrackRequest{.location = file_at(path)},
                                                   std::make_unique<engine::output::NullOutput>(), exclusive,
                                                   engine::DspShared::create(), options);
        ASSERT_TRUE(player) << player.error().display();
        const engine::TrackInfo info = player->status().info;
        EXPECT_EQ(info.delivered_is_dop, exclusive);
        EXPECT_EQ(info.delivered.rate, exclusive ? 176400u : 88200u);
        const auto lines = player->signal_path();
        const bool noted =
            std::find(lines.begin(), lines.end(), "DSD → PCM 변환 (88.2 kHz, 20 kHz 로우패스 필터)") != lines.end();
        EXPECT_EQ(noted, !exclusive);
        player->stop();
    }
}
