#pragma once
// Shared by the decoder tests: fixture paths, locations and whole-track decoding.

#include "engine/decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace decoder_test {

inline std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(DECODER_FIXTURES) / name; }

inline engine::MediaLocation file_at(const std::filesystem::path& path) {
    return engine::MediaLocation{engine::MediaLocation::File{path}};
}

inline engine::Decoder open_file_at(const std::filesystem::path& path) {
    auto decoder = engine::open_decoder(file_at(path), {});
    if (!decoder) ADD_FAILURE() << path << ": " << decoder.error().display();
    return std::move(decoder.value());
}

inline engine::Decoder open_file(const std::string& name) { return open_file_at(fixture(name)); }

// Every sample up to the end of the track; fails the test on a decoder error.
inline std::vector<std::int32_t> decode_all(engine::Decoder& decoder) {
    std::vector<std::int32_t> all;
    for (;;) {
        auto block = decoder.next_block();
        if (!block) {
            ADD_FAILURE() << block.error().display();
            return all;
        }
        if (!*block) return all;
        all.insert(all.end(), (*block)->begin(), (*block)->end());
    }
}

// FFmpeg's own decode of a fixture (made by the fixture script as <name>.s32).
inline std::vector<std::int32_t> reference(const std::string& name) {
    std::ifstream in(fixture(name + ".s32"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int32_t> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

}  // namespace decoder_test
