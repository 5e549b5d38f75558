// The front end's small parts, its failures and the fall-back decoder.

#include "helpers.h"

#include "engine/decode/mf.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"

#include <cmath>
#include <limits>

namespace {

using namespace decoder_test;
using engine::DecoderError;

TEST(SourceFormat, Displays) {
    EXPECT_EQ((engine::SourceFormat{44100, 16, 2}.display()), "44.1 kHz / 16 bit / 2 ch");
    EXPECT_EQ((engine::SourceFormat{48000, 0, 2}.display()), "48 kHz / 손실 압축 / 2 ch");
    EXPECT_EQ((engine::SourceFormat{2822400, 1, 2}.display()), "2822.4 kHz / 1 bit / 2 ch");
}

TEST(TrackInfo, DurationNeedsALength) {
    engine::TrackInfo info;
    info.delivered = {44100, 16, 2};
    EXPECT_EQ(info.duration(), std::nullopt);
    info.total_frames = 441000;
    EXPECT_EQ(info.duration(), std::chrono::seconds(10));
    // The longest FLAC length at 1 Hz is more nanoseconds than 64 bits hold: held at the longest.
    info.total_frames = (std::uint64_t{1} << 36) - 1;
    info.delivered.rate = 1;
    EXPECT_EQ(info.duration(), std::chrono::nanoseconds::max());
}

TEST(DecoderError, DisplaysItsKind) {
    EXPECT_EQ(DecoderError::io(engine::IoError{engine::IoErrorKind::TimedOut, "음원 수신이 중단됐어요"}).display(),
              "파일을 열 수 없어요: 음원 수신이 중단됐어요");
    EXPECT_EQ(DecoderError::unsupported("x").display(), "지원하지 않는 형식이에요: x");
    EXPECT_EQ(DecoderError::decode("x").display(), "디코딩 오류: x");
    EXPECT_EQ(DecoderError::seek("x").display(), "탐색 실패: x");
}

TEST(DecoderBitDepth, ByCodec) {
    const std::uint8_t alac_atom[] = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0, 0, 0, 16, 0, 0, 24, 0};
    const std::uint8_t alac_odd[] = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0, 0, 0, 16, 0, 0, 18, 0};
    const std::uint8_t alac_bare[] = {0, 0, 16, 0, 0, 20, 0, 0};
    struct Case {
        const char* codec;
        std::uint32_t bits;
        std::span<const std::uint8_t> extra;
        engine::BitDepth want;
    };
    const Case cases[] = {
        {"flac", 24, {}, {24, false}},
        {"alac", 0, alac_atom, {24, false}},
        {"alac", 0, alac_odd, {0, false}},
        {"alac", 0, alac_bare, {20, false}},
        {"alac", 16, alac_atom, {16, false}},
        {"pcm_f32le", 0, {}, {32, true}},
        {"pcm_f64be", 0, {}, {64, true}},
        {"pcm_mulaw", 8, {}, {0, false}},
        {"pcm_s24le", 24, {}, {24, false}},
        {"mp3", 16, {}, {0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        const auto got = engine::source_bit_depth(c.codec, c.bits, c.extra);
        EXPECT_EQ(got.bits, c.want.bits);
        EXPECT_EQ(got.is_float, c.want.is_float);
    }
}

TEST(DecoderFloatSource, IsNotedAndDeliveredAsInteger) {
    engine::Decoder decoder = open_file("wav_f32.wav");
    EXPECT_EQ(decoder.info.note, "실수 → 정수 변환 (32bit 실수 원본)");
}

TEST(DecoderFailures, CarryTheirTexts) {
    auto missing = engine::open_decoder(file_at(fixture("no-such-file.flac")), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DecoderError::Kind::Io);
    EXPECT_TRUE(missing.error().display().starts_with("파일을 열 수 없어요: "));

    // Random bytes: neither the framework nor the fall-back reads them; the framework's failure is
    // the one returned.
    auto random = engine::open_decoder(file_at(fixture("random.mp3")), {});
    ASSERT_FALSE(random);
    EXPECT_EQ(random.error().kind(), DecoderError::Kind::Unsupported);
    EXPECT_TRUE(random.error().display().starts_with("지원하지 않는 형식이에요: "));
    EXPECT_EQ(random.error().display().find("Windows"), std::string::npos);
}

// Damaged in its structure (16 bytes of 0xFF) or in one bit of its audio, which only the frame's
// CRC-16 tells from sound audio.
TEST(DecoderFailures, DamagedFlacFrameIsSkipped) {
    const auto full = reference("flac_noseek.flac");
    for (const char* file : {"flac_corrupt.flac", "flac_bitflip.flac", "flac_bitflip.mka"}) {
        SCOPED_TRACE(file);
        test::LogCapture log;
        engine::Decoder damaged = open_file(file);
        const auto samples = decode_all(damaged);
        bool warned = false;
        for (const auto& line : log.lines()) {
            warned |= line.level == support::LogLevel::Warn && line.target == "engine::decoder" &&
                       line.message.starts_with("손상된 패킷을 건너뜀: ");
        }
        EXPECT_TRUE(warned);
        // One frame is lost; the frames around it are intact.
        ASSERT_LT(samples.size(), full.size());
        EXPECT_GT(samples.size(), full.size() - 2 * 4096 * 2);
        EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + 4096 * 2, full.begin()));
        EXPECT_TRUE(std::equal(samples.end() - 4096 * 2, samples.end(), full.end() - 4096 * 2));
    }
}

TEST(DecoderAac, PlaysInACompleteFile) {
    test::TempDir dir;
    const auto path = dir / "TRACK.M4A";
    std::filesystem::copy_file(fixture("aac.m4a"), path);
    auto opened = engine::open_decoder(file_at(path), {});
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->kind_id(), engine::DecoderKindId::Framework);
    EXPECT_EQ(opened->info.codec, "aac");
    EXPECT_EQ(opened->info.container, "isomp4");
    EXPECT_EQ(opened->info.source, (engine::SourceFormat{44100, 0, 2}));
    EXPECT_EQ(opened->info.delivered, (engine::SourceFormat{44100, 0, 2}));
    ASSERT_TRUE(opened->info.total_frames);
    EXPECT_NEAR(static_cast<double>(*opened->info.total_frames), 132301.0, 1024.0);
    const auto samples = decode_all(*opened);
    EXPECT_NEAR(static_cast<double>(samples.size() / 2), 132301.0, 2048.0);

    // Seeking lands on the frame asked for: the frames before it in the first sample are dropped.
    engine::Decoder whole = open_file("aac.m4a");
    const auto full = decode_all(whole);
    auto reached = opened->seek(44100);
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, 44100u);
    std::vector<std::int32_t> got;
    while (got.size() < 8192 * 2) {
        auto block = opened->next_block();
        ASSERT_TRUE(block && *block);
        got.insert(got.end(), (*block)->begin(), (*block)->end());
    }
    std::int64_t worst = 0;
    for (size_t i = 4096 * 2; i < 8192 * 2; ++i) worst = std::max<std::int64_t>(worst, std::llabs(std::int64_t{got[i]} - full[44100 * 2 + i]));
    EXPECT_LE(worst, 1 << 22);
}

// Bare ADTS frames state no length; FFmpeg's guess from the bit rate (3.14 s here, far more in
// longer files) is no length either.
TEST(DecoderAac, LengthGuessedFromTheBitRateIsUnknown) {
    auto opened = engine::open_decoder(file_at(fixture("aac_vbr.aac")), {});
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->kind_id(), engine::DecoderKindId::Framework);
    EXPECT_EQ(opened->info.total_frames, std::nullopt);
    EXPECT_NEAR(static_cast<double>(decode_all(*opened).size() / 2), 132301.0, 2048.0);
}

TEST(DecoderFallBack, TriedOnlyForUnsupportedFiles) {
    // Five-channel and more Opus is refused by our decoder; as a plain file the fall-back plays it.
    auto surround = engine::open_decoder(file_at(fixture("opus_51.opus")), {});
    ASSERT_TRUE(surround) << surround.error().display();
    EXPECT_EQ(surround->kind_id(), engine::DecoderKindId::MediaFoundation);
    EXPECT_EQ(surround->info.delivered.channels, 6);
}

// MPEG audio layer 2: the probe knows it, our codecs do not. A file still downloading gets the
// framework's refusal; a complete plain file plays through the fall-back.
TEST(DecoderFallBack, Mp2IsRefusedWhileDownloadingAndPlaysAsAFile) {
    test::TempDir dir;
    PartialDownload download(dir, "mp2.mp2", 1.0);
    auto streamed = engine::open_decoder(download.location(), {});
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind(), DecoderError::Kind::Unsupported);
    EXPECT_EQ(streamed.error().display(), "지원하지 않는 형식이에요: no decoder for codec mp2");

    auto file = engine::open_decoder(file_at(fixture("mp2.mp2")), {});
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->kind_id(), engine::DecoderKindId::MediaFoundation);
    EXPECT_EQ(file->info.codec, "mf_0050");  // the MPEG-1 audio format tag
    EXPECT_EQ(file->info.delivered, (engine::SourceFormat{44100, 0, 2}));
    EXPECT_NEAR(static_cast<double>(decode_all(*file).size() / 2), 132301.0, 2304.0);
}

TEST(DecoderFallBack, ConvertsPcm16Samples) {
    EXPECT_EQ(engine::MfDecoder::pcm16_to_sample(-1), -65536);
}

}  // namespace

namespace {

std::vector<char> bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<char>& bytes, size_t count) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(count));
}

// opus.webm with one run of its bytes written over, as `path`; false when the run is not there.
bool write_opus_webm_with(const std::filesystem::path& path, const std::string& from, const std::string& to) {
    const auto bytes = bytes_of(fixture("opus.webm"));
    std::string text(bytes.begin(), bytes.end());
    const auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    write_bytes(path, std::vector<char>(text.begin(), text.end()), text.size());
    return true;
}

TEST(DecoderOpus, DecodesAt48kHzWhateverTheContainerSays) {
    // The Matroska header claims 44.1 kHz; Opus is 48 kHz whatever is claimed.
    const std::string claim48 = std::string("\xB5\x88") + std::string("\x40\xE7\x70\x00\x00\x00\x00\x00", 8);
    const std::string claim44 = std::string("\xB5\x88") + std::string("\x40\xE5\x88\x80\x00\x00\x00\x00", 8);
    test::TempDir dir;
    ASSERT_TRUE(write_opus_webm_with(dir / "claims44.webm", claim48, claim44));

    engine::Decoder decoder = open_file_at(dir / "claims44.webm");
    EXPECT_EQ(decoder.info.delivered.rate, 48000u);
    EXPECT_EQ(decode_all(decoder).size() / 2, 144002u);
}

TEST(DecoderOpus, CountsTheLengthOfAMatroskaFileWhoseTicksCannotPlaceItsPackets) {
    // Ticks of 10 ms instead of 1 ms: the length cannot come from the last packets' times, so the
    // packets are counted from the start after all.
    const std::string ms_ticks("\x2A\xD7\xB1\x83\x0F\x42\x40", 7);
    const std::string ten_ms_ticks("\x2A\xD7\xB1\x83\x98\x96\x80", 7);
    test::TempDir dir;
    ASSERT_TRUE(write_opus_webm_with(dir / "coarse.webm", ms_ticks, ten_ms_ticks));

    engine::Decoder decoder = open_file_at(dir / "coarse.webm");
    EXPECT_EQ(decoder.info.total_frames, std::optional<std::uint64_t>(144002));
    EXPECT_EQ(decode_all(decoder).size() / 2, 144002u);
}

TEST(DecoderFailures, TruncatedFileEndsEarlyWithoutFailure) {
    for (const char* name : {"flac_s16.flac", "wav_s16.wav", "mp3_xing.mp3", "vorbis.ogg"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const auto bytes = bytes_of(fixture(name));
        write_bytes(dir / name, bytes, bytes.size() / 2);
        engine::Decoder decoder = open_file_at(dir / name);
        const auto samples = decode_all(decoder);
        EXPECT_GT(samples.size(), 0u);
        EXPECT_LT(samples.size() / decoder.info.delivered.channels, 132301u * 2 / 3);
    }
}

}  // namespace
