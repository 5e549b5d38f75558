// Every container and codec against the fixtures: what the track says it is, and what it decodes to.

#include "helpers.h"

#include "tests/common/log_capture.h"

#include <cstring>
#include <optional>

namespace {

using namespace decoder_test;

struct Expected {
    const char* file;
    const char* container;
    const char* codec;
    std::uint32_t rate;
    std::uint16_t source_bits;
    std::uint16_t delivered_bits;
    std::uint16_t channels;
    std::optional<std::uint64_t> total_frames;
    bool lossless;  // compared bit for bit with FFmpeg's own decode
};

constexpr std::uint64_t cd_frames = 132301;
constexpr std::uint64_t hires_frames = 150001;

const Expected formats[] = {
    {"wav_s16.wav", "wave", "pcm_s16le", 44100, 16, 16, 2, cd_frames, true},
    {"wav_s24.wav", "wave", "pcm_s24le", 96000, 24, 24, 2, hires_frames, true},
    {"wav_f32.wav", "wave", "pcm_f32le", 44100, 32, 0, 2, cd_frames, true},
    {"wav_u8.wav", "wave", "pcm_u8", 44100, 8, 8, 1, cd_frames, true},
    {"aiff_s16.aiff", "aiff", "pcm_s16be", 44100, 16, 16, 2, cd_frames, true},
    {"aiff_s24.aiff", "aiff", "pcm_s24be", 96000, 24, 24, 2, hires_frames, true},
    {"flac_s16.flac", "flac", "flac", 44100, 16, 16, 2, cd_frames, true},
    {"flac_noseek.flac", "flac", "flac", 44100, 16, 16, 2, cd_frames, true},
    {"flac_s24.flac", "flac", "flac", 96000, 24, 24, 2, hires_frames, true},
    {"flac_ogg.oga", "ogg", "flac", 44100, 16, 16, 2, cd_frames, true},
    {"flac_mkv.mka", "mkv", "flac", 44100, 16, 16, 2, std::nullopt, true},
    {"alac_end.m4a", "isomp4", "alac", 44100, 16, 16, 2, cd_frames, true},
    {"alac_front.m4a", "isomp4", "alac", 96000, 24, 24, 2, hires_frames, true},
    {"mp3_xing.mp3", "mp3", "mp3", 44100, 0, 0, 2, cd_frames, false},
    {"mp3_cbr.mp3", "mp3", "mp3", 44100, 0, 0, 2, std::nullopt, false},
    {"vorbis.ogg", "ogg", "vorbis", 44100, 0, 0, 2, cd_frames, false},
    {"opus.opus", "ogg", "opus", 48000, 0, 0, 2, 144002, false},
    {"opus.webm", "mkv", "opus", 48000, 0, 0, 2, std::nullopt, false},
    {"opus_mono.mka", "mkv", "opus", 48000, 0, 0, 1, std::nullopt, false},
};

TEST(DecoderFormatMatrix, DescribesAndDecodesEveryFormat) {
    for (const Expected& want : formats) {
        SCOPED_TRACE(want.file);
        auto opened = engine::open_decoder(file_at(fixture(want.file)), {});
        ASSERT_TRUE(opened) << opened.error().display();
        engine::Decoder& decoder = *opened;
        const engine::TrackInfo& info = decoder.info;
        EXPECT_EQ(decoder.kind_id(), engine::DecoderKindId::Framework);
        EXPECT_EQ(info.container, want.container);
        EXPECT_EQ(info.codec, want.codec);
        EXPECT_EQ(info.path, fixture(want.file));
        EXPECT_EQ(info.source, (engine::SourceFormat{want.rate, want.source_bits, want.channels}));
        EXPECT_EQ(info.delivered, (engine::SourceFormat{want.rate, want.delivered_bits, want.channels}));
        EXPECT_FALSE(info.source_is_dsd);
        EXPECT_FALSE(info.delivered_is_dop);
        if (want.total_frames) {
            EXPECT_EQ(info.total_frames, want.total_frames);
        }

        const auto samples = decode_all(decoder);
        ASSERT_EQ(samples.size() % want.channels, 0u);
        const std::uint64_t frames = samples.size() / want.channels;
        if (want.total_frames) {
            EXPECT_EQ(frames, *want.total_frames) << "decoded frames";
        }
        if (want.lossless) {
            const auto expected = reference(want.file);
            ASSERT_EQ(samples.size(), expected.size());
            EXPECT_TRUE(samples == expected) << "not bit-exact";
        }
    }
}

// A stream whose rate or channel count changes part-way (a chained Ogg link, radio) never plays
// the new part at the speed or channel layout the output was opened with: the track ends where
// the format changes, with one report naming both formats; what came before plays in full.
TEST(DecoderFormatChange, EndsTheTrackWithOneReport) {
    struct Case {
        const char* file;
        const char* first_part;  // the part before the change, on its own
        const char* change;
    };
    const Case cases[] = {
        {"vorbis_chain_rate.ogg", "link44.ogg", "44.1 kHz / 손실 압축 / 2 ch → 48 kHz / 손실 압축 / 2 ch"},
        {"vorbis_chain_mono.ogg", "link44.ogg", "44.1 kHz / 손실 압축 / 2 ch → 44.1 kHz / 손실 압축 / 1 ch"},
        {"mp3_rate_change.mp3", "part44.mp3", "44.1 kHz / 손실 압축 / 2 ch → 48 kHz / 손실 압축 / 2 ch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        engine::Decoder alone = open_file(c.first_part);
        const auto first = decode_all(alone);

        test::LogCapture log;
        engine::Decoder decoder = open_file(c.file);
        EXPECT_EQ(decoder.info.delivered, alone.info.delivered);
        std::vector<std::int32_t> got;
        engine::BlockResult block;
        while ((block = decoder.next_block()) && *block) got.insert(got.end(), (*block)->begin(), (*block)->end());
        if (block) {
            ADD_FAILURE() << "played on after the change: " << got.size() << " samples, " << first.size() << " before it";
            continue;
        }
        EXPECT_EQ(block.error().kind(), engine::DecoderError::Kind::Decode);
        EXPECT_EQ(block.error().detail(), std::string("재생 중에 오디오 형식이 바뀌어 곡을 끝냈어요: ") + c.change);
        // The first part in full; at most a packet's worth more of its tail at the junction.
        EXPECT_GE(got.size(), first.size());
        EXPECT_LE(got.size(), first.size() + 2 * 1152 * 2);
        EXPECT_TRUE(std::equal(first.begin(), first.end() - 4096, got.begin()));
        // The report is the failure; no warning per packet beside it.
        for (const auto& line : log.lines()) {
            if (line.target == "engine::decoder" && line.level <= support::LogLevel::Warn) ADD_FAILURE() << line.message;
        }
        auto after = decoder.next_block();
        EXPECT_TRUE(after && !*after) << "goes on after the report";
    }
}

}  // namespace
