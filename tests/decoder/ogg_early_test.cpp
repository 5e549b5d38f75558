// An Ogg download whose pages have only partly arrived: the packets that are in play at once, and
// the whole track decodes to the complete file's samples, bit for bit.

#include "helpers.h"
#include "ogg_pages.h"

#include "engine/decode/ogg_early_pages.h"
#include "engine/media.h"
#include "tests/common/temp_dir.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

namespace {

using namespace decoder_test;

struct Case {
    const char* file;
    size_t audio_page;  // counted from the first page with audio
    double share;       // of that page's body that has arrived
};

// The share of the file's bytes that ends `share` of the way into the body of its audio page
// `audio_page`.
double inside_audio_page(const std::vector<char>& bytes, size_t audio_page, double share) {
    size_t seen = 0;
    for (const ogg::Page& page : ogg::pages(bytes)) {
        const std::uint64_t granule = ogg::le(bytes, page.at + 6, 8);
        if (granule == 0 || granule == ~std::uint64_t{0}) continue;
        if (seen++ < audio_page) continue;
        const size_t head = 27 + static_cast<std::uint8_t>(bytes[page.at + 26]);
        const double at = static_cast<double>(page.at + head) + share * static_cast<double>(page.size - head);
        return at / static_cast<double>(bytes.size());
    }
    ADD_FAILURE() << "no such page";
    return 1.0;
}

// Opens the download with `share` of its bytes in, seeks back into the audio already delivered
// (where the part page's granule places the packets), then past it to the end once the rest has
// come: "" when each seek gives the samples the same seek in the complete file gives.
std::string seek_in_part_page(const std::string& name, double share) {
    return from_held_back_start(name, share, [&](const HeldBackStart& start) -> std::string {
        const auto& [whole, full, channels, download, decoder, got] = start;
        const auto take = [&](std::uint64_t samples) { return take_blocks(decoder, got, samples, samples); };
        // Into the part page while the rest is still out, then past it, to the end, once it has come.
        for (const std::uint64_t target : {std::uint64_t{1500}, full.size() / channels * 3 / 4}) {
            auto reached = decoder.seek(target);
            if (!reached) return reached.error().display();
            if (*reached != target) return "landed on " + std::to_string(*reached);
            got.clear();
            const bool last = download.state->finished();
            if (auto failed = take(last ? full.size() - target * channels : 1024 * channels); !failed.empty()) return failed;
            // The complete file's decoder, seeking to the same frame, gives the same samples
            // (a lossy codec's pre-roll makes them differ from a decode from the start).
            engine::Decoder complete = open_file(name);
            if (!complete.seek(target)) return "the complete file cannot seek";
            std::vector<std::int32_t> want;
            while (want.size() < got.size()) {
                auto block = complete.next_block();
                if (!block || !*block) break;
                want.insert(want.end(), (*block)->begin(), (*block)->end());
            }
            if (last && want.size() != got.size()) return std::to_string(got.size()) + " samples to the end, not " + std::to_string(want.size());
            want.resize(std::min(want.size(), got.size()));
            if (auto differs = difference(got, want, 0, 0); !differs.empty()) {
                return differs + " after the seek to " + std::to_string(target);
            }
            download.complete();
        }
        return "";
    });
}

// The first audio page (or a later one, whose packets count on from the page before) has come in
// part: the decoder delivers its first blocks before the rest of the download arrives, and every
// sample of the track equals the complete file's.
TEST(DecoderOggEarlyPages, PacketsOfAPartPagePlayBitExact) {
    const Case cases[] = {
        {"vorbis.ogg", 0, 0.5}, {"vorbis.ogg", 0, 0.8}, {"vorbis.ogg", 1, 0.4},
        {"opus.opus", 0, 0.5},  {"opus.opus", 0, 0.8},  {"opus.opus", 1, 0.4},
        // A chain: its first link starts early, the links after it are read as they are.
        {"vorbis_chain_rate.ogg", 0, 0.5}, {"opus_chain_mono.opus", 0, 0.5},
        // A first link that starts far into its granules: its pages after the first count on
        // from it.
        {"vorbis_chain_high_start.ogg", 1, 0.5}, {"opus_chain_high_start.opus", 1, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.audio_page) + " at " + std::to_string(c.share));
        const double share = inside_audio_page(fixture_bytes(c.file), c.audio_page, c.share);
        EXPECT_EQ(play_held_back_download(c.file, share), "");
        EXPECT_EQ(seek_in_part_page(c.file, share), "");
    }
}

// A download that fails inside the part page after its first packets played ends the track with
// the download's failure, as one that fails between pages does.
TEST(DecoderOggEarlyPages, ADownloadFailingInsideThePageIsAnIoError) {
    for (const char* file : {"vorbis.ogg", "opus.opus"}) {
        SCOPED_TRACE(file);
        test::TempDir dir;
        const PartialDownload download(dir, file, inside_audio_page(fixture_bytes(file), 0, 0.5));
        const auto outcome = guarded(download, [&]() -> std::optional<engine::DecoderError> {
            auto decoder = engine::open_decoder(download.location(), {});
            if (!decoder) return decoder.error();
            auto first = decoder->next_block();
            if (!first || !*first) return engine::DecoderError::decode("no block before the failure");
            download.state->fail("연결이 끊겼어요");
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

// Writes the download's bytes in small pieces on a thread of its own, then ends it.
class Piecemeal {
public:
    explicit Piecemeal(const PartialDownload& download)
        : writer_([&download] {
              std::ofstream out(download.path, std::ios::binary | std::ios::app);
              for (size_t at = 0; at < download.bytes.size();) {
                  const size_t piece = std::min<size_t>(700, download.bytes.size() - at);
                  out.write(download.bytes.data() + at, static_cast<std::streamsize>(piece));
                  out.flush();
                  at += piece;
                  download.state->raise_written(at);
                  std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
              download.state->fail();
          }) {}
    ~Piecemeal() { writer_.join(); }

private:
    std::thread writer_;
};

// A download's bytes that arrive 700 at a time, each piece just when a read finds none left.
class Trickle final : public engine::MediaSource {
public:
    explicit Trickle(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    engine::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        if (pos_ >= arrived_) arrived_ = std::min(bytes_.size(), arrived_ + 700);
        const size_t count = std::min(buffer.size(), arrived_ - std::min(pos_, arrived_));
        std::memcpy(buffer.data(), bytes_.data() + pos_, count);
        pos_ += count;
        return count;
    }
    engine::IoResult<std::uint64_t> seek(engine::SeekFrom from, std::int64_t offset) override {
        if (from != engine::SeekFrom::Start || offset < 0) return engine::io_failure(engine::IoErrorKind::InvalidInput, "start only");
        pos_ = static_cast<size_t>(offset);
        return pos_;
    }
    engine::IoResult<std::uint64_t> stream_length() override { return bytes_.size(); }
    std::uint64_t stream_position() const override { return pos_; }
    bool is_seekable() const override { return true; }
    std::optional<std::uint64_t> byte_len() const override { return bytes_.size(); }

private:
    std::vector<char> bytes_;
    size_t pos_ = 0;
    size_t arrived_ = 0;
};

// What the demuxer is handed is an Ogg stream of its own: every page's CRC holds, each serial's
// sequence numbers count up by one, granules never fall, and the packets' bytes are the file's.
// A stream that starts far into its granules has its first audio page handed on whole: nothing
// before it tells where its packets stand.
TEST(DecoderOggEarlyPages, PartPagesAreSoundPages) {
    const auto first_audio_page = [](const std::vector<char>& bytes) {
        for (const ogg::Page& page : ogg::pages(bytes)) {
            if (ogg::le(bytes, page.at + 6, 8) != 0) {
                return std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(page.at),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(page.at + page.size));
            }
        }
        return std::vector<char>{};
    };
    for (const char* file : {"vorbis.ogg", "opus.opus", "vorbis_chain_rate.ogg", "vorbis_chain_high_start.ogg",
                             "opus_chain_high_start.opus"}) {
        SCOPED_TRACE(file);
        const bool starts_late = std::string_view(file).find("high_start") != std::string_view::npos;
        const auto bytes = fixture_bytes(file);
        std::vector<char> view;
        {
            engine::IoResult<std::size_t> got = 0;
            auto source = engine::ogg_early_pages(std::make_unique<Trickle>(bytes), engine::StreamState::create(bytes.size()));
            std::vector<std::byte> buffer(4096);
            while ((got = source->read(buffer)) && *got > 0) {
                for (size_t i = 0; i < *got; ++i) view.push_back(static_cast<char>(buffer[i]));
            }
            ASSERT_TRUE(got.has_value());
            // The length told FFmpeg is the view's.
            EXPECT_EQ(source->byte_len(), view.size());
        }
        const auto body_bytes = [](const std::vector<char>& bytes) {
            std::vector<char> bodies;
            for (const ogg::Page& page : ogg::pages(bytes)) {
                const size_t head = 27 + static_cast<std::uint8_t>(bytes[page.at + 26]);
                bodies.insert(bodies.end(), bytes.begin() + static_cast<std::ptrdiff_t>(page.at + head),
                              bytes.begin() + static_cast<std::ptrdiff_t>(page.at + page.size));
            }
            return bodies;
        };
        EXPECT_TRUE(body_bytes(view) == body_bytes(bytes));
        EXPECT_EQ(first_audio_page(view) == first_audio_page(bytes), starts_late);
        const auto pages = ogg::pages(view);
        EXPECT_GT(pages.size(), ogg::pages(bytes).size());  // some were handed on in parts
        std::map<std::uint64_t, std::uint64_t> next_sequence;
        std::map<std::uint64_t, std::uint64_t> last_granule;
        for (const ogg::Page& page : pages) {
            std::vector<char> copy(view.begin() + static_cast<std::ptrdiff_t>(page.at),
                                   view.begin() + static_cast<std::ptrdiff_t>(page.at + page.size));
            const auto crc = ogg::le(copy, 22, 4);
            ogg::put_le(copy, 22, 4, 0);
            EXPECT_EQ(ogg::crc(copy.data(), copy.size()), crc) << "page at " << page.at;
            const std::uint64_t serial = ogg::le(copy, 14, 4);
            const std::uint64_t sequence = ogg::le(copy, 18, 4);
            const std::uint64_t granule = ogg::le(copy, 6, 8);
            if (copy[5] & 2) next_sequence.erase(serial), last_granule.erase(serial);
            if (next_sequence.contains(serial)) {
                EXPECT_EQ(sequence, next_sequence[serial]) << "page at " << page.at;
            }
            next_sequence[serial] = sequence + 1;
            if (granule == ~std::uint64_t{0}) continue;
            if (last_granule.contains(serial)) {
                EXPECT_GE(granule, last_granule[serial]) << "page at " << page.at;
            }
            last_granule[serial] = granule;
        }
    }
}

// A download that comes in small pieces while the track plays: pages are handed on in several
// parts each, wherever the pieces happen to end, and the samples stay the complete file's.
TEST(DecoderOggEarlyPages, PiecemealDownloadPlaysBitExact) {
    for (const char* file : {"vorbis.ogg", "opus.opus", "vorbis_chain_rate.ogg", "opus_chain_high_start.opus"}) {
        SCOPED_TRACE(file);
        engine::Decoder whole = open_file(file);
        const auto full = decode_all(whole);
        test::TempDir dir;
        const PartialDownload download(dir, file, 0.0, PartialDownload::Length::Unknown);
        std::vector<std::int32_t> got;
        {
            const Piecemeal writer(download);
            got = guarded(download, [&] {
                auto decoder = engine::open_decoder(download.location(), {});
                return decoder ? decode_all(*decoder) : std::vector<std::int32_t>{};
            });
        }
        EXPECT_EQ(got.size(), full.size());
        EXPECT_EQ(difference(got, full, 0, 0), "");
    }
}

}  // namespace
