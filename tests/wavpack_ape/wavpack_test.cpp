// WavPack through libwavpack: formats, bit-exactness against FFmpeg, exact seeks, DSD as PCM,
// damaged input, files still downloading, and the reader callbacks under the library.

#include "tests/decoder/helpers.h"

#include "engine/decode/wavpack.h"
#include "tests/common/log_capture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace {

using namespace decoder_test;

// One row of the table below: what a fixture's description and decoded length must be, and whether
// its samples are also compared with a reference decode.
struct Expected {
    const char* file;
    std::uint32_t rate;
    // Zero for the lossy hybrid file, which has no bit depth to state; LossyFileShowsAsLossy
    // checks how that zero is displayed.
    std::uint16_t source_bits;
    // Can differ from source_bits: the float file has 32 source bits but 0 here, because its
    // samples are converted to integers. They are still compared bit for bit.
    std::uint16_t delivered_bits;
    std::uint16_t channels;
    // Counted per channel, so the number of decoded samples is frames * channels.
    std::uint64_t frames;
    bool exact;  // compared bit for bit with FFmpeg's decode of the same file
    // nullopt demands that the decoder gives no note at all; a text must match in full.
    std::optional<std::string> note;
};

// One frame over three seconds at 44.1 kHz (3 * 44100 + 1). It is 32 * 4096 + 1229, so decoding in
// steps of 4096 frames ends on a short one. Several tests below use it as the length of wv_s16.wv.
constexpr std::uint64_t cd_frames = 132301;
constexpr std::uint64_t hires_frames = 150001;

TEST(WavpackDecoder, DescribesAndDecodesEveryKindOfFile) {
    const Expected cases[] = {
        {"wv_s16.wv", 44100, 16, 16, 2, cd_frames, true, std::nullopt},
        {"wv_s24.wv", 96000, 24, 24, 2, hires_frames, true, std::nullopt},
        {"wv_mono.wv", 48000, 16, 16, 1, 48000, true, std::nullopt},
        {"wv_u8.wv", 44100, 8, 8, 1, cd_frames, true, std::nullopt},
        {"wv_s32.wv", 96000, 32, 32, 2, hires_frames, true, std::nullopt},
        {"wv_f32.wv", 44100, 32, 0, 2, cd_frames, true, "실수 → 정수 변환 (32bit 실수 원본)"},
        // A hybrid file without its correction file is lossy.
        {"wv_lossy.wv", 44100, 0, 0, 2, cd_frames, false, std::nullopt},
        // 160,000 bytes of 2-channel DSD64: 640,000 one-bit samples a channel, decimated by 8.
        {"wv_dsd.wv", 352800, 24, 24, 2, 80000, false, "DSD → PCM 변환 (352.8 kHz, WavPack 안의 DSD)"},
    };
    for (const Expected& want : cases) {
        SCOPED_TRACE(want.file);
        engine::Decoder decoder = open_file(want.file);
        const engine::TrackInfo& info = decoder.info;
        EXPECT_EQ(decoder.kind_id(), engine::DecoderKindId::Wavpack);
        EXPECT_EQ(info.container, "wavpack");
        EXPECT_EQ(info.codec, "wavpack");
        EXPECT_EQ(info.path, fixture(want.file));
        EXPECT_EQ(info.source, (engine::SourceFormat{want.rate, want.source_bits, want.channels}));
        EXPECT_EQ(info.delivered, (engine::SourceFormat{want.rate, want.delivered_bits, want.channels}));
        // Holds for the DSD row too: that file is described as the PCM it is decimated to,
        // 2,822,400 / 8 = 352,800 Hz at 24 bits, and only its note mentions DSD.
        EXPECT_FALSE(info.source_is_dsd);
        EXPECT_FALSE(info.delivered_is_dop);
        EXPECT_EQ(info.note, want.note);
        EXPECT_EQ(info.total_frames, want.frames);

        // The length is checked for each row, exact or not, so a lossy or DSD file that loses or
        // gains frames still fails here.
        const auto samples = decode_all(decoder);
        EXPECT_EQ(samples.size(), want.frames * want.channels) << "decoded samples";
        if (want.exact) {
            EXPECT_TRUE(samples == reference(want.file)) << "not bit-exact";
        }
    }
}

TEST(WavpackDecoder, LossyFileShowsAsLossy) {
    engine::Decoder decoder = open_file("wv_lossy.wv");
    EXPECT_EQ(decoder.info.source.display(), "44.1 kHz / 손실 압축 / 2 ch");
}

// The reference is the same decoder's output read straight through, so a seek must give exactly
// the samples that playing up to that point would have given.
TEST(WavpackDecoder, SeeksLandOnTheExactFrame) {
    for (const char* file : {"wv_s16.wv", "wv_s24.wv", "wv_f32.wv"}) {
        SCOPED_TRACE(file);
        engine::Decoder whole = open_file(file);
        const auto full = decode_all(whole);
        const std::uint64_t channels = whole.info.delivered.channels;
        const std::uint64_t frames = full.size() / channels;

        // One decoder serves all the targets, so each seek starts from the state the previous one
        // and its read left behind. For wv_s16.wv the order is 66150, 1, 4095, 4096, 132300, 0,
        // 44111.
        engine::Decoder decoder = open_file(file);
        // Forwards, backwards, block edges, the last frame.
        for (std::uint64_t target : {frames / 2, std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{4096},
                                     frames - 1, std::uint64_t{0}, frames / 3 + 11}) {
            SCOPED_TRACE(target);
            auto reached = decoder.seek(target);
            ASSERT_TRUE(reached) << reached.error().display();
            EXPECT_EQ(*reached, target);
            auto block = decoder.next_block();
            // Two layers: the outer one is false on a decoding error, the inner one at the end of
            // the track. Neither may happen after a seek to an existing frame.
            ASSERT_TRUE(block && *block);
            // Caps the comparison at what is left in the full decode. At target frames - 1 that is
            // one frame, two samples in a stereo file, so std::equal does not run past the end of
            // full.
            const std::uint64_t n = std::min<std::uint64_t>((*block)->size(), (frames - target) * channels);
            // An empty range compares equal, so a block without samples would otherwise pass.
            ASSERT_GT(n, 0u);
            EXPECT_TRUE(std::equal((*block)->begin(), (*block)->begin() + static_cast<std::ptrdiff_t>(n),
                                   full.begin() + static_cast<std::ptrdiff_t>(target * channels)));
        }
    }
}

// The last frame that exists is cd_frames - 1. A target beyond the end has to be an error, not a
// silent move to the nearest frame.
TEST(WavpackDecoder, SeekPastTheEndIsRefused) {
    engine::Decoder decoder = open_file("wv_s16.wv");
    auto reached = decoder.seek(cd_frames + 10);
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().kind(), engine::DecoderError::Kind::Seek);
    // The library gives no reason here.
    EXPECT_EQ(reached.error().display(), "탐색 실패: WavPack 탐색 실패");
}

TEST(WavpackDecoder, SegmentCutsExactly) {
    // 1.0 s to 2.0 s of a 44.1 kHz file.
    engine::MediaLocation segment{engine::MediaLocation::Segment(75, 150, file_at(fixture("wv_s16.wv")))};
    // Segment bounds count 75 to the second: 75 / 75 * 44100 = frame 44100 and 150 / 75 * 44100 =
    // frame 88200, which leaves 44100 frames between them.
    auto decoder = engine::open_decoder(segment, {});
    ASSERT_TRUE(decoder) << decoder.error().display();
    EXPECT_EQ(decoder->info.total_frames, 44100u);
    const auto samples = decode_all(*decoder);
    engine::Decoder whole = open_file("wv_s16.wv");
    const auto full = decode_all(whole);
    ASSERT_EQ(samples.size(), 44100u * 2);
    // The segment starts 44100 frames in, and with two samples a frame that is index 88200 of the
    // full decode.
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), full.begin() + 44100 * 2));
}

TEST(WavpackDecoder, ProbesByExtensionOrMagic) {
    // Capitals, without reading: the file does not exist.
    EXPECT_TRUE(engine::WavpackDecoder::probe(file_at("/nonexistent/track.WV")));
    // These names carry no extension, so the answer has to come from the bytes: WavPack's are
    // accepted, those of another format are not.
    EXPECT_TRUE(engine::WavpackDecoder::probe(file_at(fixture("wv_magic"))));
    EXPECT_FALSE(engine::WavpackDecoder::probe(file_at(fixture("ape_magic"))));
    EXPECT_FALSE(engine::WavpackDecoder::probe(file_at(fixture("flac_s16.flac"))));
    // With neither a known extension nor a file to read, the probe answers no instead of failing.
    EXPECT_FALSE(engine::WavpackDecoder::probe(file_at("/nonexistent/track")));

    // The probe alone does not show that opening picks this decoder, so the file without an
    // extension is opened as well.
    engine::Decoder decoder = open_file("wv_magic");
    EXPECT_EQ(decoder.kind_id(), engine::DecoderKindId::Wavpack);
}

TEST(WavpackDecoder, RefusesWhatItCannotOpen) {
    // The probe accepts this name by its extension without reading, so the missing file only shows
    // up on opening, and must be reported as Io, not as an unsupported format.
    auto missing = engine::open_decoder(file_at("/nonexistent/track.wv"), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), engine::DecoderError::Kind::Io);
    EXPECT_TRUE(missing.error().display().starts_with("파일을 열 수 없어요: ")) << missing.error().display();

    auto bad = engine::open_decoder(file_at(fixture("wv_bad.wv")), {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), engine::DecoderError::Kind::Unsupported);
    const std::string text = bad.error().display();
    // Only the wording around the parentheses is fixed; the reason inside them is left open.
    EXPECT_TRUE(text.starts_with("지원하지 않는 형식이에요: WavPack 파일을 열지 못했어요 (")) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
}

TEST(WavpackDecoder, TruncatedFileEndsEarlyWithoutFailure) {
    engine::Decoder whole = open_file("wv_s16.wv");
    const auto full = decode_all(whole);
    engine::Decoder cut = open_file("wv_cut.wv");
    const auto samples = decode_all(cut);
    EXPECT_GT(samples.size(), full.size() / 4);
    EXPECT_LT(samples.size(), full.size());
    // What was decoded before the cut must be the untouched beginning of the whole track, with
    // nothing altered near the break.
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), full.begin()));
}

// ---- files still downloading ----------------------------------------------------------------

TEST(WavpackDecoder, OpensAndSeeksWithinWhatHasArrived) {
    engine::Decoder whole = open_file("wv_s16.wv");
    const auto full = decode_all(whole);
    test::TempDir dir;
    const PartialDownload download(dir, "wv_s16.wv", 0.6);
    // Problems come back as text, with an empty string for success, because GoogleTest's ASSERT
    // macros cannot be used in a lambda that returns a value.
    const std::string outcome = guarded(download, [&]() -> std::string {
        auto decoder = engine::open_decoder(download.location(), {});
        if (!decoder) return decoder.error().display();
        // The full length must be known although only 0.6 of the file is there.
        if (decoder->info.total_frames != cd_frames) return "length unknown";
        // Frames 44100 and 26467, a third and about a fifth of the track: both well inside the
        // part that has arrived, and the second one is a seek backwards.
        for (std::uint64_t target : {cd_frames / 3, cd_frames / 5 + 7}) {
            auto reached = decoder->seek(target);
            if (!reached) return reached.error().display();
            auto block = decoder->next_block();
            if (!block || !*block) return "no block";
            if (!std::equal((*block)->begin(), (*block)->end(), full.begin() + static_cast<std::ptrdiff_t>(target * 2))) {
                return "wrong samples";
            }
        }
        return "";
    });
    EXPECT_EQ(outcome, "");
    // The guard finishes a download that a read is stuck on, so a finished state here means that
    // opening or seeking asked for bytes beyond the 0.6.
    EXPECT_FALSE(download.state->finished()) << "waited for the rest of the download";
}

// A download of unknown length plays before the rest has arrived, also from a file encoded as a
// stream, whose header states no length: the library would look for the last block to learn it.
TEST(WavpackDecoder, UnknownLengthStartsBeforeTheEnd) {
    for (const char* file : {"wv_s16.wv", "wv_stream.wv"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(play_held_back_download(file, 0.4), "");
    }
    // An announced length does not make the search harmless: it reads all that is yet to come.
    test::TempDir dir;
    const PartialDownload download(dir, "wv_stream.wv", 0.4);
    const std::string outcome = guarded(download, [&]() -> std::string {
        auto decoder = engine::open_decoder(download.location(), {});
        if (!decoder) return decoder.error().display();
        auto block = decoder->next_block();
        if (!block || !*block) return "no block";
        // Getting a block is not proof enough: a read that waited could also return one once the
        // guard had ended the download.
        return download.state->finished() ? "waited for the rest of the download" : "";
    });
    EXPECT_EQ(outcome, "");
}

// Where each block of a WavPack file ends: the frame after it and the byte after it, from the
// blocks' headers (its size less 8 at byte 4, its first frame at 16, its frames at 20).
std::vector<std::pair<std::uint64_t, std::size_t>> block_ends(const std::vector<char>& bytes) {
    // Copies the bytes because a block may start at an offset not aligned for a 32-bit read. The
    // value is taken in the machine's own byte order, so this relies on a little-endian host, as
    // WavPack headers are little-endian.
    const auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return value;
    };
    std::vector<std::pair<std::uint64_t, std::size_t>> ends;
    // Goes from header to header until fewer than 32 bytes, the size of a header, remain or
    // something other than a block follows, such as a tag. The size field leaves out its first 8
    // bytes: a field of 1000 means a block of 1008 bytes.
    for (std::size_t at = 0; at + 32 <= bytes.size() && std::memcmp(bytes.data() + at, "wvpk", 4) == 0;
         at += word(at + 4) + 8) {
        // Widened before adding, so that the sum of two 32-bit values cannot wrap.
        ends.emplace_back(std::uint64_t{word(at + 16)} + word(at + 20), at + word(at + 4) + 8);
    }
    return ends;
}

// A download plays every block that has arrived, from the start and after a seek: the frames of a
// block are not held back until the next block is in.
TEST(WavpackDecoder, DownloadPlaysEveryBlockThatHasArrived) {
    engine::Decoder whole = open_file("wv_s16.wv");
    const auto full = decode_all(whole);
    const auto bytes = fixture_bytes("wv_s16.wv");
    const auto ends = block_ends(bytes);
    // The second block is used as the edge of what has arrived, and at least one more must lie
    // behind it for a read to wait on.
    ASSERT_GE(ends.size(), 3u);
    // Two blocks are in, which unpacks of 4096 frames from the start do not end with.
    const auto [frames, arrived] = ends[1];
    // Without this the test could pass by luck. If the two blocks ended at frame 44100, say, steps
    // of 4096 would reach 40960, and a full next step to 45056 would need the block that is not
    // there.
    ASSERT_NE(frames % 4096, 0u);
    // The start, a frame off the 4096 grid, and a frame 100 past the end of the first block.
    for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{5000}, ends[0].first + 100}) {
        SCOPED_TRACE(from);
        test::TempDir dir;
        // The half byte puts share * size at arrived + 0.5, so rounding in the division cannot
        // push it just below arrived, where dropping the fraction would cost the second block its
        // last byte.
        const double share = (static_cast<double>(arrived) + 0.5) / static_cast<double>(bytes.size());
        const PartialDownload download(dir, "wv_s16.wv", bytes, share);
        const std::string outcome = guarded(download, [&]() -> std::string {
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) return decoder.error().display();
            if (from != 0) {
                auto reached = decoder->seek(from);
                if (!reached) return reached.error().display();
            }
            std::vector<std::int32_t> got;
            // Stops once every frame of the two blocks is in. Asking for one more block would
            // rightly wait for the download and spoil the check that follows.
            while (got.size() < (frames - from) * 2) {
                auto block = decoder->next_block();
                if (!block) return block.error().display();
                if (!*block) return "ended after " + std::to_string(got.size() / 2) + " frames";
                got.insert(got.end(), (*block)->begin(), (*block)->end());
            }
            // The guard ends a download that a read waits on.
            if (download.state->finished()) return "waited for the block after them";
            // from * 2 is where the seek target lies in the interleaved stereo samples.
            return difference(got, full, from * 2, 0);
        });
        EXPECT_EQ(outcome, "");
    }
}

TEST(WavpackDecoder, FailedDownloadEndsTheTrackAfterWhatArrived) {
    engine::Decoder whole = open_file("wv_s16.wv");
    const auto full = decode_all(whole);
    test::TempDir dir;
    const PartialDownload download(dir, "wv_s16.wv", 0.5);
    // The failure is set before opening, so the header and all samples must be read from a
    // download already known to be broken.
    download.state->fail("연결이 끊겼어요");
    auto decoder = engine::open_decoder(download.location(), {});
    ASSERT_TRUE(decoder) << decoder.error().display();
    const auto samples = decode_all(*decoder);
    // Half the bytes have arrived; the bound of a quarter leaves room for a block cut in the
    // middle and for blocks of unequal size.
    EXPECT_GT(samples.size(), full.size() / 4);
    EXPECT_LT(samples.size(), full.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), full.begin()));
}

// ---- the reader under the library -----------------------------------------------------------

engine::WavpackReader reader_over(const std::filesystem::path& path) {
    auto source = engine::open_media(file_at(path));
    EXPECT_TRUE(source);
    // The reader takes over the opened source, which is moved out of the local result.
    return engine::WavpackReader(std::move(*source));
}

TEST(WavpackReader, PushedBackByteComesFirstAndCountsAsUnread) {
    test::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(dir / "bytes", std::ios::binary) << "0123456789";
    engine::WavpackReader reader = reader_over(dir / "bytes");
    char got[4] = {};
    ASSERT_EQ(reader.read_bytes(got, 3), 3);
    EXPECT_EQ(reader.get_pos(), 3);
    EXPECT_EQ(reader.push_back_byte('X'), 'X');
    // Three bytes were read and one was given back, so the position is 2.
    EXPECT_EQ(reader.get_pos(), 2);
    ASSERT_EQ(reader.read_bytes(got, 2), 2);
    // X takes the place of the '2' already read; the file itself then goes on at '3'.
    EXPECT_EQ(std::string(got, 2), "X3");
    EXPECT_EQ(reader.get_pos(), 4);

    // Relative to the current position, the pushed-back byte counts as not yet read.
    reader.push_back_byte('Y');
    // The position was 4 and the pushed-back byte makes it 3, so one forward is 4 and the next
    // byte is '4'. Counting from the file's own position would give '5'.
    EXPECT_EQ(reader.set_pos_rel(1, SEEK_CUR), 0);
    ASSERT_EQ(reader.read_bytes(got, 1), 1);
    EXPECT_EQ(got[0], '4');

    // An absolute seek forgets the pushed-back byte.
    reader.push_back_byte('Z');
    EXPECT_EQ(reader.set_pos_abs(8), 0);
    ASSERT_EQ(reader.read_bytes(got, 4), 2);  // short at the end
    EXPECT_EQ(std::string(got, 2), "89");
    EXPECT_EQ(reader.read_bytes(got, 0), 0);
    EXPECT_EQ(reader.get_length(), 10);
    EXPECT_TRUE(reader.can_seek());
}

TEST(WavpackReader, RefusedSeeksAnswerMinusOne) {
    test::TempDir dir;
    std::ofstream(dir / "bytes", std::ios::binary) << "0123456789";
    engine::WavpackReader reader = reader_over(dir / "bytes");
    EXPECT_EQ(reader.set_pos_abs(-1), -1);
    EXPECT_EQ(reader.set_pos_rel(-1, SEEK_SET), -1);
    // 7 is none of the SEEK_ constants, and an unknown mode is refused even with an offset of
    // zero.
    EXPECT_EQ(reader.set_pos_rel(0, 7), -1);
    // From the end of ten bytes, -11 would land at -1, before the start, while the -3 below lands
    // at 7.
    EXPECT_EQ(reader.set_pos_rel(-11, SEEK_END), -1);
    EXPECT_EQ(reader.set_pos_rel(-3, SEEK_END), 0);
    EXPECT_EQ(reader.get_pos(), 7);
}

TEST(WavpackReader, LengthOfAGrowingFileOfUnknownSizeIsZero) {
    test::TempDir dir;
    std::ofstream(dir / "bytes", std::ios::binary) << "0123456789";
    auto state = engine::StreamState::create(std::nullopt);
    // Ten bytes are written and readable, but with no announced size that is only the count so
    // far. The length must therefore be 0, not 10, which would pass for the final size.
    state->raise_written(10);
    auto source = engine::open_media(engine::MediaLocation{engine::MediaLocation::Stream{dir / "bytes", state}});
    ASSERT_TRUE(source);
    engine::WavpackReader reader(std::move(*source));
    EXPECT_EQ(reader.get_length(), 0);
}

}  // namespace
