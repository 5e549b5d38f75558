// APE (Monkey's Audio): formats, bit-exactness against FFmpeg, the frame arithmetic of seeks,
// sample conversions, damaged and truncated files, files still downloading.

#include "tests/decoder/helpers.h"

#include "engine/decode/ape.h"
#include <limits>

namespace {

using namespace decoder_test;

// Three seconds at 44,100 Hz plus one frame. The stream fills APE frame 0 and leaves 132,301 -
// 73,728 = 58,573 blocks in frame 1, so tests can cross a frame edge and meet a short last frame.
constexpr std::uint64_t cd_frames = 132301;
constexpr std::uint64_t blocks_per_frame = 73728;

TEST(ApeDecoder, DescribesAndDecodesBitExact) {
    const struct {
        const char* file;
        std::uint32_t rate;
        std::uint16_t bits;
        std::uint16_t channels;
        // Counted per channel: the decoded vector is interleaved and holds frames * channels
        // samples, 264,602 for the stereo file.
        std::uint64_t frames;
    } cases[] = {
        {"ape_s16.ape", 44100, 16, 2, cd_frames},
        {"ape_m24.ape", 96000, 24, 1, 150001},
        {"ape_u8.ape", 44100, 8, 1, cd_frames},
    };
    for (const auto& want : cases) {
        SCOPED_TRACE(want.file);
        engine::Decoder decoder = open_file(want.file);
        const engine::TrackInfo& info = decoder.info;
        EXPECT_EQ(decoder.kind_id(), engine::DecoderKindId::Ape);
        EXPECT_EQ(info.container, "ape");
        EXPECT_EQ(info.codec, "ape");
        EXPECT_EQ(info.path, fixture(want.file));
        EXPECT_EQ(info.source, (engine::SourceFormat{want.rate, want.bits, want.channels}));
        EXPECT_EQ(info.delivered, info.source);
        EXPECT_EQ(info.note, std::nullopt);
        EXPECT_EQ(info.total_frames, want.frames);
        const auto samples = decode_all(decoder);
        EXPECT_EQ(samples.size(), want.frames * want.channels);
        EXPECT_TRUE(samples == reference(want.file)) << "not bit-exact";
    }
}

TEST(ApeDecoder, RecognisedByExtensionOrMagic) {
    // The path does not exist, so the name alone must decide, whatever its case. The next two have
    // no extension and are told apart by their content.
    EXPECT_TRUE(engine::is_ape_file(file_at("/nonexistent/track.APE")));
    EXPECT_TRUE(engine::is_ape_file(file_at(fixture("ape_magic"))));
    EXPECT_FALSE(engine::is_ape_file(file_at(fixture("wv_magic"))));
    EXPECT_FALSE(engine::is_ape_file(file_at("/nonexistent/track")));
    engine::Decoder decoder = open_file("ape_magic");
    EXPECT_EQ(decoder.kind_id(), engine::DecoderKindId::Ape);
}

// Decodes from the start with a decoder of its own, as the yardstick for seeks. Samples are
// interleaved, so in the stereo file frame n begins at index 2n.
std::vector<std::int32_t> full_decode(const char* file) {
    engine::Decoder decoder = open_file(file);
    return decode_all(decoder);
}

TEST(ApeDecoder, SeekDecodesTheRightFrameAndDropsTheBlocksBefore) {
    const auto full = full_decode("ape_s16.ape");
    engine::Decoder decoder = open_file("ape_s16.ape");
    // Frame 100,000 lies in APE frame 1, 26,272 blocks in; the rest of that frame comes next.
    auto reached = decoder.seek(100'000);
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, 100'000u);
    auto block = decoder.next_block();
    ASSERT_TRUE(block && *block);
    // One block carries all that is left of the APE frame: 132,301 - 100,000 = 32,301 frames, or
    // 64,602 samples.
    EXPECT_EQ((*block)->size(), (cd_frames - 100'000) * 2);
    EXPECT_TRUE(std::equal((*block)->begin(), (*block)->end(), full.begin() + 100'000 * 2));

    // Backwards, onto frame edges and into the first frame.
    for (std::uint64_t target : {blocks_per_frame, blocks_per_frame - 1, std::uint64_t{0}, std::uint64_t{12345}}) {
        SCOPED_TRACE(target);
        // The same decoder serves each target, so anything left over from the previous seek would
        // show up in the samples. 73,728 is the first block of frame 1 and 73,727 the last of
        // frame 0, where an off-by-one in the division would pick the wrong frame.
        reached = decoder.seek(target);
        ASSERT_TRUE(reached);
        EXPECT_EQ(*reached, target);
        block = decoder.next_block();
        ASSERT_TRUE(block && *block);
        // std::equal holds for an empty range, so without this check an empty block would pass the
        // comparison below.
        ASSERT_GT((*block)->size(), 0u);
        EXPECT_TRUE(std::equal((*block)->begin(), (*block)->end(), full.begin() + static_cast<std::ptrdiff_t>(target * 2)));
    }
}

TEST(ApeDecoder, SeekAtOrPastTheEndLandsOnTheLastBlock) {
    const auto full = full_decode("ape_s16.ape");
    // Targets at or past the end are clamped to frame 132,300, which leaves one stereo frame, two
    // samples. The largest 64-bit value would expose a sum that wraps round before the clamp.
    for (std::uint64_t target : {cd_frames, cd_frames + 1, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(target);
        engine::Decoder decoder = open_file("ape_s16.ape");
        auto reached = decoder.seek(target);
        ASSERT_TRUE(reached);
        EXPECT_EQ(*reached, cd_frames - 1);
        const auto rest = decode_all(decoder);
        ASSERT_EQ(rest.size(), 2u);
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), full.end() - 2));
    }
}

TEST(ApeDecoder, SegmentCutsExactly) {
    // The bounds count 75ths of a second: 75 to 150 is the second from frame 44,100 to 88,200.
    // That range crosses the APE frame edge at 73,728, so the cut has to join parts of two frames.
    engine::MediaLocation segment{engine::MediaLocation::Segment(75, 150, file_at(fixture("ape_s16.ape")))};
    auto decoder = engine::open_decoder(segment, {});
    ASSERT_TRUE(decoder) << decoder.error().display();
    const auto samples = decode_all(*decoder);
    const auto full = full_decode("ape_s16.ape");
    ASSERT_EQ(samples.size(), 44100u * 2);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), full.begin() + 44100 * 2));
}

// Each width is read as little-endian and moved to the top of 32 bits. Eight-bit samples are
// unsigned around 128, so 255 becomes 127 << 24 = 2,130,706,432; the 16-bit 0xFFFF is -1 and
// becomes -65,536. Floats are scaled by 2^31, so 0.5 gives 1,073,741,824.
TEST(ApeDecoder, ConvertsEveryWidth) {
    const struct {
        std::vector<std::uint8_t> bytes;
        std::uint64_t width;
        bool is_float;
        std::vector<std::int32_t> samples;
    } cases[] = {
        {{0, 255, 128}, 1, false, {std::numeric_limits<std::int32_t>::min(), 2'130'706'432, 0}},
        // A trailing part shorter than a sample is dropped.
        {{0x34, 0x12, 0xFF, 0xFF, 0x01}, 2, false, {0x12340000, -65536}},
        {{0x56, 0x34, 0x12, 0x00, 0x00, 0x80}, 3, false, {0x12345600, std::numeric_limits<std::int32_t>::min()}},
        {{0x78, 0x56, 0x34, 0x12}, 4, false, {0x12345678}},
        // Stored floats: 0.5 is 0x3F000000 ^ 0x3C000000, -0.5 is 0xBF000000 ^ 0x43FFFFFF.
        {{0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFC}, 4, true, {1'073'741'824, -1'073'741'824}},
    };
    for (const auto& c : cases) {
        // Starts with more entries than any case yields: convert must replace the contents, and a
        // sample appended to the sevens or a seven left behind fails the comparison.
        std::vector<std::int32_t> out{7, 7, 7, 7, 7};
        engine::ApeDecoder::convert(c.bytes, c.width, c.is_float, out);
        EXPECT_EQ(out, c.samples) << "width " << c.width;
    }
}

TEST(ApeDecoder, RefusesWhatItCannotOpen) {
    auto missing = engine::open_decoder(file_at("/nonexistent/track.ape"), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), engine::DecoderError::Kind::Io);
    EXPECT_TRUE(missing.error().display().starts_with("파일을 열 수 없어요: ")) << missing.error().display();

    // This file exists but cannot be opened as APE, which must be reported as Unsupported, apart
    // from the Io error of a missing file.
    auto bad = engine::open_decoder(file_at(fixture("ape_bad.ape")), {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), engine::DecoderError::Kind::Unsupported);
    EXPECT_TRUE(bad.error().display().starts_with("지원하지 않는 형식이에요: APE 파일을 열지 못했어요: "))
        << bad.error().display();
}

// Decodes until the first failure; returns the samples before it and the failure's text.
std::pair<std::vector<std::int32_t>, std::string> decode_until_failure(engine::Decoder& decoder) {
    std::vector<std::int32_t> all;
    for (;;) {
        auto block = decoder.next_block();
        // Failure and end of stream are different results: an error ends the loop with its text,
        // an empty optional ends it with "". A file that wrongly decoded to a clean end therefore
        // fails the caller's check of the message.
        if (!block) return {all, block.error().display()};
        if (!*block) return {all, ""};
        all.insert(all.end(), (*block)->begin(), (*block)->end());
    }
}

TEST(ApeDecoder, DamagedOrMissingFrameIsADecodeError) {
    const auto full = full_decode("ape_s16.ape");
    for (const char* file : {"ape_damaged.ape", "ape_cut.ape"}) {
        SCOPED_TRACE(file);
        // Both files still open; the fault surfaces only when decoding reaches APE frame 1, after
        // the 147,456 good samples of frame 0 have been handed out.
        engine::Decoder decoder = open_file(file);
        const auto [samples, failure] = decode_until_failure(decoder);
        // The first APE frame is whole; the second is damaged or cut short.
        EXPECT_EQ(samples.size(), blocks_per_frame * 2);
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), full.begin()));
        EXPECT_TRUE(failure.starts_with("디코딩 오류: APE: ")) << failure;
    }
}

TEST(ApeDecoder, OpensWithinWhatHasArrivedAndReportsAFailedDownload) {
    const auto full = full_decode("ape_s16.ape");
    test::TempDir dir;
    // The first APE frame has arrived, the second not.
    const PartialDownload download(dir, "ape_s16.ape", 0.7);
    // The steps report by returned text because the ASSERT macros only work in functions returning
    // void. Each early return names the step that went wrong and so differs from the message
    // expected at the end.
    const std::string outcome = guarded(download, [&]() -> std::string {
        auto decoder = engine::open_decoder(download.location(), {});
        if (!decoder) return decoder.error().display();
        auto block = decoder->next_block();
        if (!block || !*block) return "no first frame";
        if ((*block)->size() != blocks_per_frame * 2 || !std::equal((*block)->begin(), (*block)->end(), full.begin())) {
            return "wrong first frame";
        }
        // Back to the start, within what has arrived.
        if (auto reached = decoder->seek(10); !reached || *reached != 10) return "seek back failed";
        block = decoder->next_block();
        // Frame 10 of a stereo stream starts at sample 20.
        if (!block || !*block || !std::equal((*block)->begin(), (*block)->end(), full.begin() + 20)) {
            return "wrong frame after the seek";
        }
        // The download must still be open here; otherwise the reads above would not show that the
        // decoder manages with the part that has arrived.
        if (download.state->finished()) return "waited for the rest of the download";
        // Failed only now, with frame 0 used up: the next block needs APE frame 1, so the decoder
        // must pass on the download's own message as a decode error.
        download.state->fail("연결이 끊겼어요");
        block = decoder->next_block();
        if (block) return "the second frame decoded";
        return block.error().display();
    });
    EXPECT_EQ(outcome, "디코딩 오류: APE: 연결이 끊겼어요");
}

TEST(ApeDecoder, UnknownLengthStartsBeforeTheEnd) {
    // The first APE frame has arrived, the second not.
    EXPECT_EQ(play_held_back_download("ape_s16.ape", 0.7), "");
}

TEST(ApeDecoder, DownloadThatFailedBeforeTheHeaderIsAnIoError) {
    test::TempDir dir;
    const PartialDownload download(dir, "ape_s16.ape", 0.00002);  // the first few bytes only
    // Failed before opening, so the header can never be completed. The same message then comes
    // back as an Io error from open_decoder, not as the decode error seen once playback has begun.
    download.state->fail("연결이 끊겼어요");
    auto decoder = engine::open_decoder(download.location(), {});
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().kind(), engine::DecoderError::Kind::Io);
    EXPECT_EQ(decoder.error().display(), "파일을 열 수 없어요: 연결이 끊겼어요");
}

}  // namespace
