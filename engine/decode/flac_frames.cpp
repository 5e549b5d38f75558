#include "engine/decode/flac_frames.h"

#include "platform/ffmpeg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace engine {

namespace {

constexpr std::uint16_t crc16_generator = 0x8005;  // x^16 + x^15 + x^2 + 1

// Slicing by eight: row k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<std::uint16_t, 256>, 8> crc16_tables = [] {
    std::array<std::array<std::uint16_t, 256>, 8> tables{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ crc16_generator : crc << 1);
        tables[0][i] = crc;
    }
    for (size_t k = 1; k < 8; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t before = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>(before << 8 ^ tables[0][before >> 8]);
        }
    }
    return tables;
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
    return static_cast<std::uint16_t>(crc << 8 ^ crc16_tables[0][(crc >> 8 ^ byte) & 0xFF]);
}

std::uint16_t crc16_eight(std::uint16_t crc, const std::uint8_t* b) {
    const auto& t = crc16_tables;
    return static_cast<std::uint16_t>(t[7][b[0] ^ crc >> 8] ^ t[6][b[1] ^ (crc & 0xFF)] ^ t[5][b[2]] ^ t[4][b[3]] ^
                                      t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
}

// Keys. The CRC of the stream's first p bytes is a polynomial modulo the generator G; the bytes
// from p to q end in their own CRC exactly when crc(q) = crc(p) · x^(8(q - p)) modulo G, that is
// when crc · x^(-8·position) is the same at p and at q. G = (x + 1)(x^15 + x + 1), the second
// factor primitive: a polynomial modulo G is known by its remainders modulo the two factors, the
// first a single bit (x = 1 there), the second, when not 0, a power of x whose exponent
// (modulo 2^15 - 1) the multiplication by x^(-8·position) merely lowers.
constexpr std::uint16_t factor = 0x8003;  // x^15 + x + 1
constexpr std::uint32_t factor_order = 32767;

// The exponent of each non-zero polynomial modulo x^15 + x + 1 (as x^k).
struct Exponents {
    std::array<std::uint16_t, 32768> of{};
    bool every_one_once = true;  // x is primitive: its powers reach every non-zero polynomial
};

constexpr Exponents exponents = [] {
    Exponents table;
    std::uint32_t power = 1;
    for (std::uint32_t k = 0; k < factor_order; ++k) {
        table.every_one_once &= power != 0 && (k == 0 || table.of[power] == 0) && (k == 0 || power != 1);
        table.of[power] = static_cast<std::uint16_t>(k);
        power <<= 1;
        if (power & 0x8000) power ^= factor;
    }
    table.every_one_once &= power == 1;
    return table;
}();
static_assert(exponents.every_one_once);

std::uint16_t key_of(std::uint16_t crc, std::uint64_t at) {
    unsigned folded = crc ^ crc >> 8;
    folded = (folded ^ folded >> 4) & 0xF;
    const auto parity = static_cast<std::uint32_t>(0x6996 >> folded & 1) << 15;
    const auto remainder = static_cast<std::uint16_t>(crc & 0x8000 ? crc ^ factor : crc);
    if (remainder == 0) return static_cast<std::uint16_t>(parity | factor_order);
    const auto shift = static_cast<std::uint32_t>(8 * (at % factor_order) % factor_order);
    return static_cast<std::uint16_t>(parity | (exponents.of[remainder] + factor_order - shift) % factor_order);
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

namespace {

// Reads a frame's bits from its first byte on, most significant first; every read past the end
// fails the reader for good.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes), bits_(static_cast<std::uint64_t>(bytes.size()) * 8) {}

    bool ok() const { return ok_; }
    std::uint64_t position() const { return at_; }
    void skip(std::uint64_t bits) {
        if (bits > bits_ - at_) ok_ = false;
        at_ = ok_ ? at_ + bits : bits_;
    }
    void seek(std::uint64_t bit) { at_ = bit; }
    std::uint32_t read(unsigned bits) {  // at most 32
        std::uint32_t value = 0;
        if (bits > bits_ - at_) {
            ok_ = false;
            at_ = bits_;
            return 0;
        }
        for (unsigned i = 0; i < bits; ++i, ++at_) value = value << 1 | (bytes_[at_ >> 3] >> (7 - (at_ & 7)) & 1);
        return value;
    }
    // The zeros before the next one bit, which is passed too.
    std::uint64_t unary() {
        std::uint64_t zeros = 0;
        while (at_ < bits_) {
            const auto rest = static_cast<std::uint8_t>(bytes_[at_ >> 3] << (at_ & 7));
            if (rest == 0) {
                const std::uint64_t run = 8 - (at_ & 7);
                zeros += run;
                at_ += run;
                continue;
            }
            const auto lead = static_cast<std::uint64_t>(std::countl_zero(rest));
            zeros += lead;
            at_ += lead + 1;
            return zeros;
        }
        ok_ = false;
        return zeros;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t bits_;
    std::uint64_t at_ = 0;
    bool ok_ = true;
};

// Passes over a subframe's coded residual; false when it is not valid.
bool skip_residual(BitReader& bits, std::uint32_t block, unsigned order) {
    const std::uint32_t method = bits.read(2);
    if (method > 1) return false;
    const unsigned parameter_bits = method == 0 ? 4 : 5;
    const std::uint32_t escape = method == 0 ? 15 : 31;
    const unsigned partition_order = bits.read(4);
    const std::uint32_t partitions = 1u << partition_order;
    const std::uint32_t per_partition = block >> partition_order;
    if (per_partition * partitions != block || per_partition < order) return false;
    for (std::uint32_t p = 0; p < partitions && bits.ok(); ++p) {
        const std::uint32_t samples = per_partition - (p == 0 ? order : 0);
        const std::uint32_t parameter = bits.read(parameter_bits);
        if (parameter == escape) {
            bits.skip(static_cast<std::uint64_t>(bits.read(5)) * samples);
            continue;
        }
        for (std::uint32_t i = 0; i < samples && bits.ok(); ++i) {
            bits.unary();
            bits.skip(parameter);
        }
    }
    return bits.ok();
}

}  // namespace

std::optional<size_t> flac_frame_length(std::span<const std::uint8_t> bytes, unsigned stream_bits) {
    const auto header = flac_header(bytes);
    if (!header) return std::nullopt;
    static constexpr std::array<unsigned, 8> sizes{0, 8, 12, 0, 16, 20, 24, 32};
    const unsigned bits_code = (bytes[3] >> 1) & 7;
    const unsigned sample_bits = bits_code == 0 ? stream_bits : sizes[bits_code];
    if (sample_bits == 0 || sample_bits > 32) return std::nullopt;
    const unsigned assignment = bytes[3] >> 4;
    const unsigned channels = assignment < 8 ? assignment + 1 : 2;
    const std::uint32_t block = header->block;
    BitReader bits(bytes);
    bits.seek(static_cast<std::uint64_t>(header->length) * 8);
    for (unsigned channel = 0; channel < channels; ++channel) {
        // The side channel of a stereo decorrelation carries one bit more.
        const bool side = (assignment == 8 && channel == 1) || (assignment == 9 && channel == 0) || (assignment == 10 && channel == 1);
        unsigned width = sample_bits + (side ? 1 : 0);
        if (bits.read(1) != 0) return std::nullopt;
        const std::uint32_t type = bits.read(6);
        if (bits.read(1) != 0) {
            const std::uint64_t wasted = bits.unary() + 1;
            if (wasted >= width) return std::nullopt;
            width -= static_cast<unsigned>(wasted);
        }
        if (type == 0) {
            bits.skip(width);
        } else if (type == 1) {
            bits.skip(static_cast<std::uint64_t>(width) * block);
        } else if (type >= 8 && type <= 12) {
            const unsigned order = type - 8;
            bits.skip(static_cast<std::uint64_t>(width) * order);
            if (!skip_residual(bits, block, order)) return std::nullopt;
        } else if (type >= 32) {
            const unsigned order = (type & 31) + 1;
            bits.skip(static_cast<std::uint64_t>(width) * order);
            const std::uint32_t precision = bits.read(4);
            if (precision == 15) return std::nullopt;
            bits.skip(5 + static_cast<std::uint64_t>(precision + 1) * order);
            if (!skip_residual(bits, block, order)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (!bits.ok()) return std::nullopt;
    }
    const std::uint64_t end = (bits.position() + 7) / 8 + 2;
    if (end > bytes.size()) return std::nullopt;
    return static_cast<size_t>(end);
}

std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
    size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) crc = crc16_eight(crc, bytes.data() + at);
    for (; at < bytes.size(); ++at) crc = crc16_step(crc, bytes[at]);
    return crc;
}

// ---- the splitter --------------------------------------------------------------------------------

void FlacSplitter::clear() {
    bytes_.clear();
    base_ = front_ = scanned_ = 0;
    crc_ = 0;
    headers_.clear();
    head_ = 0;
    first_number_ = 0;
    latest_with_key_.clear();
    sound_.clear();
    tail_.reset();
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
    // From one 0xFF to the next (where headers start), the CRC runs on over the bytes between.
    while (scanned_ < limit) {
        const auto rest = bytes.subspan(static_cast<size_t>(scanned_ - base_), static_cast<size_t>(limit - scanned_));
        const auto* sync = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0xFF, rest.size()));
        const auto run = sync ? static_cast<size_t>(sync - rest.data()) : rest.size();
        crc_ = flac_crc16(rest.first(run), crc_);
        scanned_ += run;
        if (!sync) break;
        if (flac_header(bytes.subspan(static_cast<size_t>(scanned_ - base_)))) add_header(scanned_);
        crc_ = crc16_step(crc_, 0xFF);
        ++scanned_;
    }
}

std::optional<std::uint64_t> FlacSplitter::latest_with(std::uint16_t key) const {
    if (latest_with_key_.empty()) return std::nullopt;
    // Numbers are kept in 32 bits: one that came round again names a header with another key.
    const auto index = static_cast<size_t>(latest_with_key_[key] - static_cast<std::uint32_t>(first_number_));
    if (index >= headers_.size() - head_ || headers_[head_ + index].key != key) return std::nullopt;
    return headers_[head_ + index].at;
}

void FlacSplitter::add_header(std::uint64_t at) {
    if (latest_with_key_.empty()) latest_with_key_.assign(size_t{1} << 16, ~std::uint32_t{0});
    const std::uint16_t key = key_of(crc_, at);
    // Found in the order of their ends.
    if (auto before = latest_with(key)) sound_.push_back({*before, at});
    latest_with_key_[key] = static_cast<std::uint32_t>(first_number_ + (headers_.size() - head_));
    headers_.push_back({at, key});
}

std::optional<FlacSplitter::Frame> FlacSplitter::next(Ending ending) {
    scan(ending);
    if (tail_ && front_ >= *tail_) {
        consume(static_cast<size_t>(end() - front_));
        return std::nullopt;
    }
    // Bytes before the first header belong to no frame.
    if (head_ == headers_.size() || headers_[head_].at != front_) {
        if (head_ < headers_.size()) {
            consume(static_cast<size_t>(headers_[head_].at - front_));
        } else {
            consume(static_cast<size_t>((ending == Ending::Open ? std::max(scanned_, front_) : end()) - front_));
            return std::nullopt;
        }
    }
    // The sound frame that was complete first: the one at the front, or one after a damaged front.
    while (!sound_.empty() && sound_.front().start < front_) sound_.pop_front();
    if (!sound_.empty()) {
        const auto [start, stop] = sound_.front();
        if (start == front_) return Frame{static_cast<size_t>(stop - front_), true};
        return Frame{static_cast<size_t>(start - front_), false};
    }
    if (ending == Ending::Open) return std::nullopt;
    // The end of the stream closes a frame as a header would.
    const auto same = latest_with(key_of(crc_, end()));
    if (same == front_) return Frame{static_cast<size_t>(end() - front_), true};
    // Else the last frame is followed by bytes of another kind (a tag): it ends where its
    // subframes do, when its CRC-16 holds there; what follows it is no frame.
    const auto rest = std::span(bytes_).subspan(static_cast<size_t>(front_ - base_));
    if (const auto length = flac_frame_length(rest, stream_bits_); length && flac_frame_complete(rest.first(*length))) {
        if (!same && ending == Ending::Clean) tail_ = front_ + *length;
        return Frame{*length, true};
    }
    if (same) return Frame{static_cast<size_t>(*same - front_), false};
    // What a failed download leaves after its last whole frame was cut off.
    if (ending == Ending::Failed) return std::nullopt;
    if (headers_.size() - head_ > 1) return Frame{static_cast<size_t>(headers_[head_ + 1].at - front_), false};
    return Frame{rest.size(), false};
}

void FlacSplitter::consume(size_t length) {
    front_ += length;
    while (head_ < headers_.size() && headers_[head_].at < front_) {
        ++head_;
        ++first_number_;
    }
    if (head_ >= 1024 && head_ * 2 >= headers_.size()) {
        headers_.erase(headers_.begin(), headers_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // The bytes before the front are let go of in large steps, not frame by frame.
    const auto done = static_cast<size_t>(front_ - base_);
    if (done >= 65536 && done * 2 >= bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(done));
        base_ = front_;
    }
}

// ---- the packets of a native FLAC file ---------------------------------------------------------

namespace {
constexpr std::string_view frame_crc_mismatch = "frame CRC mismatch";
}  // namespace

bool take_flac_stream_info(AVCodecParameters& params) {
    if (params.codec_id != AV_CODEC_ID_FLAC || !params.extradata || params.extradata_size < 34) return false;
    const std::uint8_t* info = params.extradata;
    const int rate = info[10] << 12 | info[11] << 4 | info[12] >> 4;
    const int channels = ((info[12] >> 1) & 7) + 1;
    const int bits = ((info[12] & 1) << 4 | info[13] >> 4) + 1;
    if (rate <= 0) return false;
    params.sample_rate = rate;
    av_channel_layout_uninit(&params.ch_layout);
    av_channel_layout_default(&params.ch_layout, channels);
    params.bits_per_raw_sample = bits;
    return true;
}

namespace {
unsigned stream_bits(std::span<const std::uint8_t> info) {
    if (info.size() >= 8 && std::memcmp(info.data(), "fLaC", 4) == 0) info = info.subspan(8);
    if (info.size() < 14) return 0;
    return ((info[12] & 1u) << 4 | info[13] >> 4) + 1;
}
}  // namespace

FlacPackets::FlacPackets(Track track) : track_(std::move(track)), splitter_(stream_bits(track_.stream_info)) {}

void FlacPackets::opened(AVFormatContext* format) {
    format_ = format;
    audio_start_ = std::max<std::int64_t>(avio_tell(track_.io), 0);
    moved();
}

void FlacPackets::moved() {
    splitter_.clear();
    raw_ended_ = false;
    read_failure_.reset();
}

std::expected<bool, DecoderError> FlacPackets::read(AVPacket& packet) {
    using Ending = FlacSplitter::Ending;
    const auto source_error = track_.source_error;
    for (;;) {
        // A failed download first hands out the frames that arrived whole.
        const Ending ending = !raw_ended_                          ? Ending::Open
                              : read_failure_ || source_error()    ? Ending::Failed
                                                                   : Ending::Clean;
        if (auto frame = splitter_.next(ending)) {
            if (!frame->sound) {
                log_skipped_damaged(frame_crc_mismatch);
                splitter_.consume(frame->length);
                continue;
            }
            av_packet_unref(&packet);
            if (av_new_packet(&packet, static_cast<int>(frame->length)) < 0) {
                return std::unexpected(DecoderError::decode("out of memory"));
            }
            const auto bytes = splitter_.front(frame->length);
            std::memcpy(packet.data, bytes.data(), bytes.size());
            splitter_.consume(frame->length);
            packet.stream_index = track_.index;
            // Timestamps as FFmpeg's parser gives them: the frame's place and length in frames.
            const std::span<const std::uint8_t> cut(packet.data, frame->length);
            const AVRational frame_time{1, static_cast<int>(track_.rate)};
            const AVRational time_base{track_.time_base_num, track_.time_base_den};
            if (const auto start = flac_frame_start(cut, track_.stream_info)) {
                packet.pts = packet.dts = av_rescale_q(static_cast<std::int64_t>(std::min<std::uint64_t>(*start, INT64_MAX)),
                                                       frame_time, time_base);
            }
            if (const auto header = flac_header(cut)) packet.duration = av_rescale_q(header->block, frame_time, time_base);
            return true;
        }
        if (raw_ended_) {
            if (auto error = source_error()) return std::unexpected(DecoderError::io(*error));
            if (read_failure_) return std::unexpected(*read_failure_);
            return false;
        }
        av_packet_unref(&packet);
        const int rc = av_read_frame(format_, &packet);
        // A read given up for a newer command stops at once: nobody waits for the frames.
        if (auto error = source_error(); error && error->kind == IoErrorKind::Cancelled) {
            return std::unexpected(DecoderError::io(*error));
        }
        if (rc < 0) {
            raw_ended_ = true;
            if (rc != AVERROR_EOF) {
                auto error = source_error();
                read_failure_ = error ? DecoderError::io(*error) : DecoderError::decode(platform::ffmpeg::error_text(rc));
            }
            continue;
        }
        if (packet.stream_index != track_.index) continue;
        splitter_.append(std::span<const std::uint8_t>(packet.data, static_cast<size_t>(packet.size)));
    }
}

std::optional<std::pair<std::int64_t, std::int64_t>> FlacPackets::find_frame_before(std::int64_t frame, std::int64_t there,
                                                                                    bool& lost) {
    lost = false;
    const std::int64_t was = avio_tell(track_.io);
    // Halving the bytes between a frame at or before the target and a place after it, from the
    // first frame on: the metadata before it (cover art, padding) may fill any window.
    std::optional<std::pair<std::int64_t, std::int64_t>> best = frame_at_or_after(audio_start_, there);
    if (best && best->second > frame) best.reset();
    std::int64_t after = there;
    constexpr std::int64_t close_enough = 1 << 16;
    while (best && after - best->first > close_enough) {
        const std::int64_t middle = best->first + (after - best->first) / 2;
        const auto found = frame_at_or_after(middle, there);
        if (found && found->second <= frame && found->first > best->first) {
            best = found;
        } else {
            after = middle;
        }
    }
    // Reading goes on where it stood unless the caller moves it; where it stands is not known
    // when it cannot go back, and the caller starts afresh.
    if (!move_to_byte(was)) {
        lost = true;
        return std::nullopt;
    }
    return best;
}

bool FlacPackets::move_to_byte(std::int64_t offset) {
    // Straight to bytes that are there: the byte stream of a growing file is not seekable only so
    // that FFmpeg does not look for its tail.
    AVIOContext* io = track_.io;
    const int seekable = io->seekable;
    io->seekable = AVIO_SEEKABLE_NORMAL;
    const std::int64_t moved = avio_seek(io, offset, SEEK_SET);
    io->seekable = seekable;
    return moved >= 0;
}

std::optional<std::pair<std::int64_t, std::int64_t>> FlacPackets::frame_at_or_after(std::int64_t offset, std::int64_t there) {
    // Two frames of any size FLAC allows in practice; the bytes are read through the demuxer's
    // byte stream, which the caller moves on afterwards.
    constexpr std::int64_t window = 1 << 18;
    const std::int64_t length = std::min(window, there - offset);
    if (length < 16) return std::nullopt;
    if (!move_to_byte(offset)) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<size_t>(length));
    if (avio_read(track_.io, bytes.data(), static_cast<int>(length)) != static_cast<int>(length)) return std::nullopt;
    const std::span<const std::uint8_t> data(bytes);
    // A header whose CRC-8 holds by chance inside the audio data is not followed by the next one:
    // the headers so far by the first frame of the frame after them, to the first one followed so.
    std::unordered_map<std::uint64_t, std::pair<size_t, std::uint64_t>> awaiting;
    for (size_t at = 0; at < data.size(); ++at) {
        if (data[at] != 0xFF) continue;
        const auto header = flac_header(data.subspan(at));
        const auto start = header ? flac_frame_start(data.subspan(at), track_.stream_info) : std::nullopt;
        if (!start) continue;
        if (auto before = awaiting.find(*start); before != awaiting.end()) {
            return std::pair{offset + static_cast<std::int64_t>(before->second.first), static_cast<std::int64_t>(before->second.second)};
        }
        awaiting.emplace(*start + header->block, std::pair{at, *start});
    }
    return std::nullopt;
}

}  // namespace engine
