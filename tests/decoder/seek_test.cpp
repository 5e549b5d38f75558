// Seeks land on the exact frame, and segment bounds cut exactly: checked against a full decode.

#include "helpers.h"

#include <algorithm>
#include <cstdlib>

namespace {

using namespace decoder_test;

struct Seekable {
    const char* file;
    // Opus builds its state up over longer than the pre-roll: its samples after a seek come close
    // to those of a full decode (a frame off would differ by about a third of full scale).
    std::int64_t tolerance;
};

const Seekable seekable[] = {
    {"wav_s16.wav", 0},   {"wav_s24.wav", 0},  {"aiff_s16.aiff", 0},    {"flac_s16.flac", 0},
    {"flac_noseek.flac", 0}, {"flac_s24.flac", 0}, {"flac_ogg.oga", 0}, {"flac_mkv.mka", 0},
    {"alac_end.m4a", 0},  {"alac_front.m4a", 0}, {"mp3_xing.mp3", 0},   {"mp3_cbr.mp3", 0},
    {"vorbis.ogg", 0},    {"opus.opus", 1 << 20}, {"vorbis.mka", 0}, {"opus.webm", 1 << 20},
    {"opus_mono.mka", 1 << 20}, {"flac_b65535.flac", 0}, {"flac_b65535_table.flac", 0},
    // Chained Ogg links, whose timestamps each start again: the later targets lie in the second
    // (the third), the last one back in the first.
    {"vorbis_chain.ogg", 0}, {"opus_chain_gain.opus", 1 << 20}, {"vorbis_chain3.ogg", 0},
    {"vorbis_chain_one_serial.ogg", 0}, {"opus_twice.opus", 1 << 20}, {"vorbis_chain_high_start.ogg", 0},
    {"opus_chain_high_start.opus", 1 << 20},
};

TEST(DecoderSeek, LandsOnTheExactFrame) {
    for (const Seekable& c : seekable) {
        SCOPED_TRACE(c.file);
        engine::Decoder whole = open_file(c.file);
        const std::vector<std::int32_t> full = decode_all(whole);
        const std::uint64_t channels = whole.info.delivered.channels;
        const std::uint64_t frames = full.size() / channels;
        const std::uint64_t rate = whole.info.delivered.rate;

        engine::Decoder decoder = open_file(c.file);
        // Forwards, backwards, block edges, odd frames, the start, and from the end back again.
        for (std::uint64_t target : {rate + 17, std::uint64_t{4096}, frames / 2 + 1, std::uint64_t{1}, std::uint64_t{0},
                                     frames - 9000, frames - 100, std::uint64_t{1000}}) {
            SCOPED_TRACE(target);
            if (target >= frames) continue;  // a short file
            auto reached = decoder.seek(target);
            ASSERT_TRUE(reached) << reached.error().display();
            EXPECT_EQ(*reached, target);
            std::vector<std::int32_t> got;
            const std::uint64_t want = std::min<std::uint64_t>(frames - target, std::uint64_t{4096});
            while (got.size() < want * channels) {
                auto block = decoder.next_block();
                ASSERT_TRUE(block && *block) << "ended early";
                got.insert(got.end(), (*block)->begin(), (*block)->end());
            }
            std::int64_t worst = 0;
            for (std::uint64_t i = 0; i < want * channels; ++i) {
                worst = std::max<std::int64_t>(worst, std::llabs(static_cast<std::int64_t>(got[i]) - full[target * channels + i]));
            }
            EXPECT_LE(worst, c.tolerance);
        }
    }
}

TEST(DecoderSegment, CutsSeventyFifthsExactly) {
    engine::Decoder whole = open_file("flac_s16.flac");
    const auto full = decode_all(whole);

    // 1.0 s to 2.0 s: 44,100 frames, whatever block the decoder hands out and wherever it lands.
    auto inner = file_at(fixture("flac_s16.flac"));
    engine::MediaLocation segment{engine::MediaLocation::Segment{75, 150, std::move(inner)}};
    auto opened = engine::open_decoder(segment, {});
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->info.total_frames, 44100u);
    ASSERT_TRUE(opened->segment);
    EXPECT_EQ(opened->segment->start, 44100u);
    EXPECT_EQ(opened->segment->end, 88200u);
    EXPECT_EQ(opened->segment->skip_until, 44100u);
    const auto cut = decode_all(*opened);
    ASSERT_EQ(cut.size(), 44100u * 2);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin() + 44100 * 2));
}

TEST(DecoderSegment, WithoutFramesIsRefused) {
    struct Case {
        std::uint64_t start;
        std::optional<std::uint64_t> end;
    };
    for (const Case& c : {Case{150, 150}, Case{150, 75}, Case{10000, std::nullopt}}) {
        SCOPED_TRACE(c.start);
        auto inner = file_at(fixture("wav_s16.wav"));
        engine::MediaLocation segment{engine::MediaLocation::Segment{c.start, c.end, std::move(inner)}};
        auto opened = engine::open_decoder(segment, {});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), engine::DecoderError::Kind::Unsupported);
        EXPECT_EQ(opened.error().display(), "지원하지 않는 형식이에요: 구간이 비어 있어요");
    }
}

TEST(DecoderSegment, OpenEndedRunsToTheEnd) {
    auto inner = file_at(fixture("wav_s16.wav"));
    engine::MediaLocation segment{engine::MediaLocation::Segment{150, std::nullopt, std::move(inner)}};
    auto opened = engine::open_decoder(segment, {});
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->info.total_frames, 132301u - 88200u);
    EXPECT_EQ(decode_all(*opened).size(), (132301u - 88200u) * 2);
}

}  // namespace
