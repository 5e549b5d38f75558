// Every container and codec against the fixtures: what the track says it is, and what it decodes to.

#include "helpers.h"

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
    {"wav_51.wav", "wave", "pcm_s16le", 48000, 16, 16, 6, 24000, true},
    {"flac_51.flac", "flac", "flac", 48000, 16, 16, 6, 24000, true},
    {"flac_71.flac", "flac", "flac", 48000, 24, 24, 8, 24000, true},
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

// The surround fixtures carry 300, 500, 700 Hz, ... in channel order: each channel must come out
// with its own tone, in its own place.
TEST(DecoderFormatMatrix, EverySurroundChannelKeepsItsOwnTone) {
    for (const char* file : {"wav_51.wav", "flac_51.flac", "flac_71.flac"}) {
        SCOPED_TRACE(file);
        auto opened = engine::open_decoder(file_at(fixture(file)), {});
        ASSERT_TRUE(opened) << opened.error().display();
        const std::size_t channels = opened->info.source.channels;
        const double seconds = 0.5;
        const auto samples = decode_all(*opened);
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(48000 * seconds) * channels);
        for (std::size_t channel = 0; channel < channels; ++channel) {
            // A tone of f Hz rises through zero f times a second.
            std::size_t rises = 0;
            for (std::size_t i = channel + channels; i < samples.size(); i += channels) {
                rises += samples[i - channels] < 0 && samples[i] >= 0;
            }
            const double tone = 300.0 + 200.0 * static_cast<double>(channel);
            EXPECT_NEAR(static_cast<double>(rises) / seconds, tone, 4.0) << "channel " << channel;
        }
    }
}

}  // namespace
