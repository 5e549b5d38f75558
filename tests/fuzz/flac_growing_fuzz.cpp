// A native FLAC file read as a download still growing: the bytes arrive in pieces of 1 to 4096
// bytes (sizes drawn from the input itself), without a clock, then the download ends. Whatever
// the bytes, opening fails with a DecoderError or gives a track whose blocks hold whole frames,
// and those blocks are the ones the same bytes give as a complete file.

#include "fuzz_check.h"
#include "memory_source.h"

#include "engine/decode/framework.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int max_blocks = 64;

// The input's bytes handed out a piece at a time: what a download has written so far, read by a
// source that never waits. Its length is not known until the end.
class GrowingSource final : public engine::MediaSource {
public:
    explicit GrowingSource(std::span<const std::uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {
        for (const std::uint8_t b : bytes) draw_ = (draw_ ^ b) * 16777619u;
    }

    engine::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        // A read past what has arrived waits for the next pieces, which come at once.
        const std::uint64_t pos = bytes_.stream_position();
        while (pos >= arrived_ && arrived_ < size_) {
            draw_ = draw_ * 1103515245u + 12345u;
            arrived_ = std::min<std::uint64_t>(size_, arrived_ + 1 + (draw_ >> 8) % 4096);
        }
        if (pos >= arrived_) return 0;
        return bytes_.read(buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), arrived_ - pos))));
    }
    engine::IoResult<std::uint64_t> seek(engine::SeekFrom from, std::int64_t offset) override {
        if (from == engine::SeekFrom::End) arrived_ = size_;
        return bytes_.seek(from, offset);
    }
    // Known once the whole download has arrived, which a question for it waits for.
    engine::IoResult<std::uint64_t> stream_length() override {
        arrived_ = size_;
        return size_;
    }
    std::uint64_t stream_position() const override { return bytes_.stream_position(); }
    bool is_seekable() const override { return true; }
    std::optional<std::uint64_t> byte_len() const override { return std::nullopt; }

private:
    fuzz::MemorySource bytes_;
    std::uint64_t size_;
    std::uint64_t arrived_ = 0;
    std::uint32_t draw_ = 2166136261u;
};

// The samples of the first blocks, or none when opening failed; fails the run on a block of
// partial frames.
std::optional<std::vector<std::int32_t>> play(const engine::MediaLocation& location,
                                              std::unique_ptr<engine::MediaSource> source) {
    auto kind = engine::FrameworkDecoder::open(location, std::move(source));
    if (!kind) {
        FUZZ_CHECK(!kind.error().display().empty());
        return std::nullopt;
    }
    const std::uint64_t channels = (*kind)->info().delivered.channels;
    FUZZ_CHECK(channels > 0 && (*kind)->info().delivered.rate > 0);
    std::vector<std::int32_t> samples;
    for (int i = 0; i < max_blocks; ++i) {
        auto block = (*kind)->decode();
        if (!block || !*block) break;
        FUZZ_CHECK((*block)->size() % channels == 0);
        samples.insert(samples.end(), (*block)->begin(), (*block)->end());
    }
    return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The path only names the format; the bytes come from the sources.
    auto state = engine::StreamState::create(std::nullopt);
    const engine::MediaLocation growing{engine::MediaLocation::Stream{"track.flac", state}};
    const engine::MediaLocation complete{engine::MediaLocation::File{"track.flac"}};
    const auto downloaded = play(growing, std::make_unique<GrowingSource>(bytes));
    const auto whole = play(complete, std::make_unique<fuzz::MemorySource>(bytes));
    if (downloaded && whole) FUZZ_CHECK(*downloaded == *whole);
    return 0;
}
