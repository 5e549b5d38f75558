#pragma once
// Fixtures the tests make from the fixture script's files at their first use: chained Ogg files
// (ogg_pages.h) and MP3 files joined or with their Xing/LAME frame altered.

#include "tests/decoder/ogg_pages.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace decoder_test {

namespace mp3 {

// Where the Xing tag of a LAME file stands (its frame count 8 bytes on).
inline size_t xing_at(const std::vector<char>& bytes) {
    const std::string_view text(bytes.data(), bytes.size());
    return text.find("Xing");
}

// The length of the ID3v2 tag at the start, 0 without one.
inline size_t id3v2_length(const std::vector<char>& bytes) {
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "ID3", 3) != 0) return 0;
    size_t size = 0;
    for (int i = 6; i < 10; ++i) size = size << 7 | (static_cast<std::uint8_t>(bytes[static_cast<size_t>(i)]) & 0x7F);
    return 10 + size;
}

// An ID3v2.4 tag holding one title frame with `title`.
inline std::vector<char> id3v2_with_title(std::string_view title) {
    auto syncsafe = [](size_t n) {
        return std::vector<char>{char(n >> 21 & 0x7F), char(n >> 14 & 0x7F), char(n >> 7 & 0x7F), char(n & 0x7F)};
    };
    std::vector<char> frame{'T', 'I', 'T', '2'};
    const auto frame_size = syncsafe(title.size() + 1);
    frame.insert(frame.end(), frame_size.begin(), frame_size.end());
    frame.insert(frame.end(), {0, 0, 3});  // no flags; UTF-8
    frame.insert(frame.end(), title.begin(), title.end());
    std::vector<char> tag{'I', 'D', '3', 4, 0, 0};
    const auto tag_size = syncsafe(frame.size());
    tag.insert(tag.end(), tag_size.begin(), tag_size.end());
    tag.insert(tag.end(), frame.begin(), frame.end());
    return tag;
}

}  // namespace mp3

// The bytes of a made fixture of that name, none for another name.
inline std::optional<std::vector<char>> made_fixture_bytes(const std::filesystem::path& dir, const std::string& name) {
    if (const MadeChain* chain = made_chain(name)) return chain_bytes(dir, *chain);
    const auto lame = file_bytes(dir / "mp3_xing.mp3");
    // Two LAME files joined (a podcast's parts, an audiobook's chapters): the first one's Xing
    // count is no end.
    if (name == "mp3_joined.mp3") {
        auto bytes = lame;
        bytes.insert(bytes.end(), lame.begin(), lame.end());
        return bytes;
    }
    // A Xing count 50 frames short of the frames that follow it.
    if (name == "mp3_count_low.mp3") {
        auto bytes = lame;
        const size_t count = mp3::xing_at(bytes) + 8;  // big-endian
        std::uint32_t frames = 0;
        for (size_t i = 0; i < 4; ++i) frames = frames << 8 | static_cast<std::uint8_t>(bytes[count + i]);
        frames -= 50;
        for (size_t i = 0; i < 4; ++i) bytes[count + i] = static_cast<char>(frames >> (24 - 8 * i) & 0xFF);
        return bytes;
    }
    // A constant-rate file's "Info" tag behind an ID3v2 tag whose title is "Info" too.
    if (name == "mp3_info_behind_id3.mp3") {
        auto bytes = lame;
        std::memcpy(bytes.data() + mp3::xing_at(bytes), "Info", 4);
        auto made = mp3::id3v2_with_title("Info");
        made.insert(made.end(), bytes.begin() + static_cast<std::ptrdiff_t>(mp3::id3v2_length(bytes)), bytes.end());
        return made;
    }
    return std::nullopt;
}

// Writes the made fixture `name` into `dir` unless it is there; under a name of its own first,
// so that test processes making it at once never read half a file.
inline void make_fixture(const std::filesystem::path& dir, const std::string& name) {
    const auto path = dir / name;
    if (std::filesystem::exists(path)) return;
    const auto bytes = made_fixture_bytes(dir, name);
    if (!bytes) return;
    const auto temporary = dir / (name + "." + std::to_string(::getpid()) + ".tmp");
    std::ofstream(temporary, std::ios::binary).write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    std::filesystem::rename(temporary, path);
}

}  // namespace decoder_test
