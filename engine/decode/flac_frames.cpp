#include "engine/decode/flac_frames.h"

#include <algorithm>
#include <cstring>

namespace engine {

std::optional<std::uint64_t> flac_frame_start(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> extra) {
    if (frame.size() < 5 || frame[0] != 0xFF || (frame[1] & 0xFE) != 0xF8) return std::nullopt;
    const bool variable = (frame[1] & 1) != 0;
    // The frame or sample number, coded like UTF-8 up to 36 bits.
    const std::uint8_t lead = frame[4];
    int more = 0;
    std::uint64_t number = lead;
    if (lead >= 0x80) {
        while (more < 7 && (lead & (0x80 >> more))) ++more;
        if (more < 2) return std::nullopt;
        number = lead & (0x7F >> more);
        --more;
    }
    if (frame.size() < 5 + static_cast<size_t>(more)) return std::nullopt;
    for (int i = 0; i < more; ++i) {
        const std::uint8_t next = frame[5 + static_cast<size_t>(i)];
        if ((next & 0xC0) != 0x80) return std::nullopt;
        number = number << 6 | (next & 0x3F);
    }
    if (variable) return number;
    // A fixed block size: the stream information's (largest) block size times the frame number;
    // the frame's own size would misplace the shorter last frame.
    if (extra.size() >= 8 && std::memcmp(extra.data(), "fLaC", 4) == 0) extra = extra.subspan(8);
    if (extra.size() < 4) return std::nullopt;
    const std::uint64_t block = static_cast<std::uint64_t>(extra[2]) << 8 | extra[3];
    if (block == 0) return std::nullopt;
    return number * block;
}

std::optional<FlacHeader> flac_header(std::span<const std::uint8_t> b) {
    if (b.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return std::nullopt;
    const int block_code = b[2] >> 4;
    const int rate_code = b[2] & 0x0F;
    const int channels = b[3] >> 4;
    const int sample_size = (b[3] >> 1) & 7;
    if (block_code == 0 || rate_code == 15 || channels > 10 || sample_size == 3 || (b[3] & 1)) return std::nullopt;
    size_t at = 5;
    if (b[4] >= 0x80) {
        int more = 0;
        while (more < 7 && (b[4] & (0x80 >> more))) ++more;
        if (more < 2) return std::nullopt;
        at += static_cast<size_t>(more - 1);
    }
    const size_t block_at = at;
    if (block_code == 6) at += 1;
    if (block_code == 7) at += 2;
    if (rate_code == 12) at += 1;
    if (rate_code == 13 || rate_code == 14) at += 2;
    if (at >= b.size()) return std::nullopt;
    std::uint32_t block = 0;
    if (block_code == 1) block = 192;
    else if (block_code <= 5) block = 576u << (block_code - 2);
    else if (block_code == 6) block = b[block_at] + 1u;
    else if (block_code == 7) block = (static_cast<std::uint32_t>(b[block_at]) << 8 | b[block_at + 1]) + 1;
    else block = 256u << (block_code - 8);
    std::uint8_t crc = 0;
    for (size_t i = 0; i < at; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint8_t>(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
    }
    if (crc != b[at]) return std::nullopt;
    return FlacHeader{at + 1, block};
}

bool flac_frame_complete(std::span<const std::uint8_t> frame) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : frame) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x8005 : crc << 1);
    }
    return crc == 0;
}

void FlacSplitter::reset(size_t max_frame) {
    clear();
    max_frame_ = max_frame ? max_frame : size_t{1} << 20;
}

void FlacSplitter::clear() {
    bytes_.clear();
    scanned_ = 0;
    first_header_.reset();
}

void FlacSplitter::append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

std::optional<size_t> FlacSplitter::next(bool ended) {
    constexpr size_t longest_header = 16;
    // Up to the first header: bytes that belong to no frame (a damaged stretch) are dropped.
    for (;;) {
        if (bytes_.empty() || (bytes_.size() < longest_header && !ended)) return std::nullopt;
        const std::span<const std::uint8_t> data(bytes_);
        if (flac_header(data)) break;
        const size_t limit = ended ? data.size() : data.size() - longest_header;
        size_t at = 1;
        while (at < limit && !flac_header(data.subspan(at))) ++at;
        consume(at);
    }
    const std::span<const std::uint8_t> data(bytes_);
    const size_t header = flac_header(data)->length;
    size_t at = std::max(scanned_, header + 2);
    const size_t last = ended ? data.size() : (data.size() > longest_header ? data.size() - longest_header : 0);
    for (; at < last; ++at) {
        if (data[at] != 0xFF || !flac_header(data.subspan(at))) continue;
        if (flac_frame_complete(data.first(at))) return at;
        if (!first_header_) first_header_ = at;
    }
    scanned_ = std::max(at, header + 2);
    if (ended) return data.size();
    // A damaged frame never matches its CRC: well past the largest frame it ends at the next
    // header (or where the bytes stand) and the decoder refuses it.
    if (data.size() > 2 * max_frame_ + longest_header) return first_header_ ? *first_header_ : last;
    return std::nullopt;
}

void FlacSplitter::consume(size_t length) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
    scanned_ = 0;
    first_header_.reset();
}

}  // namespace engine
