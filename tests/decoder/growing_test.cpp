// Files still being downloaded, with or without an announced length: opening and seeking within
// what has arrived never wait for the rest, a failed download surfaces as the decoder's I/O error,
// a stall is forgotten once the bytes come again, and the fall-back stays out.

#include "helpers.h"

#include "engine/decode/framework.h"
#include "engine/media.h"
#include "tests/common/log_capture.h"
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
        // Joined files, played on across the join once the rest has come.
        {"mp3_joined.mp3", 0}, {"vorbis_chain_one_serial.ogg", 0}, {"opus_twice.opus", 1 << 20},
    };
    using Length = PartialDownload::Length;
    for (const Case& c : cases) {
        for (const Length length : {Length::Announced, Length::Unknown}) {
            SCOPED_TRACE(std::string(c.file) + (length == Length::Unknown ? ", length unknown" : ""));
            engine::Decoder whole = open_file(c.file);
            const auto full = decode_all(whole);
            const std::uint64_t channels = whole.info.delivered.channels;
            const std::uint64_t frames = full.size() / channels;

            test::TempDir dir;
            // Ogg pages hold a second each: the first two of three seconds are complete at 80 %.
            const PartialDownload download(dir, c.file, 0.8, length);
            const std::string outcome = guarded(download, [&]() -> std::string {
                auto decoder = engine::open_decoder(download.location(), {});
                if (!decoder) return decoder.error().display();
                // Backwards after forwards, both within the first half; then the rest arrives, and
                // the track plays from the second to its end.
                const std::uint64_t last = frames / 5 + 7;
                for (std::uint64_t target : {frames / 3, last}) {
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
                    if (target != last) continue;
                    download.complete();
                    for (;;) {
                        auto block = decoder->next_block();
                        if (!block) return block.error().display();
                        if (!*block) break;
                        got.insert(got.end(), (*block)->begin(), (*block)->end());
                    }
                    if (got.size() != full.size() - target * channels) {
                        return std::to_string(got.size() / channels) + " of " + std::to_string(frames - target) + " frames to the end";
                    }
                    if (auto differs = difference(got, full, target * channels, c.tolerance); !differs.empty()) return differs + " to the end";
                }
                return "";
            });
            EXPECT_EQ(outcome, "");
        }
    }
}

// Seeks into a FLAC download, which read forward to their frame, land on it wherever it stands
// against the packets already read: inside the packet just played, inside the last packet, and
// there again after the track has ended.
TEST(DecoderGrowingFile, FlacSeeksLandInsideThePacketJustRead) {
    for (const char* file : {"flac_noseek.flac", "flac_ogg.oga", "flac_mkv.mka"}) {
        SCOPED_TRACE(file);
        engine::Decoder whole = open_file(file);
        const auto full = decode_all(whole);
        const std::uint64_t channels = whole.info.delivered.channels;
        const std::uint64_t frames = full.size() / channels;
        test::TempDir dir;
        // Every byte is in, and the track has an end: it is still read as a download.
        const PartialDownload download(dir, file, 1.0, PartialDownload::Length::Unknown);
        download.complete();
        const std::string outcome = guarded(download, [&]() -> std::string {
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) return decoder.error().display();
            // Up to `want` frames from where the decoder stands, all of them when that is the end.
            auto take = [&](std::uint64_t want, std::vector<std::int32_t>& got) -> std::string {
                while (got.size() < want * channels) {
                    auto block = decoder->next_block();
                    if (!block) return block.error().display();
                    if (!*block) break;
                    got.insert(got.end(), (*block)->begin(), (*block)->end());
                }
                return "";
            };
            std::vector<std::int32_t> first;
            if (auto failed = take(1, first); !failed.empty()) return failed;
            // 13,814 is among the last frames of a 4608-frame packet, whose duration Matroska
            // rounds down to 4586.
            for (std::uint64_t target : {std::uint64_t{1000}, std::uint64_t{13814}, frames / 2, frames / 2 + 1000, frames - 100, frames - 50}) {
                auto reached = decoder->seek(target);
                if (!reached) return reached.error().display();
                if (*reached != target) return "landed on " + std::to_string(*reached);
                std::vector<std::int32_t> got;
                const std::uint64_t want = std::min<std::uint64_t>(frames - target, 4096);
                if (auto failed = take(want == frames - target ? UINT64_MAX / channels : want, got); !failed.empty()) return failed;
                const std::string at = " after the seek to " + std::to_string(target);
                if (got.size() < want * channels) return std::to_string(got.size() / channels) + " frames" + at;
                if (want == frames - target && got.size() != want * channels) return std::to_string(got.size() / channels) + " frames to the end" + at;
                got.resize(want * channels);
                if (auto differs = difference(got, full, target * channels, 0); !differs.empty()) return differs + at;
            }
            return "";
        });
        EXPECT_EQ(outcome, "");
    }
}

// A chained Ogg download (its length unknown, so that no link is counted ahead) seeks into every
// link, forwards across the joins and back, with that link's codec.
TEST(DecoderGrowingFile, ChainedOggSeeksIntoEveryLink) {
    for (const Case& c : {Case{"vorbis_chain_one_serial.ogg", 0}, Case{"vorbis_chain3.ogg", 0}, Case{"opus_twice.opus", 1 << 20},
                          Case{"opus_chain_high_start.opus", 1 << 20}}) {
        SCOPED_TRACE(c.file);
        engine::Decoder whole = open_file(c.file);
        const auto full = decode_all(whole);
        const std::uint64_t channels = whole.info.delivered.channels;
        const std::uint64_t frames = full.size() / channels;
        test::TempDir dir;
        const PartialDownload download(dir, c.file, 1.0, PartialDownload::Length::Unknown);
        download.complete();
        const std::string outcome = guarded(download, [&]() -> std::string {
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) return decoder.error().display();
            for (std::uint64_t target : {frames * 3 / 5, frames - 9000, frames / 4, frames * 9 / 10, std::uint64_t{500}}) {
                auto reached = decoder->seek(target);
                if (!reached) return reached.error().display();
                std::vector<std::int32_t> got;
                while (got.size() < 4096 * channels) {
                    auto block = decoder->next_block();
                    if (!block) return block.error().display();
                    if (!*block) return "ended early after the seek to " + std::to_string(target);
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
        // What has arrived while the writer holds back. These files last three seconds: AIFF and
        // MP3 play from their first packets (a twentieth, a tenth of the bytes), where a probe of
        // 50 packets waited for 200 KB of PCM; WAV after FFmpeg's look at its first 64 KB for a
        // digital stream inside; the first Vorbis page holds a second.
        double share = 0.4;
    };
    const Held cases[] = {
        {"flac_s16.flac"}, {"flac_noseek.flac"}, {"wav_s16.wav", 0.15},  {"aiff_s16.aiff", 0.05},
        {"alac_front.m4a"}, {"flac_ogg.oga"},    {"flac_mkv.mka"},       {"mp3_xing.mp3", 0.1},
        {"mp3_cbr.mp3", 0.1}, {"vorbis.ogg", 0.6}, {"opus.opus"},        {"opus.webm"},
        {"wav_stream.wav", 0.15}, {"vorbis.mka", 0.6},
        // The Xing count is a length and a padding window, not the end: what follows it plays.
        {"mp3_joined.mp3", 0.1}, {"mp3_count_low.mp3", 0.1}, {"mp3_info_behind_id3.mp3", 0.1},
    };
    for (const Held& c : cases) {
        SCOPED_TRACE(c.file);
        // Exactly the complete file's frames and length: an MP3's Xing frame count and LAME
        // padding tell where its audio ends without the file's size.
        EXPECT_EQ(play_held_back_download(c.file, c.share), "");
    }
}

// A download of unknown length states the length its headers give: a WAV file's data chunk (none
// for one written as a stream, its sizes not filled in), FLAC's stream information in any
// container.
TEST(DecoderGrowingFile, ADownloadStatesTheLengthItsHeadersGive) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"wav_s16.wav", 132301},  {"wav_s24.wav", 150001},  {"wav_51.wav", 24000}, {"wav_stream.wav", std::nullopt},
        {"flac_ogg.oga", 132301}, {"flac_mkv.mka", 132301}, {"flac_s16.flac", 132301}};
    for (const auto& [file, frames] : cases) {
        SCOPED_TRACE(file);
        test::TempDir dir;
        // FFmpeg reads 64 KB of a WAV before it opens it.
        const PartialDownload download(dir, file, 0.5, PartialDownload::Length::Unknown);
        const auto length = guarded(download, [&]() -> std::optional<std::uint64_t> {
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) {
                ADD_FAILURE() << decoder.error().display();
                return std::nullopt;
            }
            return decoder->info.total_frames;
        });
        EXPECT_EQ(length, frames);
    }
}

// A FLAC file's first frame plays once it and the next frame's header have arrived (a tenth of
// these three seconds' bytes); FFmpeg's own parser held it back until ten frames were in, a third.
// A damaged frame while downloading costs what it costs in a complete file.
TEST(DecoderGrowingFile, FlacStartsOnItsFirstFrame) {
    for (const char* file : {"flac_s16.flac", "flac_noseek.flac", "flac_s24.flac"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(play_held_back_download(file, 0.1), "");
    }
    engine::Decoder whole = open_file("flac_corrupt.flac");
    const auto full = decode_all(whole);
    test::TempDir dir;
    const PartialDownload download(dir, "flac_corrupt.flac", 1.0, PartialDownload::Length::Unknown);
    download.complete();
    const auto got = guarded(download, [&] {
        auto decoder = engine::open_decoder(download.location(), {});
        return decoder ? decode_all(*decoder) : std::vector<std::int32_t>{};
    });
    EXPECT_EQ(got.size(), full.size());
    EXPECT_TRUE(got == full);
}

// A stall ends the track with its I/O error; once the listener seeks back and the bytes come
// again, the track plays to its end, which is an end and not the old stall.
TEST(DecoderGrowingFile, StallIsForgottenOnceReadingGoesOn) {
    for (const char* file : {"flac_s16.flac", "wav_s16.wav", "alac_front.m4a"}) {
        SCOPED_TRACE(file);
        engine::Decoder whole = open_file(file);
        const auto full = decode_all(whole);
        const std::uint64_t channels = whole.info.delivered.channels;

        const auto location = file_at(fixture(file));
        auto media = engine::open_media(location);
        ASSERT_TRUE(media);
        auto kind = engine::FrameworkDecoder::open(
            location, std::make_unique<StallsOnce>(std::move(*media), std::filesystem::file_size(fixture(file)) / 2));
        ASSERT_TRUE(kind) << kind.error().display();
        const engine::TrackInfo info = (*kind)->info();
        engine::Decoder decoder(info, std::nullopt, std::move(*kind));
        engine::BlockResult block;
        do block = decoder.next_block();
        while (block && *block);
        ASSERT_FALSE(block) << "the stall went unnoticed";
        EXPECT_EQ(block.error().display(), "파일을 열 수 없어요: 음원 수신이 중단됐어요");

        constexpr std::uint64_t back_to = 1000;
        auto reached = decoder.seek(back_to);
        ASSERT_TRUE(reached) << reached.error().display();
        const auto rest = decode_all(decoder);
        EXPECT_EQ(rest.size(), full.size() - back_to * channels);
    }
}

// The bytes of a file, and the lowest position read since `watch` was called.
class WatchedReads final : public PassedThrough {
public:
    using PassedThrough::PassedThrough;
    void watch() { lowest_ = UINT64_MAX; }
    std::uint64_t lowest() const { return lowest_; }

    engine::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        lowest_ = std::min(lowest_, stream_position());
        return PassedThrough::read(buffer);
    }

private:
    std::uint64_t lowest_ = 0;
};

// A native FLAC file without a seek table whose metadata runs past the search's window (300 kB
// of padding, as a large cover brings): a seek, complete or downloading, finds its frame among
// the frames and reads nothing of the metadata again.
TEST(DecoderGrowingFile, FlacSeeksPassLargeMetadataBy) {
    auto bytes = fixture_bytes("flac_noseek.flac");
    constexpr std::uint32_t padding = 300'000;
    // After the stream information (the first block, not the last): a padding block.
    ASSERT_EQ(bytes[4] & 0x80, 0);
    const std::vector<char> block{1, char(padding >> 16), char(padding >> 8 & 0xFF), char(padding & 0xFF)};
    bytes.insert(bytes.begin() + 42, padding, '\0');
    bytes.insert(bytes.begin() + 42, block.begin(), block.end());
    const auto full = reference("flac_noseek.flac");
    for (const bool downloading : {false, true}) {
        SCOPED_TRACE(downloading ? "downloading" : "complete");
        test::TempDir dir;
        const PartialDownload download(dir, "padded.flac", bytes, 1.0, PartialDownload::Length::Unknown);
        const auto location = downloading ? download.location() : file_at(download.path);
        const std::string outcome = guarded(download, [&]() -> std::string {
            auto media = engine::open_media(location);
            if (!media) return media.error().text;
            auto watched = std::make_unique<WatchedReads>(std::move(*media));
            WatchedReads& reads = *watched;
            auto kind = engine::FrameworkDecoder::open(location, std::move(watched));
            if (!kind) return kind.error().display();
            for (const std::uint64_t target : {std::uint64_t{100'000}, std::uint64_t{30'000}}) {
                reads.watch();
                auto reached = (*kind)->seek(target);
                if (!reached) return reached.error().display();
                std::vector<std::int32_t> got;
                while (got.size() < 4096 * 2) {
                    auto next = (*kind)->decode();
                    if (!next || !*next) return "ended early";
                    got.insert(got.end(), (*next)->begin(), (*next)->end());
                }
                if (auto differs = difference(got, full, target * 2, 0); !differs.empty()) return differs;
                if (reads.lowest() < 42 + 4 + padding) return "read from byte " + std::to_string(reads.lowest());
            }
            return "";
        });
        EXPECT_EQ(outcome, "");
    }
}

// The first error of opening the download and playing it to its end; none for a clean end.
std::optional<engine::DecoderError> first_error(const PartialDownload& download) {
    auto decoder = engine::open_decoder(download.location(), {});
    if (!decoder) return decoder.error();
    for (;;) {
        auto block = decoder->next_block();
        if (!block) return block.error();
        if (!*block) return std::nullopt;
    }
}

TEST(DecoderGrowingFile, FailedDownloadIsAnIoError) {
    for (const char* file : {"flac_s16.flac", "wav_s16.wav", "vorbis.ogg"}) {
        SCOPED_TRACE(file);
        test::TempDir dir;
        const PartialDownload download(dir, file, 0.4);
        download.state->fail("연결이 끊겼어요");
        const auto outcome = guarded(download, [&] { return first_error(download); });
        ASSERT_TRUE(outcome) << "the track ended as if complete";
        EXPECT_EQ(outcome->kind(), engine::DecoderError::Kind::Io);
        EXPECT_EQ(outcome->display(), "파일을 열 수 없어요: 연결이 끊겼어요");
    }
}

// A wait for bytes given up because a newer command came ends the decoder with that I/O error, and
// quietly: the packet the give-up cut off is not taken for damage ("Packet corrupt", a skipped
// damaged packet), neither by FFmpeg nor by the decoder.
TEST(DecoderGrowingFile, AGivenUpWaitEndsDecodingQuietly) {
    for (const char* file : {"wav_s16.wav", "aiff_s16.aiff", "flac_s16.flac", "mp3_cbr.mp3", "vorbis.ogg"}) {
        SCOPED_TRACE(file);
        test::LogCapture log;
        test::TempDir dir;
        const PartialDownload download(dir, file, 0.001);
        const auto outcome = guarded(download, [&] {
            const engine::CancelWaitsScope no_longer_wanted([] { return true; });
            return first_error(download);
        });
        ASSERT_TRUE(outcome) << "played to the end";
        EXPECT_EQ(outcome->display(), "파일을 열 수 없어요: 새 명령이 와서 음원 기다리기를 그만뒀어요");
        std::vector<std::string> decoder_lines;
        for (const auto& line : log.lines())
            if (line.target == "engine::decoder") decoder_lines.push_back(line.message);
        EXPECT_EQ(decoder_lines, std::vector<std::string>{});
    }
}

TEST(DecoderGrowingFile, FallBackIsNotTried) {
    test::TempDir dir;
    const PartialDownload download(dir, "mp2.mp2", 1.0);
    auto opened = guarded(download, [&] { return engine::open_decoder(download.location(), {}); });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), engine::DecoderError::Kind::Unsupported);
    EXPECT_TRUE(opened.error().display().starts_with("지원하지 않는 형식이에요: "));
}

}  // namespace
