// An Ogg download whose pages have only partly arrived: the packets that are in play at once, and
// the whole track decodes to the complete file's samples, bit for bit.

#include "helpers.h"
#include "ogg_pages.h"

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

// The first audio page (or a later one, whose packets count on from the page before) has come in
// part: the decoder delivers its first blocks before the rest of the download arrives, and every
// sample of the track equals the complete file's.
TEST(DecoderOggEarlyPages, PacketsOfAPartPagePlayBitExact) {
    const Case cases[] = {
        {"vorbis.ogg", 0, 0.5}, {"vorbis.ogg", 0, 0.8}, {"vorbis.ogg", 1, 0.4},
        {"opus.opus", 0, 0.5},  {"opus.opus", 0, 0.8},  {"opus.opus", 1, 0.4},
        // A chain: its first link starts early, the links after it are read as they are.
        {"vorbis_chain_rate.ogg", 0, 0.5}, {"opus_chain_mono.opus", 0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.audio_page) + " at " + std::to_string(c.share));
        const double share = inside_audio_page(fixture_bytes(c.file), c.audio_page, c.share);
        EXPECT_EQ(play_held_back_download(c.file, share), "");
    }
}

}  // namespace
