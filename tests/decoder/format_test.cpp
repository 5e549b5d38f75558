// Every container and codec against the fixtures: what the track says it is, and what it decodes to.

#include "helpers.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <optional>

namespace {

using namespace decoder_test;

// The length a track states: exactly so many frames, or none, for a length that is not known (a
// length guessed from the bit rate is none).
struct Length {
    enum class Kind { Exact, Unknown };
    Kind kind;
    std::uint64_t frames = 0;
};
constexpr Length exactly(std::uint64_t frames) { return {Length::Kind::Exact, frames}; }
constexpr Length unknown{Length::Kind::Unknown};

struct Expected {
    const char* file;
    const char* container;
    const char* codec;
    std::uint32_t rate;
    std::uint16_t source_bits;
    std::uint16_t delivered_bits;
    std::uint16_t channels;
    Length length;
    bool lossless;  // compared bit for bit with FFmpeg's own decode
};

constexpr Length cd_frames = exactly(132301);
constexpr Length hires_frames = exactly(150001);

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
    {"flac_mkv.mka", "mkv", "flac", 44100, 16, 16, 2, cd_frames, true},
    {"alac_end.m4a", "isomp4", "alac", 44100, 16, 16, 2, cd_frames, true},
    {"alac_front.m4a", "isomp4", "alac", 96000, 24, 24, 2, hires_frames, true},
    {"mp3_xing.mp3", "mp3", "mp3", 44100, 0, 0, 2, cd_frames, false},
    {"mp3_cbr.mp3", "mp3", "mp3", 44100, 0, 0, 2, unknown, false},
    // The tag is the Info frame's, not a title "Info" before it.
    {"mp3_info_behind_id3.mp3", "mp3", "mp3", 44100, 0, 0, 2, cd_frames, false},
    {"vorbis.ogg", "ogg", "vorbis", 44100, 0, 0, 2, cd_frames, false},
    // Matroska trims no Vorbis padding at the end: all its packets decode to.
    {"vorbis.mka", "mkv", "vorbis", 44100, 0, 0, 2, exactly(132352), false},
    {"opus.opus", "ogg", "opus", 48000, 0, 0, 2, exactly(144002), false},
    // Chained Ogg links of one format: all of them, not the last one's length.
    {"vorbis_chain.ogg", "ogg", "vorbis", 44100, 0, 0, 2, exactly(132301 + 44100), false},
    {"opus_chain_gain.opus", "ogg", "opus", 48000, 0, 0, 2, exactly(2 * 144002), false},
    // Links known by their headers, whatever their serial numbers and first granules.
    {"vorbis_chain_one_serial.ogg", "ogg", "vorbis", 44100, 0, 0, 2, exactly(132301 + 44100), false},
    {"opus_twice.opus", "ogg", "opus", 48000, 0, 0, 2, exactly(2 * 144002), false},
    {"vorbis_chain_high_start.ogg", "ogg", "vorbis", 44100, 0, 0, 2, exactly(132301 + 44100), false},
    {"opus_chain_high_start.opus", "ogg", "opus", 48000, 0, 0, 2, exactly(2 * 144002), false},
    {"vorbis_chain3.ogg", "ogg", "vorbis", 44100, 0, 0, 2, exactly(132301 + 44100 + 132301), false},
    {"opus.webm", "mkv", "opus", 48000, 0, 0, 2, exactly(144002), false},
    {"opus_mono.mka", "mkv", "opus", 48000, 0, 0, 1, exactly(48000), false},
    {"wav_51.wav", "wave", "pcm_s16le", 48000, 16, 16, 6, exactly(24000), true},
    {"flac_51.flac", "flac", "flac", 48000, 16, 16, 6, exactly(24000), true},
    {"flac_71.flac", "flac", "flac", 48000, 24, 24, 8, exactly(24000), true},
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

        const auto samples = decode_all(decoder);
        ASSERT_EQ(samples.size() % want.channels, 0u);
        const std::uint64_t frames = samples.size() / want.channels;
        switch (want.length.kind) {
            case Length::Kind::Exact:
                EXPECT_EQ(info.total_frames, want.length.frames);
                EXPECT_EQ(frames, want.length.frames) << "decoded frames";
                break;
            case Length::Kind::Unknown: EXPECT_EQ(info.total_frames, std::nullopt); break;
        }
        if (want.lossless) {
            const auto expected = reference(want.file);
            ASSERT_EQ(samples.size(), expected.size());
            EXPECT_TRUE(samples == expected) << "not bit-exact";
        }
    }
}

// A made chain plays as its links do one after another, each by its own header: nothing of a
// link's pre-skip, nothing lost at a join, no link's audio under another's codebooks.
TEST(DecoderOggChain, PlaysAsItsLinksOneAfterAnother) {
    test::TempDir dir;
    for (const MadeChain& chain : made_chains()) {
        if (chain.resampled) continue;
        SCOPED_TRACE(chain.name);
        engine::Decoder decoder = open_file(chain.name);
        const auto got = decode_all(decoder);
        std::vector<std::int32_t> expected;
        const auto parts = made_chain_parts(fixture(""), chain);
        for (size_t i = 0; i < parts.size(); ++i) {
            const auto path = dir / ("part" + std::to_string(i) + fixture(chain.name).extension().string());
            std::ofstream(path, std::ios::binary).write(parts[i].data(), static_cast<std::streamsize>(parts[i].size()));
            engine::Decoder part = open_file_at(path);
            const auto samples = decode_all(part);
            expected.insert(expected.end(), samples.begin(), samples.end());
        }
        ASSERT_EQ(got.size(), expected.size());
        const auto differ = std::mismatch(got.begin(), got.end(), expected.begin());
        EXPECT_TRUE(differ.first == got.end()) << "from sample " << differ.first - got.begin() << " on";
    }
}

// A chain whose later link has another format states the length of every link, at the rate the
// track opened with: the frames it plays, a resampled link's rounded as the resampler rounds them.
TEST(DecoderOggChain, StatesTheLengthOfEveryLink) {
    const std::pair<const char*, std::uint64_t> chains[] = {
        {"vorbis_chain_rate.ogg", 132301 + 44100},  // 48,000 frames at 48 kHz
        // A link of one page of audio, which FFmpeg decodes to 128 frames less than its granule.
        {"vorbis_chain_mono.ogg", 132301 + 44100 - 128},
        {"opus_chain_mono.opus", 144002 + 48000},
        // 2 x 132,301 frames at 44.1 kHz are 288,002.2 at 48 kHz: rounded up once, at the end.
        {"vorbis_chain_48_44.ogg", 48000 + 288003},
    };
    for (const auto& [file, frames] : chains) {
        SCOPED_TRACE(file);
        engine::Decoder decoder = open_file(file);
        EXPECT_EQ(decoder.info.total_frames, frames);
        EXPECT_EQ(decode_all(decoder).size(), frames * decoder.info.delivered.channels) << "frames played";
    }
}

// A Vorbis stream whose one audio page is also its last: its granule trims the end to before the
// last packet's start, which FFmpeg's Ogg demuxer gives as a duration of nearly 2^32 and its
// decoder plays in full. The length counted is never beyond what plays and short of it by no more
// than that last packet (a short block here).
TEST(DecoderOggChain, AStreamOfOnePageStatesTheLengthItPlaysUpToItsLastPacket) {
    engine::Decoder decoder = open_file("vorbis_one_page.ogg");
    const auto played = decode_all(decoder).size() / decoder.info.delivered.channels;
    EXPECT_EQ(played, reference("vorbis_one_page.ogg").size() / 2) << "FFmpeg's decode";
    ASSERT_TRUE(decoder.info.total_frames);
    EXPECT_LE(*decoder.info.total_frames, played);
    EXPECT_GE(*decoder.info.total_frames + 128, played);
}

// Opus and Vorbis in Matroska count their packets for their length, and a reopen of the same file
// takes the count from before: a file replaced under its name is counted again.
TEST(DecoderFormatMatrix, MatroskaLengthsFollowAFileReplacedUnderItsName) {
    test::TempDir dir;
    const auto path = dir / "track.mka";
    const std::pair<const char*, std::uint64_t> rounds[] = {
        {"vorbis.mka", 132352}, {"vorbis.mka", 132352}, {"opus_mono.mka", 48000}, {"vorbis.mka", 132352}};
    for (const auto& [file, frames] : rounds) {
        SCOPED_TRACE(file);
        std::filesystem::copy_file(fixture(file), path, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(open_file_at(path).info.total_frames, frames);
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
