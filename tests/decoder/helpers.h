#pragma once
// Shared by the decoder tests: fixture paths, locations, whole-track decoding and partial downloads.

#include "engine/decode/decoder.h"
#include "engine/media.h"
#include "tests/common/temp_dir.h"
#include "tests/decoder/made_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace decoder_test {

// A fixture of the fixture script, or one made of them at its first use.
inline std::filesystem::path fixture(const std::string& name) {
    const std::filesystem::path dir(DECODER_FIXTURES);
    if (!name.empty()) make_fixture(dir, name);
    return dir / name;
}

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

inline std::vector<char> fixture_bytes(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A download of `name` that has written the first `share` of its bytes and goes no further until
// told to. Its total length is announced, or unknown (a chunked or close-delimited reply).
struct PartialDownload {
    enum class Length { Announced, Unknown };

    PartialDownload(const test::TempDir& dir, const std::string& name, double share, Length length = Length::Announced)
        : PartialDownload(dir, name, fixture_bytes(name), share, length) {}
    // The same of a file with the given bytes.
    PartialDownload(const test::TempDir& dir, const std::string& name, std::vector<char> content, double share,
                    Length length = Length::Announced)
        : path(dir / name), bytes(std::move(content)) {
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

// A file's bytes passed through; the tests' sources below change only how they are read.
class PassedThrough : public engine::MediaSource {
public:
    explicit PassedThrough(std::unique_ptr<engine::MediaSource> inner) : inner_(std::move(inner)) {}

    engine::IoResult<std::size_t> read(std::span<std::byte> buffer) override { return inner_->read(buffer); }
    engine::IoResult<std::uint64_t> seek(engine::SeekFrom from, std::int64_t offset) override {
        return inner_->seek(from, offset);
    }
    engine::IoResult<std::uint64_t> stream_length() override { return inner_->stream_length(); }
    std::uint64_t stream_position() const override { return inner_->stream_position(); }
    bool is_seekable() const override { return inner_->is_seekable(); }
    std::optional<std::uint64_t> byte_len() const override { return inner_->byte_len(); }

private:
    std::unique_ptr<engine::MediaSource> inner_;
};

// The bytes of a download that stalls once and then goes on: the first read from `at` on fails
// as a stalled download's read does; every other read goes through.
class StallsOnce final : public PassedThrough {
public:
    StallsOnce(std::unique_ptr<engine::MediaSource> inner, std::uint64_t at) : PassedThrough(std::move(inner)), at_(at) {}

    engine::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        if (!stalled_ && stream_position() >= at_) {
            stalled_ = true;
            return engine::io_failure(engine::IoErrorKind::TimedOut, engine::media_text::stalled);
        }
        return PassedThrough::read(buffer);
    }

private:
    std::uint64_t at_;
    bool stalled_ = false;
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

// Where `got` first differs from `full` (starting at sample `from`) by more than `tolerance`.
inline std::string difference(const std::vector<std::int32_t>& got, const std::vector<std::int32_t>& full, std::uint64_t from,
                       std::int64_t tolerance) {
    for (std::uint64_t i = 0; i < got.size(); ++i) {
        if (from + i >= full.size()) return "sample " + std::to_string(i) + " is beyond the track";
        const std::int64_t off = std::llabs(std::int64_t{got[i]} - full[from + i]);
        if (off > tolerance) return "sample " + std::to_string(i) + " differs by " + std::to_string(off);
    }
    return "";
}

// Appends the decoder's blocks to `got` until it holds `samples`: "" once it does, or once the
// track ends with at least `enough`; else what stopped it.
inline std::string take_blocks(engine::Decoder& decoder, std::vector<std::int32_t>& got, std::uint64_t samples,
                               std::uint64_t enough) {
    while (got.size() < samples) {
        auto block = decoder.next_block();
        if (!block) return block.error().display();
        if (!*block) return got.size() >= enough ? "" : "ended early";
        got.insert(got.end(), (*block)->begin(), (*block)->end());
    }
    return "";
}

// Where every held-back download test starts: the complete file decoded, a download of `name` of
// unknown length whose writer holds back at `share` of the bytes, its decoder opened and its first
// 4,096 frames taken before the rest has come.
struct HeldBackStart {
    const engine::Decoder& whole;
    const std::vector<std::int32_t>& full;  // the complete file's decode
    std::uint64_t channels;
    const PartialDownload& download;
    engine::Decoder& decoder;
    std::vector<std::int32_t>& got;  // what the download's decoder has given so far
};

// `then` goes on from that start: "" when it and the start went well, else what went wrong.
template <typename Then>
std::string from_held_back_start(const std::string& name, double share, Then then) {
    engine::Decoder whole = open_file(name);
    const auto full = decode_all(whole);
    const std::uint64_t channels = whole.info.delivered.channels;
    test::TempDir dir;
    const PartialDownload download(dir, name, share, PartialDownload::Length::Unknown);
    return guarded(download, [&]() -> std::string {
        auto decoder = engine::open_decoder(download.location(), {});
        if (!decoder) return decoder.error().display();
        std::vector<std::int32_t> got;
        if (auto failed = take_blocks(*decoder, got, 4096 * channels, full.size()); !failed.empty()) return failed;
        if (download.state->finished()) return "waited for the rest of the download";
        return then(HeldBackStart{whole, full, channels, download, *decoder, got});
    });
}

// Plays a held-back download of `name` through, the rest delivered once the first frames are out.
// "" when the whole track matched the complete file's decode (up to `extra_frames` more at the
// end), with the complete file's length or none (where the complete file states none, as for a
// joined MP3 whose size shows the join, the download may state its first part's count).
inline std::string play_held_back_download(const std::string& name, double share, std::uint64_t extra_frames = 0) {
    return from_held_back_start(name, share, [&](const HeldBackStart& start) -> std::string {
        start.download.complete();
        if (auto failed = take_blocks(start.decoder, start.got, std::numeric_limits<std::uint64_t>::max(), start.full.size());
            !failed.empty()) {
            return failed;
        }
        const std::size_t size = start.got.size();
        if (size < start.full.size() || size > start.full.size() + extra_frames * start.channels) {
            return std::to_string(size) + " samples of " + std::to_string(start.full.size());
        }
        start.got.resize(start.full.size());
        const auto length = start.decoder.info.total_frames;
        if (length && start.whole.info.total_frames && length != start.whole.info.total_frames)
            return "a length of " + std::to_string(*length);
        return difference(start.got, start.full, 0, 0);
    });
}

}  // namespace decoder_test
