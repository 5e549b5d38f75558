/*
 * Copies a span of bytes into a vector it owns and serves reads from one position, which read
 * advances and seek replaces. The source stays usable after the caller's span is gone, and its
 * length never changes.
 */
#pragma once
// The bytes of one fuzz input as an engine byte source.

#include "engine/media.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace fuzz {

class MemorySource final : public engine::MediaSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

    engine::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        // Also covers a position past the end, where the subtraction below would wrap to a huge
        // count.
        if (pos_ >= bytes_.size()) return 0;
        const std::size_t n = std::min<std::uint64_t>(buffer.size(), bytes_.size() - pos_);
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    engine::IoResult<std::uint64_t> seek(engine::SeekFrom from, std::int64_t offset) override {
        auto target = seek_target(from, offset);
        // A refused seek leaves the position where it was.
        if (target) pos_ = *target;
        return target;
    }
    engine::IoResult<std::uint64_t> stream_length() override { return bytes_.size(); }
    std::uint64_t stream_position() const override { return pos_; }
    bool is_seekable() const override { return true; }
    std::optional<std::uint64_t> byte_len() const override { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

}  // namespace fuzz
