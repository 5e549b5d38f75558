// Files still being downloaded: opening and seeking within what has arrived never wait for the
// rest, a failed download surfaces as the decoder's I/O error, and the fall-back stays out.

#include "helpers.h"

#include "tests/common/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <future>

namespace {

using namespace decoder_test;

struct Case {
    const char* file;
    std::int64_t tolerance;  // as in the seek test: Opus comes close, the others match exactly
};

TEST(DecoderGrowingFile, OpensAndSeeksWithinWhatHasArrived) {
    const Case cases[] = {
        {"flac_s16.flac", 0},   {"flac_noseek.flac", 0}, {"wav_s16.wav", 0},  {"aiff_s16.aiff", 0},
        {"alac_front.m4a", 0},  {"flac_ogg.oga", 0},     {"flac_mkv.mka", 0}, {"mp3_xing.mp3", 0},
        {"vorbis.ogg", 0},   {"opus.opus", 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        engine::Decoder whole = open_file(c.file);
        const auto full = decode_all(whole);
        const std::uint64_t channels = whole.info.delivered.channels;
        const std::uint64_t frames = full.size() / channels;

        test::TempDir dir;
        // Ogg pages hold a second each: the first two of three seconds are complete at 80 %.
        const PartialDownload download(dir, c.file, 0.8);
        const std::string outcome = guarded(download, [&]() -> std::string {
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) return decoder.error().display();
            // Backwards after forwards, both within the first half.
            for (std::uint64_t target : {frames / 3, frames / 5 + 7}) {
                auto reached = decoder->seek(target);
                if (!reached) return reached.error().display();
                if (*reached != target) return "landed on " + std::to_string(*reached);
                std::vector<std::int32_t> got;
                while (got.size() < 4096 * channels) {
                    auto block = decoder->next_block();
                    if (!block) return block.error().display();
                    if (!*block) return "ended early";
                    got.insert(got.end(), (*block)->begin(), (*block)->end());
                }
                if (auto differs = difference(got, full, target * channels, c.tolerance); !differs.empty()) {
                    return differs + " after the seek to " + std::to_string(target);
                }
            }
            return "";
        });
        EXPECT_EQ(outcome, "");
    }
}

// A download without an announced length (a chunked or close-delimited reply) plays from what has
// arrived: the writer holds back until the first frames are out, then delivers the rest, and the
// track goes on to its real end. Nothing here may wait for the tail: not the probe, the stream
// information, the length, nor an ID3v1 tag, an Ogg last page or a WAV footer.
TEST(DecoderGrowingFile, UnknownLengthStartsBeforeTheEnd) {
    struct Held {
        const char* file;
        // What has arrived while the writer holds back. These files last three seconds: the MP3
        // probe wants 32 KiB (two thirds of them), and the first Vorbis page holds a second.
        double share = 0.4;
        bool padding_may_stay = false;
    };
    const Held cases[] = {
        {"flac_s16.flac"}, {"flac_noseek.flac"}, {"wav_s16.wav"},       {"aiff_s16.aiff"},
        {"alac_front.m4a"}, {"flac_ogg.oga"},    {"flac_mkv.mka"},      {"mp3_xing.mp3", 0.75, true},
        {"mp3_cbr.mp3", 0.75}, {"vorbis.ogg", 0.6}, {"opus.opus"},      {"opus.webm"},
    };
    for (const Held& c : cases) {
        SCOPED_TRACE(c.file);
        // Without a length FFmpeg takes the Xing frame count for a stale one and no longer trims
        // the encoder's padding at the end: at most two MP3 frames more.
        EXPECT_EQ(play_held_back_download(c.file, c.share, c.padding_may_stay ? 2 * 1152 : 0), "");
    }
}

TEST(DecoderGrowingFile, FailedDownloadIsAnIoError) {
    for (const char* file : {"flac_s16.flac", "wav_s16.wav", "vorbis.ogg"}) {
        SCOPED_TRACE(file);
        test::TempDir dir;
        const PartialDownload download(dir, file, 0.4);
        download.state->fail("연결이 끊겼어요");
        const auto outcome = guarded(download, [&]() -> std::optional<engine::DecoderError> {
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) return decoder.error();
            for (;;) {
                auto block = decoder->next_block();
                if (!block) return block.error();
                if (!*block) return std::nullopt;
            }
        });
        ASSERT_TRUE(outcome) << "the track ended as if complete";
        EXPECT_EQ(outcome->kind(), engine::DecoderError::Kind::Io);
        EXPECT_EQ(outcome->display(), "파일을 열 수 없어요: 연결이 끊겼어요");
    }
}

TEST(DecoderGrowingFile, FallBackIsNotTried) {
    test::TempDir dir;
    const PartialDownload download(dir, "aac.m4a", 1.0);
    auto opened = guarded(download, [&] { return engine::open_decoder(download.location(), {}); });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), engine::DecoderError::Kind::Unsupported);
    EXPECT_TRUE(opened.error().display().starts_with("지원하지 않는 형식이에요: "));
}

}  // namespace
