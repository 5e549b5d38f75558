#pragma once
// Chained Ogg fixtures made from the fixture script's files: links cut at their beginning-of-stream
// pages, joined again under one serial number or with their granules moved on, their CRCs renewed.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace decoder_test {

namespace ogg {

struct Page {
    size_t at;
    size_t size;
};

inline std::uint64_t le(const std::vector<char>& bytes, size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}
inline void put_le(std::vector<char>& bytes, size_t at, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
}

inline std::vector<Page> pages(const std::vector<char>& bytes) {
    std::vector<Page> found;
    for (size_t at = 0; at + 27 <= bytes.size();) {
        const size_t segments = static_cast<std::uint8_t>(bytes[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i) size += static_cast<std::uint8_t>(bytes[at + 27 + i]);
        found.push_back({at, size});
        at += size;
    }
    return found;
}

inline std::uint32_t crc(const char* data, size_t size) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value ^= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i])) << 24;
        for (int bit = 0; bit < 8; ++bit) value = value & 0x80000000u ? value << 1 ^ 0x04C11DB7u : value << 1;
    }
    return value;
}

// The links of a file, each from its beginning-of-stream page on.
inline std::vector<std::vector<char>> links(const std::vector<char>& bytes) {
    std::vector<std::vector<char>> found;
    for (const Page& page : pages(bytes)) {
        if ((bytes[page.at + 5] & 2) || found.empty()) found.emplace_back();
        found.back().insert(found.back().end(), bytes.begin() + static_cast<std::ptrdiff_t>(page.at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(page.at + page.size));
    }
    return found;
}

// A link under another serial number and with its granules moved on by `shift` (the headers'
// granule 0 and a page's "none" stay), each page's CRC made anew.
inline std::vector<char> rewritten(std::vector<char> link, std::optional<std::uint32_t> serial, std::uint64_t shift) {
    for (const Page& page : pages(link)) {
        if (serial) put_le(link, page.at + 14, 4, *serial);
        const std::uint64_t granule = le(link, page.at + 6, 8);
        if (shift && granule != 0 && granule != ~std::uint64_t{0}) put_le(link, page.at + 6, 8, granule + shift);
        put_le(link, page.at + 22, 4, 0);
        put_le(link, page.at + 22, 4, crc(link.data() + page.at, page.size));
    }
    return link;
}

inline std::uint32_t serial_of(const std::vector<char>& link) { return static_cast<std::uint32_t>(le(link, 14, 4)); }

}  // namespace ogg

// One link of a made chain: link `link` of a fixture file, under its own serial number, the
// chain's first or another, its granules moved on by `shift`.
struct MadeLink {
    enum class Serial { Own, First, Other };
    const char* file;
    size_t link = 0;
    Serial serial = Serial::Own;
    std::uint64_t shift = 0;
};

struct MadeChain {
    const char* name;
    std::vector<MadeLink> links;
    // A later link at another rate plays resampled, not as it decodes alone.
    bool resampled = false;
};

// A radio rip begun mid-song starts at a granule of hours.
constexpr std::uint64_t high_granule = 10'000'000;

inline const std::vector<MadeChain>& made_chains() {
    using S = MadeLink::Serial;
    static const std::vector<MadeChain> chains{
        // Joined recordings under one serial number (`cat a.ogg b.ogg` of one encoder's files).
        {"vorbis_chain_one_serial.ogg", {{"vorbis_chain.ogg", 0}, {"vorbis_chain.ogg", 1, S::First}}},
        {"opus_twice.opus", {{"opus.opus"}, {"opus.opus"}}},
        // A first link that starts far into its granules.
        {"vorbis_chain_high_start.ogg", {{"vorbis_chain.ogg", 0, S::Own, high_granule}, {"vorbis_chain.ogg", 1}}},
        {"opus_chain_high_start.opus", {{"opus.opus", 0, S::Own, high_granule}, {"opus_gain.opus"}}},
        // Three links: a seek reaches the third across two joins, and comes back.
        {"vorbis_chain3.ogg", {{"vorbis_chain.ogg", 0}, {"vorbis_chain.ogg", 1}, {"link44.ogg", 0, S::Other}}},
        // A 48 kHz track whose later links are at 44.1 kHz: one stretch resampled across two
        // links, whose frames at 48 kHz are no whole number.
        {"vorbis_chain_48_44.ogg",
         {{"vorbis_chain_rate.ogg", 1}, {"vorbis_chain_rate.ogg", 0}, {"vorbis_chain_rate.ogg", 0, S::Other}},
         true},
    };
    return chains;
}

inline std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const MadeChain* made_chain(const std::string& name) {
    for (const MadeChain& chain : made_chains()) {
        if (chain.name == name) return &chain;
    }
    return nullptr;
}

// The links of a made chain as they stand in their files, unchanged.
inline std::vector<std::vector<char>> made_chain_parts(const std::filesystem::path& dir, const MadeChain& chain) {
    std::vector<std::vector<char>> parts;
    for (const MadeLink& link : chain.links) parts.push_back(ogg::links(file_bytes(dir / link.file)).at(link.link));
    return parts;
}

// The bytes of a made chain.
inline std::vector<char> chain_bytes(const std::filesystem::path& dir, const MadeChain& chain) {
    const auto parts = made_chain_parts(dir, chain);
    std::vector<char> bytes;
    for (size_t i = 0; i < parts.size(); ++i) {
        const MadeLink& link = chain.links[i];
        std::optional<std::uint32_t> serial;
        if (link.serial == MadeLink::Serial::First) serial = ogg::serial_of(parts.front());
        if (link.serial == MadeLink::Serial::Other) serial = ogg::serial_of(parts[i]) ^ static_cast<std::uint32_t>(0x5A5A00 + i);
        const auto made = ogg::rewritten(parts[i], serial, link.shift);
        bytes.insert(bytes.end(), made.begin(), made.end());
    }
    return bytes;
}

}  // namespace decoder_test
