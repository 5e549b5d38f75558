#pragma once
// Shared by the decoder tests: fixture paths, locations, whole-track decoding and partial downloads.

#include "engine/decode/decoder.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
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

// A download of `name` that has written the first `share` of its bytes and goes no further until
// told to. Its total length is announced, or unknown (a chunked or close-delimited reply).
struct PartialDownload {
    enum class Length { Announced, Unknown };

    PartialDownload(const test::TempDir& dir, const std::string& name, double share, Length length = Length::Announced)
        : path(dir / name) {
        std::ifstream in(fixture(name), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto written = static_cast<size_t>(static_cast<double>(bytes.size()) * share);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(written));
        state = engine::StreamState::create(length == Length::Announced ? std::optional<std::uint64_t>(bytes.size())
                                                                        : std::nullopt);
        state->raise_written(written);
    }
    engine::MediaLocation location() const { return engine::MediaLocation{engine::MediaLocation::Stream{path, state}}; }

    // Writes the rest and ends the download cleanly.
    void complete() const {
        const std::uint64_t from = state->written();
        std::ofstream(path, std::ios::binary | std::ios::app)
            .write(bytes.data() + from, static_cast<std::streamsize>(bytes.size() - from));
        state->raise_written(bytes.size());
        state->fail();
    }

    std::filesystem::path path;
    std::vector<char> bytes;
    std::shared_ptr<engine::StreamState> state;
};

// Runs `work` on a thread of its own. A decoder that waits for bytes the download never brings
// is released by failing the download after a generous while, so that the test fails instead of
// hanging.
template <typename Work>
auto guarded(const PartialDownload& download, Work work) {
    auto result = std::async(std::launch::async, work);
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        download.state->fail("waited for the rest of the download");
    }
    return result.get();
}

}  // namespace decoder_test
