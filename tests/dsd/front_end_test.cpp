// DSF and DFF files through the decoder front end.

#include "tests/dsd/dsd_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <utility>

using namespace dsd_test;
using engine::SourceFormat;

// Runs each file through open_decoder and compares the reported track info with the samples really
// decoded, so a wrong frame count shows up even when the header was read correctly.
TEST(DsdFrontEnd, TrackInfoByRateAndForm) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string name;
        std::uint32_t rate;
        engine::DecodeOptions options;
        // Expected:
        std::string codec, container;
        std::optional<std::string> note;
        SourceFormat delivered;
        bool dop;
        std::uint64_t frames;
    };
    // Bytes per channel, which is 65536 one-bit samples. At 2822400 Hz, 88200 Hz output takes 32
    // of them per frame, giving 2048 frames or bytes / 4; 176400 Hz takes 16, giving bytes / 2.
    // DSD128 to 88200 Hz takes 64, giving bytes / 8. DoP also ends at bytes / 2, as it packs 16
    // DSD bits into each frame of a channel.
    const std::uint64_t bytes = 8192;
    // The codec number is the rate over 44100 with the fraction dropped, so 3072000 gives 69. The
    // DoP rows expect no note because nothing is converted, and the last row shows that a higher
    // dsd_target does not change a file that is already DSD.
    const Case cases[] = {
        {"DSD64 by default", "a.dsf", 2822400, {}, "dsd64", "dsf", "DSD → PCM 변환 (88.2 kHz, 20 kHz 로우패스 필터)",
         {88200, 24, 2}, false, bytes / 4},
        {"capital extension", "B.DSF", 2822400, {}, "dsd64", "dsf", "DSD → PCM 변환 (88.2 kHz, 20 kHz 로우패스 필터)",
         {88200, 24, 2}, false, bytes / 4},
        {"DSD128 by default", "c.dsf", 5644800, {}, "dsd128", "dsf", "DSD → PCM 변환 (88.2 kHz, 20 kHz 로우패스 필터)",
         {88200, 24, 2}, false, bytes / 8},
        {"the 48 kHz family by default", "d.dff", 3072000, {}, "dsd69", "dff",
         "DSD → PCM 변환 (96 kHz, 20 kHz 로우패스 필터)", {96000, 24, 2}, false, bytes / 4},
        {"a PCM rate asked for", "e.dff", 2822400, {.pcm_rate = 176400}, "dsd64", "dff",
         "DSD → PCM 변환 (176.4 kHz, 20 kHz 로우패스 필터)", {176400, 24, 2}, false, bytes / 2},
        {"DoP", "f.dsf", 2822400, {.keep_dsd = true}, "dsd64", "dsf", std::nullopt, {176400, 24, 2}, true, bytes / 2},
        {"a DSD target leaves DSD files alone", "g.dsf", 2822400, {.dsd_target = 5644800, .keep_dsd = true}, "dsd64",
         "dsf", std::nullopt, {176400, 24, 2}, true, bytes / 2},
    };
    for (const Case& c : cases) {
        const Channels data(2, Bytes(bytes, 0x69));
        // The name picks the writer, so the extension and the contents always agree here; anything
        // not ending in dff, such as B.DSF, is written as DSF.
        const std::string file = c.name.ends_with("dff") || c.name.ends_with("DFF") ? dff_file(data, c.rate)
                                                                                     : dsf_file(data, {.rate = c.rate});
        const auto path = write(dir, c.name, file);
        auto decoder = engine::open_decoder(file_at(path), c.options);
        ASSERT_TRUE(decoder) << c.what << ": " << decoder.error().display();
        const engine::TrackInfo& info = decoder->info;
        EXPECT_EQ(decoder->kind_id(), engine::DecoderKindId::Dsd) << c.what;
        EXPECT_EQ(info.codec, c.codec) << c.what;
        EXPECT_EQ(info.container, c.container) << c.what;
        EXPECT_EQ(info.note, c.note) << c.what;
        // The source format describes the file itself, so it stays at 1 bit and the DSD rate
        // whether the output is PCM or DoP.
        EXPECT_EQ(info.source, (SourceFormat{c.rate, 1, 2})) << c.what;
        EXPECT_TRUE(info.source_is_dsd) << c.what;
        EXPECT_EQ(info.delivered, c.delivered) << c.what;
        EXPECT_EQ(info.delivered_is_dop, c.dop) << c.what;
        EXPECT_EQ(info.total_frames, c.frames) << c.what;
        EXPECT_EQ(info.path, path) << c.what;
        // Blocks hold interleaved samples, so two channels give twice the frame count.
        EXPECT_EQ(decode_all([&] { return decoder->next_block(); }).size(), c.frames * 2) << c.what;
    }
}

TEST(DsdFrontEnd, SourceDisplayOfDsd64) {
    EXPECT_EQ((SourceFormat{2822400, 1, 2}).display(), "2822.4 kHz / 1 bit / 2 ch");
}

// The contents are a valid DSF file, so only the extension can keep it from opening as DSD. Either
// a failure or some other decoder kind passes.
TEST(DsdFrontEnd, OnlyDsfAndDffExtensionsOpenAsDsd) {
    test::TempDir dir;
    const auto path = write(dir, "a.dsd", dsf_file({Bytes(64, 0x69)}));
    auto decoder = engine::open_decoder(file_at(path), {});
    EXPECT_TRUE(!decoder || decoder->kind_id() != engine::DecoderKindId::Dsd);
}

// Covers three separate stages: a file that cannot be opened, contents that do not match a known
// extension, and an output rate that the converter refuses.
TEST(DsdFrontEnd, FailuresOfTheFile) {
    test::TempDir dir;
    auto missing = engine::open_decoder(file_at(dir / "missing.dsf"), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), engine::DecoderError::Kind::Io);

    auto not_dsd = engine::open_decoder(file_at(write(dir, "x.dff", std::string(64, 'x'))), {});
    ASSERT_FALSE(not_dsd);
    EXPECT_EQ(not_dsd.error().display(), "지원하지 않는 형식이에요: DSF·DFF 파일이 아니에요");

    // 2822400 / 96000 is 29.4, not a whole number of DSD samples per PCM frame, unlike the 32 and
    // 16 of the rates accepted above.
    auto bad_rate = engine::open_decoder(file_at(write(dir, "y.dsf", dsf_file({Bytes(64, 0x69)}))), {.pcm_rate = 96000});
    ASSERT_FALSE(bad_rate);
    EXPECT_EQ(bad_rate.error().display(), "지원하지 않는 형식이에요: DSD를 이 샘플레이트로는 변환할 수 없어요");
}

// A segment in seventy-fifths of a second cuts the converted PCM exactly.
TEST(DsdFrontEnd, SegmentsCutTheDeliveredFrames) {
    test::TempDir dir;
    const auto path = write(dir, "s.dsf", dsf_file({Bytes(2822400 / 8, 0x69)}));  // 1 s of DSD64
    // From 15 to 45 is 30 seventy-fifths, or 0.4 s, which is 35280 frames at 88200 Hz. The file is
    // mono, so the sample count below equals the frame count.
    engine::MediaLocation segment{engine::MediaLocation::Segment(15, 45, file_at(path))};
    auto decoder = engine::open_decoder(segment, {});
    ASSERT_TRUE(decoder) << decoder.error().display();
    EXPECT_EQ(decoder->info.total_frames, 88200u * 30 / 75);
    EXPECT_EQ(decode_all([&] { return decoder->next_block(); }).size(), 88200u * 30 / 75);
}

// A download of unknown length opens, and the player's header reader reads it, from what has
// arrived: the writer holds back until the first block is out, then delivers the rest, and the
// track plays to its end as the complete file does.
TEST(DsdFrontEnd, UnknownLengthStartsBeforeTheEnd) {
    test::TempDir dir;
    const Channels tone(2, dsd_tone(1000, 0.25, 2822400, 2822400 / 8));  // one second of DSD64
    for (const auto& [name, bytes] : {std::pair{"a.dsf", dsf_file(tone)}, std::pair{"b.dff", dff_file(tone)}}) {
        SCOPED_TRACE(name);
        auto whole = engine::open_decoder(file_at(write(dir, std::string("whole_") + name, bytes)), {});
        ASSERT_TRUE(whole) << whole.error().display();
        // The reference: the streamed decode must match these samples one for one, not just in
        // number.
        const auto full = decode_all([&] { return whole->next_block(); });

        // Two fifths of the file covers the headers and roughly the first 0.4 s of sound, enough
        // for a first block without the end of the file.
        const std::size_t held = bytes.size() * 2 / 5;
        const auto path = write(dir, name, bytes.substr(0, held));
        auto state = engine::StreamState::create(std::nullopt);
        state->raise_written(held);
        const engine::MediaLocation location{engine::MediaLocation::Stream{path, state}};
        // Runs on its own thread so that a reader stuck waiting cannot hang the test. It reports
        // problems as text, since the fatal gtest assertions need a function returning void; an
        // empty string means success.
        auto played = std::async(std::launch::async, [&]() -> std::string {
            // Only success matters here; the header is dropped and the decoder then opens the same
            // location afresh.
            if (auto header = engine::open_dsd_header(location); !header) return header.error().display();
            auto decoder = engine::open_decoder(location, {});
            if (!decoder) return decoder.error().display();
            auto first = decoder->next_block();
            if (!first || !*first) return "no first block";
            // The rest has not been written yet, so a finished state at this point means the
            // timeout below had to release the reader.
            if (state->finished()) return "waited for the rest of the download";
            std::vector<std::int32_t> got((*first)->begin(), (*first)->end());
            // The temporary stream closes at the end of this statement, so the bytes are in the
            // file before raise_written announces them. Announcing first could send the reader to
            // data that is not there yet.
            std::ofstream(path, std::ios::binary | std::ios::app) << bytes.substr(held);
            state->raise_written(bytes.size());
            state->fail();
            const auto rest = decode_all([&] { return decoder->next_block(); });
            got.insert(got.end(), rest.begin(), rest.end());
            return got == full ? "" : "the samples differ from the complete file's";
        });
        // A reader that waits for the end is released after a generous while, failing the test.
        if (played.wait_for(std::chrono::seconds(20)) != std::future_status::ready) state->fail("waited for the end");
        EXPECT_EQ(played.get(), "");
    }
}

// A download that failed before the header was complete surfaces as the file's I/O failure with
// the download's text, in both containers.
TEST(DsdFrontEnd, FailedDownloadIsAnIoFailure) {
    test::TempDir dir;
    const Channels data(2, Bytes(256, 0x69));
    const std::string dff = dff_file(data);
    // The DSF is cut at 50 bytes, inside its fmt chunk, which starts at byte 28 and is 52 long.
    // The DFF loses its whole 524-byte audio chunk, a 12-byte chunk header plus 2 × 256 bytes, so
    // its properties are complete but no sound data follows.
    const std::string files[][2] = {{"a.dsf", dsf_file(data).substr(0, 50)},
                                    {"b.dff", dff.substr(0, dff.size() - dff_audio(data).size())}};
    for (const auto& [name, bytes] : files) {
        const auto path = write(dir, name, bytes);
        auto state = engine::StreamState::create(std::nullopt);
        state->raise_written(bytes.size());
        // The failure is set before opening, so the decoder meets it as soon as it needs bytes
        // past the written part, and no second thread is needed.
        state->fail("연결이 끊겼어요");
        auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::Stream{path, state}}, {});
        ASSERT_FALSE(decoder) << name;
        EXPECT_EQ(decoder.error().kind(), engine::DecoderError::Kind::Io) << name;
        EXPECT_EQ(decoder.error().detail(), "연결이 끊겼어요") << name;
    }
}
