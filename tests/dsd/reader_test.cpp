// DSF and DFF headers, their byte layouts, DoP packing, frame accounting and seeks.

#include "tests/dsd/dsd_files.h"

#include <gtest/gtest.h>

using namespace dsd_test;

namespace {

// A byte that names its channel and position, so any layout mistake shows.
std::uint8_t pattern(std::size_t channel, std::size_t at) { return static_cast<std::uint8_t>(at * 7 + channel * 64 + at / 251); }

// Builds each channel's bytes in playing order, independent of how a container lays them out. For
// example, byte 3 of channel 1 is 21 + 64 = 85.
Channels patterned(std::size_t channels, std::size_t bytes) {
    Channels out(channels, Bytes(bytes));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < bytes; ++i) out[c][i] = pattern(c, i);
    return out;
}

// Overwrites bytes in place, so the length and all later offsets stay as they were as long as the
// new text fits. An offset past the end throws.
std::string patch(std::string bytes, std::size_t at, std::string_view with) {
    bytes.replace(at, with.size(), with);
    return bytes;
}
// DSF stores its numbers little-endian, so header fields can be patched with this; DFF is
// big-endian and its cases are built from chunks instead.
std::string le32(std::uint32_t v) {
    std::string out;
    put_le(out, v, 4);
    return out;
}

// Gives the message with which the header reader turns a file down. The two fixed strings for
// other outcomes match no expected text, so a file that is accepted by mistake fails the
// comparison and says so.
std::string refusal(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
    auto source = engine::open_media(file_at(write(dir, name, bytes)));
    if (!source) return "cannot open";
    auto reader = engine::DsdReader::open_header(std::move(*source));
    if (reader) return "accepted";
    EXPECT_EQ(reader.error().kind(), engine::DecoderError::Kind::Unsupported) << reader.error().display();
    return reader.error().detail();
}

}  // namespace

TEST(DsdHeader, RefusalsNameWhatIsWrong) {
    test::TempDir dir;
    const std::string dsf = dsf_file(patterned(2, 64));
    const std::string prop = dff_prop(2822400, 2);
    const std::string audio = dff_audio(patterned(2, 64));
    struct Case {
        const char* what;
        std::string bytes;
        const char* text;
    };
    // The DSF offsets follow its fixed header: the fmt chunk starts at 28 with its size at 32,
    // compression is at 44, channels at 52, rate at 56, bits per sample at 60, block size at 72,
    // and the data chunk starts at 80. Cases with two faults pin the order of the checks: bad fmt
    // values are reported ahead of a missing data chunk, and DST compression ahead of the audio.
    const Case cases[] = {
        {"neither DSF nor DFF", "RIFF" + std::string(200, '\0'), "DSF·DFF 파일이 아니에요"},
        {"DSF without fmt", patch(dsf, 28, "fmtx"), "DSF fmt 청크가 올바르지 않아요"},
        {"DSF fmt of another size", patch(dsf, 32, le32(53)), "DSF fmt 청크가 올바르지 않아요"},
        {"DSF compressed", patch(dsf, 44, le32(1)), "압축된 DSF는 지원하지 않아요"},
        {"DSF without channels", patch(dsf, 52, le32(0)), "DSF 헤더 값이 올바르지 않아요"},
        {"DSF with nine channels", patch(dsf, 52, le32(9)), "DSF 헤더 값이 올바르지 않아요"},
        {"DSF at rate 0", patch(dsf, 56, le32(0)), "DSF 헤더 값이 올바르지 않아요"},
        {"DSF above DSD1024", patch(dsf, 56, le32(49152000 * 2)), "DSD1024보다 높은 샘플레이트는 지원하지 않아요 (98304000 Hz)"},
        {"DSF at 4 GHz", patch(dsf, 56, le32(0xFFFFFFFF)), "DSD1024보다 높은 샘플레이트는 지원하지 않아요 (4294967295 Hz)"},
        {"DSF with 4 bits per sample", patch(dsf, 60, le32(4)), "DSF 헤더 값이 올바르지 않아요"},
        {"DSF with block size 0", patch(dsf, 72, le32(0)), "DSF 헤더 값이 올바르지 않아요"},
        {"DSF with a 4 GiB block", patch(dsf, 72, le32(0xFFFFFFFF)), "DSF 헤더 값이 올바르지 않아요"},
        {"DSF bad values before a missing data chunk", patch(patch(dsf, 52, le32(0)), 80, "junk"),
         "DSF 헤더 값이 올바르지 않아요"},
        {"DSF without data", patch(dsf, 80, "junk"), "DSF data 청크가 없어요"},
        {"DFF of another form type", dff_file(prop + audio, "DST "), "DFF 파일이 아니에요"},
        {"DFF with a DST chunk", dff_file(prop + dff_chunk("DST ", "xxxx") + audio), "DST로 압축된 DFF는 지원하지 않아요"},
        {"DFF compressed with DST, before the audio", dff_file(dff_prop(2822400, 2, "DST ") + audio),
         "DST로 압축된 DFF는 지원하지 않아요"},
        {"DFF audio before its properties", dff_file(audio + prop), "DFF 헤더 값이 올바르지 않아요"},
        {"DFF with nine channels", dff_file(dff_prop(2822400, 9) + audio), "DFF 헤더 값이 올바르지 않아요"},
        {"DFF at rate 0", dff_file(dff_prop(0, 2) + audio), "DFF 헤더 값이 올바르지 않아요"},
        {"DFF at 4 GHz", dff_file(dff_prop(0xFFFFFFFF, 2) + audio), "DSD1024보다 높은 샘플레이트는 지원하지 않아요 (4294967295 Hz)"},
        {"DFF without audio", dff_file(prop + dff_chunk("COMT", "abc")), "DFF 오디오 청크가 없어요"},
        {"DFF whose audio lies beyond 64 chunks",
         [&] {
             // With PROP in front, 64 empty chunks make the audio the 66th chunk. The walk through
             // the chunks is bounded, so this ends as missing audio.
             std::string filler;
             for (int i = 0; i < 64; ++i) filler += dff_chunk("FILL", "");
             return dff_file(prop + filler + audio);
         }(),
         "DFF 오디오 청크가 없어요"},
        {"DFF with a chunk size past the end of numbers",
         dff_file(prop + "JUNK" + std::string(8, '\xff') + audio), "DFF 오디오 청크가 없어요"},
    };
    // The file name has no extension, so the format has to be recognised from the contents.
    for (const Case& c : cases) EXPECT_EQ(refusal(dir, "x", c.bytes), c.text) << c.what;
}

// A file that stops inside its header is reported as a read failure, not as an unsupported format.
// Two bytes don't even complete the DSF magic, and 60 bytes end inside the fmt chunk, which runs
// from 28 to 80.
TEST(DsdHeader, ShortFilesAreReadFailures) {
    test::TempDir dir;
    for (const std::string& bytes : {std::string("DS"), dsf_file(patterned(2, 64)).substr(0, 60)}) {
        auto source = engine::open_media(file_at(write(dir, "short.dsf", bytes)));
        ASSERT_TRUE(source);
        auto reader = engine::DsdReader::open_header(std::move(*source));
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().kind(), engine::DecoderError::Kind::Io);
    }
}

TEST(DsdHeader, FieldsOfBothContainers) {
    test::TempDir dir;
    // 797 samples need 99.6 bytes, so the last byte is only partly used but still counts.
    auto dsf = engine::open_dsd_header(file_at(write(dir, "a.dsf", dsf_file(patterned(1, 100), {.rate = 5644800, .samples = 797}))));
    ASSERT_TRUE(dsf) << dsf.error().display();
    EXPECT_EQ(dsf->container(), "dsf");
    EXPECT_EQ(dsf->channels(), 1u);
    EXPECT_EQ(dsf->dsd_rate(), 5644800u);
    EXPECT_EQ(dsf->bytes_per_channel(), 100u);  // ⌈797 ÷ 8⌉

    // Sub-chunks of PROP beyond the ones read, and chunks of odd size, are stepped over.
    std::string version;
    put_be(version, 0x01050000, 4);
    // A DFF chunk of odd length is followed by a pad byte that its size doesn't count. If the
    // reader missed it after the 3 bytes of "ODD " or the single byte of COMT, it would look for
    // the next chunk one byte too early.
    const std::string chunks = dff_chunk("FVER", version) + dff_chunk("ODD ", "abc") + dff_prop(3072000, 6) +
                               dff_chunk("COMT", "x") + dff_audio(patterned(6, 10));
    auto dff = engine::open_dsd_header(file_at(write(dir, "a.dff", dff_file(chunks))));
    ASSERT_TRUE(dff) << dff.error().display();
    EXPECT_EQ(dff->container(), "dff");
    EXPECT_EQ(dff->channels(), 6u);
    EXPECT_EQ(dff->dsd_rate(), 3072000u);
    EXPECT_EQ(dff->bytes_per_channel(), 10u);
}

// With 1 bit per sample the earliest bit is the lowest one of each byte, so 0x01 must arrive as
// 0x80; with 8 bits per sample the byte is already in playing order and stays 0x01.
TEST(DsdLayout, LeastSignificantBitFirstDsfIsTurnedRound) {
    test::TempDir dir;
    for (auto [bits, expected] : {std::pair{1u, 0x80}, std::pair{8u, 0x01}}) {
        const Channels disk{Bytes(16, 0x01), Bytes(16, 0x01)};
        auto reader = reader_at(write(dir, "b.dsf", dsf_file(disk, {.bits = bits})), true);
        Bytes got;
        // A frame here is one byte per channel, even on a DoP reader: 16 frames of 2 channels fill
        // 32 bytes.
        ASSERT_EQ(reader.read_frames(got, 16).value(), 16u);
        EXPECT_EQ(got, Bytes(32, static_cast<std::uint8_t>(expected))) << bits << " bits per sample";
    }
}

// Every layout delivers the same DoP words: byte 2j of a channel in bits 16-23, byte 2j + 1 in
// bits 8-15, nothing else set.
TEST(DsdLayout, DopWordsFromEveryLayout) {
    test::TempDir dir;
    // With blocks of 4096, 9000 bytes make two full groups and 808 bytes of a third.
    const std::size_t channels = 3, bytes = 9000;  // several DSF block groups and one partial
    const Channels logical = patterned(channels, bytes);
    Channels lsb_first = logical;
    for (Bytes& channel : lsb_first)
        for (std::uint8_t& b : channel) b = reversed(b);

    // Computed from the pattern itself and not from any file's bytes. For frame 0 of channel 1 the
    // bytes are 0x40 and 0x47, giving 0x00404700. The top byte stays clear: the reader sets no DoP
    // markers.
    std::vector<std::int32_t> expected;
    for (std::size_t j = 0; j < bytes / 2; ++j)
        for (std::size_t c = 0; c < channels; ++c)
            expected.push_back(std::int32_t(pattern(c, 2 * j)) << 16 | std::int32_t(pattern(c, 2 * j + 1)) << 8);

    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"DSF, 1 bit, blocks of 4096", dsf_file(lsb_first)},
        {"DSF, 8 bits, blocks of 4096", dsf_file(logical, {.bits = 8})},
        {"DSF, 1 bit, blocks of 10", dsf_file(lsb_first, {.block_size = 10})},
        {"DFF", dff_file(logical)},
    };
    for (const Case& c : cases) {
        auto reader = reader_at(write(dir, "c", c.file), true);
        EXPECT_EQ(reader.total_frames(), bytes / 2) << c.what;
        EXPECT_EQ(decode_all([&] { return reader.decode(); }), expected) << c.what;
    }
}

// The smallest DoP stream: two bytes of one channel make a single word.
TEST(DsdLayout, DopOfOneByteWord) {
    test::TempDir dir;
    auto reader = reader_at(write(dir, "d.dsf", dsf_file({Bytes{0x12, 0x34}}, {.bits = 8})), true);
    auto block = reader.decode();
    // The outer test catches a read failure, the inner one the end of the stream; only after both
    // is there a block to look at.
    ASSERT_TRUE(block && *block);
    ASSERT_EQ((*block)->size(), 1u);
    EXPECT_EQ((**block)[0], 0x00123400);
}

// Total frames count whole output frames, and decoding delivers exactly that many, also when the
// file holds less than its header says (the rest is idle pattern).
TEST(DsdAccounting, DeliversExactlyTheTotalFrames) {
    test::TempDir dir;
    const Channels data = patterned(2, 4100);
    std::string truncated = dff_file(data);
    // The cut leaves the sizes in the header alone, so the frame count must still come from 4100
    // bytes per channel.
    truncated.resize(truncated.size() - 3000);
    struct Case {
        const char* what;
        std::string file;
        bool dop;
        std::uint32_t pcm_rate;
        std::uint64_t frames;
    };
    // Bytes that don't fill a frame are dropped. With 4099 bytes per channel, DoP takes 2 per
    // frame and gives 2049 frames, 88.2 kHz takes 4 and gives 1024 with 3 left over, and 352.8 kHz
    // takes 1 and gives 4099. The sample count decides, even though the file holds 4100 bytes per
    // channel.
    const Case cases[] = {
        // 8 × 4099 + 5 samples: ⌈÷ 8⌉ = 4100 bytes per channel.
        {"DSF DoP, samples not a multiple of 8", dsf_file(data, {.samples = 8 * 4099 + 5}), true, 0, 2050},
        {"DSF DoP, odd byte count", dsf_file(data, {.samples = 8 * 4099}), true, 0, 2049},
        {"DSF to 88.2 kHz", dsf_file(data, {.samples = 8 * 4099}), false, 88200, 1024},
        {"DSF to 176.4 kHz", dsf_file(data), false, 176400, 2050},
        {"DSF to 352.8 kHz", dsf_file(data, {.samples = 8 * 4099}), false, 352800, 4099},
        {"DFF DoP, truncated", truncated, true, 0, 2050},
        {"DFF to 88.2 kHz, truncated", truncated, false, 88200, 1025},
    };
    for (const Case& c : cases) {
        auto reader = reader_at(write(dir, "e", c.file), c.dop, c.pcm_rate);
        EXPECT_EQ(reader.total_frames(), c.frames) << c.what;
        EXPECT_EQ(decode_all([&] { return reader.decode(); }).size(), c.frames * 2) << c.what;
    }
}

// The filler has to be 0x69, since zero bytes are not silence in DSD but a full-scale negative
// level.
TEST(DsdAccounting, MissingBytesReadAsIdlePattern) {
    test::TempDir dir;
    std::string file = dsf_file(patterned(2, 4096), {.bits = 8});
    // The header takes 92 bytes, and each channel's 4096 bytes form one block, so the cut hits
    // channel 1 alone.
    file.resize(92 + 4096 + 100);  // channel 0 whole, channel 1 only 100 bytes
    auto reader = reader_at(write(dir, "f.dsf", file), true);
    const auto all = decode_all([&] { return reader.decode(); });
    ASSERT_EQ(all.size(), 4096u);
    // Bytes 98 and 99 are the last two present for channel 1 and make up its frame 49; frame 50 is
    // the first made of filler.
    EXPECT_EQ(all[2 * 49 + 1], std::int32_t(pattern(1, 98)) << 16 | std::int32_t(pattern(1, 99)) << 8);
    EXPECT_EQ(all[2 * 50 + 1], 0x00696900);
    EXPECT_EQ(all.back(), 0x00696900);
}

TEST(DsdSeek, DopSeekLandsOnTheBytesOfThatFrame) {
    test::TempDir dir;
    auto reader = reader_at(write(dir, "g.dsf", dsf_file(patterned(2, 10000), {.bits = 8})), true);
    // Decoding first moves the reader on, so the seek has to discard whatever position and data it
    // held.
    ASSERT_TRUE(reader.decode());
    // Frame 3001 starts at byte 6002 of each channel, which is byte 1906 of its second 4096-byte
    // block, so the seek must work out both the block group and the offset in it.
    EXPECT_EQ(reader.seek(3001), 3001u);
    auto block = reader.decode();
    ASSERT_TRUE(block && *block);
    EXPECT_EQ((**block)[0], std::int32_t(pattern(0, 6002)) << 16 | std::int32_t(pattern(0, 6003)) << 8);
    EXPECT_EQ((**block)[1], std::int32_t(pattern(1, 6002)) << 16 | std::int32_t(pattern(1, 6003)) << 8);
}

// A seek beyond the end is clamped and returns the position reached.
TEST(DsdSeek, PastTheEndLandsOnTheTotalAndEnds) {
    test::TempDir dir;
    // 4101 bytes leave one byte over both as 2050 DoP frames and as 1025 PCM frames, and that byte
    // must not yield another block after the seek.
    const auto path = write(dir, "h.dsf", dsf_file(patterned(2, 4101)));
    for (bool dop : {true, false}) {
        auto reader = reader_at(path, dop, 88200);
        const std::uint64_t total = reader.total_frames();
        EXPECT_EQ(reader.seek(total + 5), total);
        auto block = reader.decode();
        // Reaching the end is a success without a block, not an error.
        ASSERT_TRUE(block);
        EXPECT_FALSE(*block) << (dop ? "DoP" : "PCM");
    }
}
