// Damage inside a complete file costs only the damaged packets: the track opens and plays as the
// same bytes play while they download (where nothing is counted ahead), and the length it states
// is the length played, or none; never off by more than a packet. A read that fails while the
// length is counted costs the length, never the track.

#include "helpers.h"

#include "engine/decode/framework.h"
#include "tests/common/process.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace decoder_test;

// Bytes `from` to `to` overwritten with noise, the same noise every run.
std::vector<char> garbled(std::vector<char> bytes, size_t from, size_t to) {
    std::uint32_t x = 0x9E3779B9u;
    for (size_t i = from; i < to && i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// The body of Ogg page `index` garbled from its 100th byte, 300 bytes: its checksum no longer
// matches, and the demuxer drops the page.
std::vector<char> page_garbled(std::vector<char> bytes, size_t index) {
    const ogg::Page page = ogg::pages(bytes).at(index);
    const size_t body = page.at + 27 + static_cast<std::uint8_t>(bytes[page.at + 26]);
    return garbled(std::move(bytes), body + 100, body + 400);
}

// A packet longer than this (Opus's longest) is no packet.
constexpr std::uint64_t a_packet = 5760;

struct Damage {
    const char* name;
    const char* file;
    std::function<std::vector<char>(std::vector<char>)> damage;
};

const Damage damages[] = {
    // Pages 2 to 4 hold the audio; a page lost before the last leaves FFmpeg's last packet
    // spanning it.
    {"an Ogg Vorbis page before the last garbled", "vorbis.ogg", [](auto bytes) { return page_garbled(std::move(bytes), 3); }},
    {"an Ogg Opus page in the middle garbled", "opus.opus", [](auto bytes) { return page_garbled(std::move(bytes), 3); }},
    {"the middle page of a chain's first link garbled", "vorbis_chain.ogg",
     [](auto bytes) { return page_garbled(std::move(bytes), 3); }},
    // The demuxer meets pages of a serial it has no header for: a read failure, which ends the
    // track where it comes.
    {"a chain's join garbled: the end of a link and the next one's first page", "vorbis_chain.ogg",
     [](auto bytes) {
         const size_t join = ogg::links(bytes).front().size();
         return garbled(std::move(bytes), join - 112, join + 42);
     }},
    {"300 bytes in the middle of a Matroska Vorbis file", "vorbis.mka",
     [](auto bytes) { return garbled(bytes, bytes.size() / 2, bytes.size() / 2 + 300); }},
    {"300 bytes in the middle of a WebM Opus file", "opus.webm",
     [](auto bytes) { return garbled(bytes, bytes.size() / 2, bytes.size() / 2 + 300); }},
};

// Every block up to the end of the track, and how it ended ("" for the end, else the failure).
std::pair<std::vector<std::int32_t>, std::string> play(engine::Decoder& decoder) {
    std::vector<std::int32_t> got;
    std::string ended = take_blocks(decoder, got, std::numeric_limits<std::uint64_t>::max(), 0);
    return {std::move(got), std::move(ended)};
}

TEST(DecoderDamage, ACompleteFilePlaysAsItsDownloadAndStatesWhatPlays) {
    for (const Damage& row : damages) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto bytes = row.damage(fixture_bytes(row.file));
        // A download of the same bytes that has arrived whole, read as it arrived.
        const PartialDownload download(dir, row.file, bytes, 1.0);
        download.complete();
        auto downloading = engine::open_decoder(download.location(), {});
        ASSERT_TRUE(downloading) << downloading.error().display();
        const auto [heard, heard_end] = play(*downloading);
        const std::uint64_t channels = downloading->info.delivered.channels;
        ASSERT_GT(heard.size(), 0u);

        auto complete = engine::open_decoder(file_at(download.path), {});
        ASSERT_TRUE(complete) << complete.error().display();
        const auto [got, got_end] = play(*complete);
        EXPECT_EQ(got_end, heard_end);
        EXPECT_EQ(got.size() / channels, heard.size() / channels) << "frames played";
        EXPECT_TRUE(got == heard) << "other audio than the download's";
        if (const auto length = complete->info.total_frames) {
            EXPECT_LE(std::llabs(static_cast<long long>(*length) - static_cast<long long>(got.size() / channels)),
                      static_cast<long long>(a_packet))
                << "a length of " << *length << " for " << got.size() / channels << " frames played";
        }
    }
}

// Files of several reads under the demuxer (64 KiB each), whose middle only the count reads
// (FFmpeg's Ogg demuxer reads the last 64 KiB at the opening): Matroska Vorbis seven times over,
// an Ogg chain of eight links.
void make_long_files(const test::TempDir& dir) {
    const auto done = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "6", "-i",
                                         fixture("vorbis.mka").string(), "-c", "copy", (dir / "long.mka").string()});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const auto link = fixture_bytes("vorbis.ogg");
    std::ofstream chain(dir / "long.ogg", std::ios::binary);
    for (int i = 0; i < 8; ++i) chain.write(link.data(), static_cast<std::streamsize>(link.size()));
}

// A file whose reads from bytes `from` to `to` fail (a disk's bad moment, which FFmpeg's own
// retries do not outlast) until it is read again from before them.
class FailsForAWhile final : public PassedThrough {
public:
    FailsForAWhile(std::unique_ptr<engine::MediaSource> inner, std::uint64_t from, std::uint64_t to)
        : PassedThrough(std::move(inner)), from_(from), to_(to) {}

    engine::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        const std::uint64_t at = stream_position();
        if (at < from_ && failed_) over_ = true;
        if (at >= from_ && at < to_ && !over_) {
            failed_ = true;
            return engine::io_failure(engine::IoErrorKind::Other, "Input/output error");
        }
        return PassedThrough::read(buffer);
    }

private:
    std::uint64_t from_, to_;
    bool failed_ = false;
    bool over_ = false;
};

TEST(DecoderDamage, AReadThatFailsWhileCountingCostsTheLengthOnly) {
    test::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_long_files(dir));
    for (const char* file : {"long.mka", "long.ogg"}) {
        SCOPED_TRACE(file);
        const auto path = dir / file;
        engine::Decoder whole = open_file_at(path);
        const auto full = decode_all(whole);
        ASSERT_TRUE(whole.info.total_frames);
        // The same bytes in a file not counted before, whose third 64 KiB fail to read for a while.
        const auto copy = dir / (std::string("copy_") + file);
        std::filesystem::copy_file(path, copy);
        auto media = engine::open_media(file_at(copy));
        ASSERT_TRUE(media);
        auto kind = engine::FrameworkDecoder::open(
            file_at(copy), std::make_unique<FailsForAWhile>(std::move(*media), 128 * 1024, 192 * 1024));
        ASSERT_TRUE(kind) << kind.error().display();
        const engine::TrackInfo info = (*kind)->info();
        EXPECT_EQ(info.total_frames, std::nullopt);
        engine::Decoder decoder(info, std::nullopt, std::move(*kind));
        const auto got = decode_all(decoder);
        EXPECT_EQ(got.size(), full.size());
        EXPECT_TRUE(got == full) << "other audio than the file's";
        // What the failure cut short is not kept: the next open counts the file again.
        EXPECT_EQ(open_file_at(copy).info.total_frames, whole.info.total_frames);
    }
}

}  // namespace
