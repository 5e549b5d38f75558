// PCM files reaching the modulator through the decoder front end, and a player that sends a PCM
// file to an output that takes only DoP.

#include "helpers.h"

#include "engine/dsp/settings.h"
#include "engine/player/player.h"
#include "tests/common/eventually.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/doubles/scripted_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace sdm_test;

namespace {

// A 16-bit PCM WAV file; `value` gives each sample in [-1, 1).
void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
               const std::function<double(std::uint32_t, std::uint16_t)>& value) {
    std::string bytes;
    const auto u16 = [&](std::uint32_t v) { bytes.push_back(char(v & 0xFF)), bytes.push_back(char((v >> 8) & 0xFF)); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const std::uint32_t data = frames * channels * 2;
    bytes += "RIFF";
    u32(36 + data);
    bytes += "WAVEfmt ";
    u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16);
    bytes += "data";
    u32(data);
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value(f, c) * 32767))));
        }
    }
    test::write_file(path, bytes);
}

engine::MediaLocation file_at(const std::filesystem::path& path) {
    return engine::MediaLocation{engine::MediaLocation::File{path}};
}

}  // namespace

TEST(FrontEnd, WrapsPcmFilesForADsdTarget) {
    test::TempDir dir;
    write_wav(dir / "tone.wav", 44100, 2, 4410, [](std::uint32_t, std::uint16_t) { return 0.25; });

    auto decoder = engine::open_decoder(file_at(dir / "tone.wav"), {.dsd_target = dsd64});
    ASSERT_TRUE(decoder) << decoder.error().display();
    EXPECT_EQ(decoder->kind_id(), engine::DecoderKindId::PcmToDsd);
    EXPECT_EQ(decoder->info.delivered, (engine::SourceFormat{176400, 24, 2}));
    EXPECT_TRUE(decoder->info.delivered_is_dop);
    EXPECT_EQ(decoder->info.source, (engine::SourceFormat{44100, 16, 2}));
    EXPECT_EQ(decoder->info.codec, "pcm_s16le");
    EXPECT_EQ(decoder->info.note, "PCM → DSD64 변환 (2.8224 MHz, 6차 델타-시그마)");
    std::uint64_t frames = 0;
    for (;;) {
        auto block = decoder->next_block();
        ASSERT_TRUE(block) << block.error().display();
        if (!*block) break;
        frames += (*block)->size() / 2;
    }
    EXPECT_EQ(frames, 4410u * 4);
    EXPECT_EQ(decoder->info.total_frames, frames);

    auto refused = engine::open_decoder(file_at(dir / "tone.wav"), {.dsd_target = dsd64 + 4});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "지원하지 않는 형식이에요: 이 곡은 DSD로 변환할 수 없어요");

    // A segment of a converted track counts DoP frames: 1.0 s to 1.5 s at 176400 frames per second.
    write_wav(dir / "long.wav", 44100, 2, 88200, [](std::uint32_t, std::uint16_t) { return 0.0; });
    auto segment = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::Segment(75, 112, file_at(dir / "long.wav"))},
                                        {.dsd_target = dsd64});
    ASSERT_TRUE(segment) << segment.error().display();
    EXPECT_EQ(segment->info.total_frames, 176400u * 112 / 75 - 176400u);
}

TEST(Playback, SendsAPcmFileAsDoPToAnOutputThatTakesOnlyDsd) {
    test::TempDir dir;
    // Left at +0.5, right at -0.5 of full scale, one second.
    write_wav(dir / "dc.wav", 44100, 2, 44100, [](std::uint32_t, std::uint16_t c) { return c == 0 ? 0.5 : -0.5; });

    test::LogCapture log;
    auto control = std::make_shared<test::PullControl>();
    test::OutputScript script;
    script.probe = std::vector<engine::output::SupportedFormat>{
        {176400, 2, engine::output::SampleFormat::Int24In32},
        {352800, 2, engine::output::SampleFormat::Int32},
    };
    engine::player::PlayerOptions options;
    options.pcm_to_dsd = 256;
    auto player = engine::player::Player::open(engine::player::TrackRequest{.location = file_at(dir / "dc.wav")},
                                               std::make_unique<test::ScriptedOutput>(script, control), true,
                                               engine::DspShared::create(), options);
    ASSERT_TRUE(player) << player.error().display();

    // DSD256 is not listed; DSD128 is, as DoP at 352800 Hz.
    ASSERT_EQ(control->opens().size(), 1u);
    EXPECT_EQ(control->opens()[0].first, (engine::output::FormatRequest{352800, 24, 2, true}));
    EXPECT_TRUE(player->info().delivered_is_dop);
    EXPECT_EQ(player->info().note, "PCM → DSD128 변환 (5.6448 MHz, 6차 델타-시그마)");
    const auto path = player->signal_path();
    EXPECT_NE(std::find(path.begin(), path.end(), "PCM → DSD128 변환 (5.6448 MHz, 6차 델타-시그마)"), path.end());
    EXPECT_TRUE(log.contains("PCM → DSD128: 44100 Hz → 705600 Hz (보간 8배) → 5644800 Hz"));

    // Pull the whole track: every frame carries one marker on both samples, alternating 0x05 and
    // 0xFA without a break, with the DSD bits in 8-23.
    std::vector<std::int32_t> played;
    std::uint8_t expected_marker = 0x05;
    bool ended = false;
    // Bounded by time, not by periods: an empty fill while the converter catches up is no period.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int period = 0; !ended && std::chrono::steady_clock::now() < give_up; ++period) {
        ASSERT_TRUE(test::eventually([&] { return control->has_source(); }));
        auto fill = control->render(3528);
        ASSERT_TRUE(fill);
        const auto buffer = control->last_buffer();
        for (std::size_t i = 0; i < buffer.size(); i += 2) {
            const auto left = static_cast<std::uint32_t>(buffer[i]);
            const auto right = static_cast<std::uint32_t>(buffer[i + 1]);
            ASSERT_EQ(left >> 24, expected_marker) << "period " << period << ", frame " << i / 2;
            ASSERT_EQ(right >> 24, expected_marker);
            ASSERT_EQ(left & 0xFF, 0u);
            ASSERT_EQ(right & 0xFF, 0u);
            expected_marker = expected_marker == 0x05 ? 0xFA : 0x05;
        }
        played.insert(played.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fill->frames * 2));
        ended = fill->ended;
        if (fill->frames == 0 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(played.size() / 2, 44100u * 8);
    // The played bits carry the levels at half scale.
    for (std::size_t c = 0; c < 2; ++c) {
        const auto bits = bit_stream(played, 2, c);
        EXPECT_NEAR(mean(bits, bits.size() / 4, bits.size() * 3 / 4), c == 0 ? 0.25 : -0.25, 2e-3);
    }
}
