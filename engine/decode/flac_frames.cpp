#include "engine/decode/flac_frames.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace engine {

namespace {

constexpr std::uint16_t crc16_generator = 0x8005;  // x^16 + x^15 + x^2 + 1

constexpr std::array<std::uint16_t, 256> crc16_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ crc16_generator : crc << 1);
        table[i] = crc;
    }
    return table;
}();

constexpr std::array<std::uint8_t, 256> crc8_table = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint8_t>(i);
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint8_t>(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
        table[i] = crc;
    }
    return table;
}();

std::uint16_t crc16_step(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>(crc << 8 ^ crc16_table[(crc >> 8 ^ byte) & 0xFF]);
}

// Polynomials modulo the CRC-16's generator, bit i the coefficient of x^i, as the CRC holds them.
std::uint16_t times_x(std::uint16_t a) {
    return static_cast<std::uint16_t>(a & 0x8000 ? a << 1 ^ crc16_generator : a << 1);
}

std::uint16_t times(std::uint16_t a, std::uint16_t b) {
    std::uint16_t product = 0;
    for (int bit = 15; bit >= 0; --bit) {
        product = times_x(product);
        if (b >> bit & 1) product ^= a;
    }
    return product;
}

// x^0, x^1, ... up to x's order modulo the generator (x^order = 1; 32,767 powers).
const std::vector<std::uint16_t>& powers_of_x() {
    static const std::vector<std::uint16_t> powers = [] {
        std::vector<std::uint16_t> all{1};
        for (std::uint16_t power = times_x(1); power != 1; power = times_x(power)) all.push_back(power);
        return all;
    }();
    return powers;
}

// The running CRC `crc` of the bytes before `at`, taken back to the stream's start: equal for two
// positions exactly when the bytes between them end in their own CRC-16.
std::uint16_t key_of(std::uint16_t crc, std::uint64_t at) {
    const auto& powers = powers_of_x();
    const std::uint64_t order = powers.size();
    return times(crc, powers[(order - 8 * (at % order) % order) % order]);
}

// The length of the tags after the last frame: an ID3v1 tag (128 bytes from "TAG") at the very
// end, and before it an APEv2 tag, known by its footer ("APETAGEX", the tag's length, a flag for
// a header before it).
size_t trailing_tags(std::span<const std::uint8_t> bytes) {
    size_t tags = 0;
    if (bytes.size() >= 128 && std::memcmp(bytes.data() + bytes.size() - 128, "TAG", 3) == 0) tags = 128;
    const auto rest = bytes.first(bytes.size() - tags);
    if (rest.size() < 32) return tags;
    const std::uint8_t* footer = rest.data() + rest.size() - 32;
    if (std::memcmp(footer, "APETAGEX", 8) != 0) return tags;
    auto le32 = [](const std::uint8_t* at) {
        return static_cast<std::uint64_t>(at[0]) | static_cast<std::uint64_t>(at[1]) << 8 |
               static_cast<std::uint64_t>(at[2]) << 16 | static_cast<std::uint64_t>(at[3]) << 24;
    };
    const std::uint64_t length = le32(footer + 12) + (le32(footer + 20) >> 31 ? 32 : 0);
    if (length < 32 || length > rest.size()) return tags;
    return tags + static_cast<size_t>(length);
}

}  // namespace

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
    for (size_t i = 0; i < at; ++i) crc = crc8_table[crc ^ b[i]];
    if (crc != b[at]) return std::nullopt;
    return FlacHeader{at + 1, block};
}

std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
    for (const std::uint8_t byte : bytes) crc = crc16_step(crc, byte);
    return crc;
}

// ---- the splitter --------------------------------------------------------------------------------

void FlacSplitter::clear() {
    bytes_.clear();
    base_ = front_ = scanned_ = 0;
    crc_ = 0;
    headers_.clear();
    last_with_key_.clear();
    sound_.clear();
}

void FlacSplitter::append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

std::span<const std::uint8_t> FlacSplitter::front(size_t length) const {
    return std::span(bytes_).subspan(static_cast<size_t>(front_ - base_), length);
}

void FlacSplitter::scan(Ending ending) {
    // While bytes may still come, a header is judged once its longest form has arrived.
    constexpr std::uint64_t longest_header = 16;
    const std::uint64_t limit = ending != Ending::Open ? end() : end() > longest_header ? end() - longest_header : 0;
    const std::span<const std::uint8_t> bytes(bytes_);
    for (; scanned_ < limit; ++scanned_) {
        const size_t at = static_cast<size_t>(scanned_ - base_);
        if (bytes[at] == 0xFF && flac_header(bytes.subspan(at))) add_header(scanned_);
        crc_ = crc16_step(crc_, bytes[at]);
    }
}

void FlacSplitter::add_header(std::uint64_t at) {
    const std::uint16_t key = key_of(crc_, at);
    if (auto same = last_with_key_.find(key); same != last_with_key_.end()) {
        auto before = std::lower_bound(headers_.begin(), headers_.end(), same->second,
                                       [](const Header& header, std::uint64_t where) { return header.at < where; });
        before->next_same = at;
        sound_.emplace(at, before->at);
    }
    last_with_key_[key] = at;
    headers_.push_back(Header{at, key, std::nullopt});
}

std::optional<FlacSplitter::Frame> FlacSplitter::next(Ending ending) {
    scan(ending);
    // Bytes before the first header belong to no frame.
    if (headers_.empty() || headers_.front().at != front_) {
        if (!headers_.empty()) {
            consume(static_cast<size_t>(headers_.front().at - front_));
        } else {
            consume(static_cast<size_t>((ending == Ending::Open ? std::max(scanned_, front_) : end()) - front_));
            return std::nullopt;
        }
    }
    // The sound frame that was complete first: the one at the front, or one after a damaged front.
    if (!sound_.empty()) {
        const auto [stop, start] = *sound_.begin();
        if (start == front_) return Frame{static_cast<size_t>(stop - front_), true};
        return Frame{static_cast<size_t>(start - front_), false};
    }
    if (ending == Ending::Open) return std::nullopt;
    // The end of the stream closes a frame as a header would.
    if (auto same = last_with_key_.find(key_of(crc_, end())); same != last_with_key_.end()) {
        if (same->second == front_) return Frame{static_cast<size_t>(end() - front_), true};
        return Frame{static_cast<size_t>(same->second - front_), false};
    }
    // What a failed download leaves after its last whole frame was cut off.
    if (ending == Ending::Failed) return std::nullopt;
    if (headers_.size() > 1) return Frame{static_cast<size_t>(headers_[1].at - front_), false};
    // The last frame, unless tags follow it.
    const auto rest = std::span(bytes_).subspan(static_cast<size_t>(front_ - base_));
    const size_t tags = trailing_tags(rest);
    if (tags > 0 && flac_frame_complete(rest.first(rest.size() - tags))) return Frame{rest.size() - tags, true};
    return Frame{rest.size(), false};
}

void FlacSplitter::consume(size_t length) {
    front_ += length;
    while (!headers_.empty() && headers_.front().at < front_) {
        const Header& gone = headers_.front();
        if (gone.next_same) sound_.erase({*gone.next_same, gone.at});
        if (auto last = last_with_key_.find(gone.key); last != last_with_key_.end() && last->second == gone.at) {
            last_with_key_.erase(last);
        }
        headers_.pop_front();
    }
    // The bytes before the front are let go of in large steps, not frame by frame.
    const auto done = static_cast<size_t>(front_ - base_);
    if (done >= 65536 && done * 2 >= bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(done));
        base_ = front_;
    }
}

}  // namespace engine
