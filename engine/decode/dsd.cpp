#include "engine/decode/dsd.h"

#include "support/cpu.h"
#include "support/numeric.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace engine {

namespace {

namespace text {
constexpr std::string_view not_dsd = "DSF·DFF 파일이 아니에요";
constexpr std::string_view dsf_bad_fmt = "DSF fmt 청크가 올바르지 않아요";
constexpr std::string_view dsf_compressed = "압축된 DSF는 지원하지 않아요";
constexpr std::string_view dsf_bad_values = "DSF 헤더 값이 올바르지 않아요";
constexpr std::string_view rate_too_high = "DSD1024보다 높은 샘플레이트는 지원하지 않아요 ({} Hz)";
constexpr std::string_view dsf_no_data = "DSF data 청크가 없어요";
constexpr std::string_view dff_not_dff = "DFF 파일이 아니에요";
constexpr std::string_view dff_dst = "DST로 압축된 DFF는 지원하지 않아요";
constexpr std::string_view dff_bad_values = "DFF 헤더 값이 올바르지 않아요";
constexpr std::string_view dff_no_audio = "DFF 오디오 청크가 없어요";
constexpr std::string_view bad_pcm_rate = "DSD를 이 샘플레이트로는 변환할 수 없어요";
constexpr std::string_view note = "DSD → PCM 변환 ({} kHz, 20 kHz 로우패스 필터)";
constexpr std::string_view codec = "dsd{}";
}  // namespace text

// The DSF standard layout: the 28-byte "DSD " chunk, the 52-byte "fmt " chunk, the "data" header.
constexpr std::size_t dsf_header_size = 92;
// Ordinary files use 4096; a larger block would make the cached block group a header-sized
// allocation (eight channels of up to 4 GiB each).
constexpr std::uint64_t dsf_max_block_size = 1 << 20;
// DSD1024 of the 48 kHz family. The filter tables grow with the rate, so a header claiming far more
// would have the decoder build hundreds of megabytes for a file that cannot be real.
constexpr std::uint32_t max_dsd_rate = 49'152'000;
constexpr std::size_t dff_max_chunks = 64;
constexpr std::size_t dff_max_prop_bytes = 4096;
// One decode hands out at most this many output frames.
constexpr std::uint64_t frames_per_decode = 4096;

// The filter: cutoff at 40 kHz with a 40 kHz transition band (flat to 20 kHz), 120 dB stopband.
constexpr double filter_band_hz = 40000.0;
constexpr double filter_beta = 12.26526;  // 0.1102 × (120 − 8.7)
constexpr double kaiser_attenuation_term = 112.0;  // 120 − 8
constexpr double kaiser_width_factor = 2.285;

std::unexpected<DecoderError> unsupported(std::string_view what) {
    return std::unexpected(DecoderError::unsupported(std::string(what)));
}
// A sound file at a rate beyond what the converter's tables are built for: not a broken header.
std::unexpected<DecoderError> rate_unsupported(std::uint32_t rate) {
    return std::unexpected(DecoderError::unsupported(fmt::format(fmt::runtime(text::rate_too_high), rate)));
}
std::unexpected<DecoderError> io(IoError error) { return std::unexpected(DecoderError::io(std::move(error))); }

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }
bool is_id(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

IoResult<void> seek_to(MediaSource& source, std::uint64_t offset) {
    if (offset > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return io_failure(IoErrorKind::InvalidInput, media_text::seek_out_of_range);
    auto moved = source.seek(SeekFrom::Start, static_cast<std::int64_t>(offset));
    if (!moved) return std::unexpected(moved.error());
    return {};
}

// The whole buffer, or Io (the end of the file included).
IoResult<void> read_all(MediaSource& source, std::span<std::uint8_t> buffer) {
    auto got = read_full(source, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got < buffer.size()) return io_failure(IoErrorKind::Other, media_text::early_end);
    return {};
}

// Next chunk offset after a chunk at `at` with a body of `size` bytes (and a pad byte after an
// odd body); nothing when it does not fit 64 bits.
std::optional<std::uint64_t> after_chunk(std::uint64_t at, std::uint64_t size) {
    const unsigned __int128 next = static_cast<unsigned __int128>(at) + 12 + size + (size & 1);
    if (next > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(next);
}

// Turns every byte of `bytes` round (bit 0 to bit 7 …), eight bytes at a time.
void reverse_bits(std::span<std::uint8_t> bytes) {
    const auto reversed = [](std::uint64_t x) {
        x = (x & 0xF0F0F0F0F0F0F0F0u) >> 4 | (x & 0x0F0F0F0F0F0F0F0Fu) << 4;
        x = (x & 0xCCCCCCCCCCCCCCCCu) >> 2 | (x & 0x3333333333333333u) << 2;
        return (x & 0xAAAAAAAAAAAAAAAAu) >> 1 | (x & 0x5555555555555555u) << 1;
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        word = reversed(word);
        std::memcpy(bytes.data() + i, &word, sizeof word);
    }
    for (; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(reversed(bytes[i]));
}

// The modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
    const double quarter_z2 = z * z / 4.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 59; ++k) {
        term *= quarter_z2 / (double(k) * double(k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

std::size_t tap_count(std::uint32_t dsd_rate) {
    const double transition = 2.0 * std::numbers::pi * filter_band_hz / double(dsd_rate);
    const auto estimate = static_cast<std::size_t>(std::ceil(kaiser_attenuation_term / (transition * kaiser_width_factor)));
    return (estimate + 7) / 8 * 8;
}

// The sums of the conversion are spread from the input bytes rather than gathered per output
// frame: a byte adds one row of table entries to the consecutive frames it reaches, and the rows
// of a few neighbouring bytes are added in pairs of doubles before the sums go back to memory.
// Each frame's sum is still formed table after table in order, oldest byte first.
// Input steps (output frames) whose rows are added in one pass over the sums.
constexpr std::size_t steps_per_pass = 8;
// Zero entries before each row, so that a pass may read it shifted back by its steps, and after
// it, so that the last chunk of frames of a pass may run past the row: a chunk is four vectors of
// up to four doubles, and the last one starts at most 4 places past the row (rows are a multiple
// of 4 long and reach 7 places further once shifted).
constexpr std::size_t row_pad = steps_per_pass;
constexpr std::size_t row_tail = 4 * 4 + 4;

// Adds `count` rows to the sums at `at`: four vectors of frames at a time, so that four sums are
// in flight while each waits on its last add.
// The vectors go by reference only: passed by value, a vector wider than the baseline's
// registers would change the calling convention.
template <typename Vector>
[[gnu::always_inline]] inline void add_from(Vector& sum, const double* at) {
    Vector v;
    std::memcpy(&v, at, sizeof v);
    sum += v;
}

template <typename Vector>
[[gnu::always_inline]] inline void add_rows(const double* const* rows, std::size_t count, double* at,
                                            std::size_t row_len) {
    constexpr std::size_t w = sizeof(Vector) / sizeof(double);
    static_assert(4 * w + 4 <= row_tail);
    // The row of the pass's last step, shifted back by steps_per_pass − 1, ends there.
    const std::size_t reach = row_len + steps_per_pass - 1;
    for (std::size_t k = 0; k < reach; k += 4 * w) {
        double* sums = at + k;
        Vector a, b, c, d;
        std::memcpy(&a, sums, sizeof a);
        std::memcpy(&b, sums + w, sizeof b);
        std::memcpy(&c, sums + 2 * w, sizeof c);
        std::memcpy(&d, sums + 3 * w, sizeof d);
        for (std::size_t i = 0; i < count; ++i) {
            const double* row = rows[i] + k;
            add_from(a, row);
            add_from(b, row + w);
            add_from(c, row + 2 * w);
            add_from(d, row + 3 * w);
        }
        std::memcpy(sums, &a, sizeof a);
        std::memcpy(sums + w, &b, sizeof b);
        std::memcpy(sums + 2 * w, &c, sizeof c);
        std::memcpy(sums + 3 * w, &d, sizeof d);
    }
}

// 2 × y × 2³¹ in our format: rounded half away from zero, limited to the 32-bit range, 0 for not
// a number.
std::int32_t pcm_sample(double y) { return support::saturating_round<std::int32_t>(2.0 * y * 2147483648.0); }

// Lanes of 32-bit samples beside a vector of doubles (an attribute of a dependent alias would be
// dropped, hence the specialisations).
template <std::size_t Lanes> struct SampleLanes;
template <> struct SampleLanes<2> { using type = std::int32_t __attribute__((vector_size(8))); };
template <> struct SampleLanes<4> { using type = std::int32_t __attribute__((vector_size(16))); };

// pcm_sample over `count` sums, a vector at a time: the same steps, lane by lane (a call per
// sample cost as much as the filter at the lower rates).
template <typename Vector>
[[gnu::always_inline]] inline void to_pcm(const double* sums, std::size_t count, std::int32_t* out) {
    constexpr std::size_t w = sizeof(Vector) / sizeof(double);
    using Ints = typename SampleLanes<w>::type;
    const Vector lo = Vector{} - 2147483648.0;
    const Vector hi = Vector{} + 2147483647.0;
    const Vector ones = Vector{} + 1.0;
    std::size_t j = 0;
    for (; j + w <= count; j += w) {
        Vector y;
        std::memcpy(&y, sums + j, sizeof y);
        const Vector v = 2.0 * y * 2147483648.0;
        Vector held = v < lo ? lo : v;
        held = held > hi ? hi : held;
        held = v == v ? held : Vector{};
        // The whole part toward zero, then a step away from zero from a half on, in doubles (all
        // whole numbers here are exact); the comparisons' all-ones lanes pick 1.0.
        const Vector whole = __builtin_convertvector(__builtin_convertvector(held, Ints), Vector);
        const Vector rest = held - whole;
        // (A cast between vectors of one size keeps the bits.)
        using Bits = decltype(rest < rest);
        const Vector up = (Vector)((rest >= 0.5) & (Bits)ones);
        const Vector down = (Vector)((rest <= -0.5) & (Bits)ones);
        const Ints sample = __builtin_convertvector(whole + up - down, Ints);
        std::memcpy(out + j, &sample, sizeof sample);
    }
    for (; j < count; ++j) out[j] = pcm_sample(sums[j]);
}

using Pair = double __attribute__((vector_size(16)));

void add_rows_pairs(const double* const* rows, std::size_t count, double* at, std::size_t row_len) {
    add_rows<Pair>(rows, count, at, row_len);
}
void to_pcm_pairs(const double* sums, std::size_t count, std::int32_t* out) { to_pcm<Pair>(sums, count, out); }

#if defined(__x86_64__)
using Quad = double __attribute__((vector_size(32)));

[[gnu::target("avx2")]] void add_rows_quads(const double* const* rows, std::size_t count, double* at,
                                            std::size_t row_len) {
    add_rows<Quad>(rows, count, at, row_len);
}
[[gnu::target("avx2")]] void to_pcm_quads(const double* sums, std::size_t count, std::int32_t* out) {
    to_pcm<Quad>(sums, count, out);
}
#endif

// What a kernel does: the passes of row additions, and the sums' conversion to samples.
struct KernelFunctions {
    void (*add_rows)(const double* const* rows, std::size_t count, double* at, std::size_t row_len);
    void (*to_pcm)(const double* sums, std::size_t count, std::int32_t* out);
};

std::vector<DsdKernel> find_kernels() {
    std::vector<DsdKernel> kernels{DsdKernel::Portable};
    if (support::cpu_has_avx2()) kernels.push_back(DsdKernel::Avx2);
    return kernels;
}

const std::vector<DsdKernel>& kernels_here() {
    static const std::vector<DsdKernel> kernels = find_kernels();
    return kernels;
}

KernelFunctions functions_of(DsdKernel kernel) {
#if defined(__x86_64__)
    if (kernel == DsdKernel::Avx2) return {add_rows_quads, to_pcm_quads};
#endif
    (void)kernel;
    return {add_rows_pairs, to_pcm_pairs};
}

// Decoder kind 1: the reader with the TrackInfo the front end built for it.
class DsdDecoder final : public DecoderKind {
public:
    DsdDecoder(TrackInfo info, DsdReader reader) : info_(std::move(info)), reader_(std::move(reader)) {}

    DecoderKindId id() const override { return DecoderKindId::Dsd; }
    const TrackInfo& info() const override { return info_; }
    BlockResult decode() override { return reader_.decode(); }
    SeekResult seek(std::uint64_t frame) override { return reader_.seek(frame); }

private:
    TrackInfo info_;
    DsdReader reader_;
};

}  // namespace

IoResult<std::size_t> read_full(MediaSource& source, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = source.read(std::as_writable_bytes(buffer.subspan(filled)));
        // Interrupted reads are retried by the byte sources themselves.
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    return filled;
}

std::vector<double> kaiser_sinc_taps(std::size_t count, double centre, double cutoff, double beta) {
    std::vector<double> taps(count);
    const double i0_beta = bessel_i0(beta);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = double(i) - centre;
        const double sinc =
            x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
        const double ratio = centre == 0.0 ? 0.0 : x / centre;
        const double window = bessel_i0(beta * std::sqrt(std::max(1.0 - ratio * ratio, 0.0))) / i0_beta;
        taps[i] = sinc * window;
    }
    return taps;
}

std::vector<std::array<double, 256>> dsd_byte_tables(std::span<const double> taps) {
    std::vector<std::array<double, 256>> tables(taps.size() / 8);
    for (std::size_t j = 0; j < tables.size(); ++j) {
        for (unsigned v = 0; v < 256; ++v) {
            double sum = 0.0;
            for (unsigned b = 0; b < 8; ++b) {
                const double tap = taps[8 * j + b];
                sum += (v & (0x80u >> b)) ? tap : -tap;
            }
            tables[j][v] = sum;
        }
    }
    return tables;
}

std::expected<DsdReader, DecoderError> DsdReader::open_header(std::unique_ptr<MediaSource> source) {
    std::array<std::uint8_t, 4> magic{};
    if (auto read = read_all(*source, magic); !read) return io(read.error());
    if (auto back = seek_to(*source, 0); !back) return io(back.error());
    if (is_id(magic.data(), "DSD ")) return open_dsf(std::move(source));
    if (is_id(magic.data(), "FRM8")) return open_dff(std::move(source));
    return unsupported(text::not_dsd);
}

std::expected<DsdReader, DecoderError> DsdReader::open_dsf(std::unique_ptr<MediaSource> source) {
    std::array<std::uint8_t, dsf_header_size> h{};
    if (auto read = read_all(*source, h); !read) return io(read.error());
    if (!is_id(&h[28], "fmt ") || le64(&h[32]) != 52) return unsupported(text::dsf_bad_fmt);
    if (le32(&h[44]) != 0) return unsupported(text::dsf_compressed);
    const std::uint32_t channels = le32(&h[52]);
    const std::uint32_t rate = le32(&h[56]);
    const std::uint32_t bits = le32(&h[60]);
    const std::uint64_t samples = le64(&h[64]);
    const std::uint32_t block_size = le32(&h[72]);
    if (channels < 1 || channels > 8 || rate == 0 || (bits != 1 && bits != 8) || block_size == 0 ||
        block_size > dsf_max_block_size)
        return unsupported(text::dsf_bad_values);
    if (rate > max_dsd_rate) return rate_unsupported(rate);
    if (!is_id(&h[80], "data")) return unsupported(text::dsf_no_data);

    DsdReader reader;
    reader.source_ = std::move(source);
    reader.container_ = "dsf";
    reader.lsb_first_ = bits == 1;
    reader.block_size_ = block_size;
    reader.channels_ = channels;
    reader.data_start_ = dsf_header_size;
    reader.bytes_per_channel_ = samples / 8 + (samples % 8 != 0);
    reader.dsd_rate_ = rate;
    return reader;
}

std::expected<DsdReader, DecoderError> DsdReader::open_dff(std::unique_ptr<MediaSource> source) {
    std::array<std::uint8_t, 16> form{};
    if (auto read = read_all(*source, form); !read) return io(read.error());
    if (!is_id(&form[12], "DSD ")) return unsupported(text::dff_not_dff);

    std::uint64_t channels = 0;
    std::uint32_t rate = 0;
    std::uint64_t at = form.size();
    for (std::size_t chunk = 0; chunk < dff_max_chunks; ++chunk) {
        if (auto moved = seek_to(*source, at); !moved) return io(moved.error());
        std::array<std::uint8_t, 12> header{};
        // The end of the file ends the walk; a failing read (a stalled download) is the source's.
        auto got = read_full(*source, header);
        if (!got) return io(got.error());
        if (*got < header.size()) break;
        const std::uint64_t size = be64(&header[4]);

        if (is_id(header.data(), "PROP")) {
            std::vector<std::uint8_t> body(std::min<std::uint64_t>(size, dff_max_prop_bytes));
            if (auto read = read_all(*source, body); !read) return io(read.error());
            // Sub-chunks follow the 4-byte property type, while a whole header was read.
            std::size_t sub = 4;
            while (sub + 12 <= body.size()) {
                const std::uint8_t* id = &body[sub];
                const std::uint64_t sub_size = be64(&body[sub + 4]);
                const std::size_t data = sub + 12;
                const std::uint64_t present = std::min<std::uint64_t>(sub_size, body.size() - data);
                if (is_id(id, "CHNL") && present >= 2) channels = be16(&body[data]);
                else if (is_id(id, "FS  ") && present >= 4) rate = be32(&body[data]);
                else if (is_id(id, "CMPR") && present >= 4 && !is_id(&body[data], "DSD ")) return unsupported(text::dff_dst);
                if (sub_size > body.size()) break;
                sub = data + sub_size + (sub_size & 1);
            }
        } else if (is_id(header.data(), "DST ")) {
            return unsupported(text::dff_dst);
        } else if (is_id(header.data(), "DSD ")) {
            if (channels < 1 || channels > 8 || rate == 0) return unsupported(text::dff_bad_values);
            if (rate > max_dsd_rate) return rate_unsupported(rate);
            DsdReader reader;
            reader.source_ = std::move(source);
            reader.container_ = "dff";
            reader.interleaved_ = true;
            reader.channels_ = channels;
            reader.data_start_ = at + 12;
            reader.bytes_per_channel_ = size / channels;
            reader.dsd_rate_ = rate;
            return reader;
        }
        auto next = after_chunk(at, size);
        if (!next) break;
        at = *next;
    }
    return unsupported(text::dff_no_audio);
}

std::expected<DsdReader, DecoderError> DsdReader::create(std::unique_ptr<MediaSource> source, bool dop,
                                                         std::uint32_t pcm_rate) {
    auto reader = open_header(std::move(source));
    if (!reader) return reader;
    if (dop) {
        reader->bytes_per_frame_ = 2;
    } else {
        const std::uint64_t m = reader->dsd_rate_;
        if (pcm_rate == 0 || m % (8 * std::uint64_t(pcm_rate)) != 0) return unsupported(text::bad_pcm_rate);
        const std::size_t count = tap_count(reader->dsd_rate_);
        std::vector<double> taps =
            kaiser_sinc_taps(count, double(count - 1) * 0.5, filter_band_hz / double(m), filter_beta);
        double sum = 0.0;
        for (double tap : taps) sum += tap;
        for (double& tap : taps) tap /= sum;  // DC gain 1
        reader->tables_ = dsd_byte_tables(taps);
        reader->bytes_per_frame_ = m / pcm_rate / 8;
        reader->pcm_rate_ = pcm_rate;
        reader->build_rows();
        reader->carried_.assign(reader->channels_, std::vector<double>(reader->row_len_));
        reader->pending_.resize(reader->channels_);
        reader->reset_history();
    }
    reader->raw_.reserve(reader->bytes_per_frame_ * frames_per_decode * reader->channels_);
    reader->out_.reserve(frames_per_decode * reader->channels_);
    return reader;
}

std::uint64_t DsdReader::total_frames() const { return bytes_per_channel_ / bytes_per_frame_; }

std::optional<std::string> DsdReader::conversion_note() const {
    if (!pcm_rate_) return std::nullopt;
    return fmt::format(fmt::runtime(text::note), double(*pcm_rate_) / 1000.0);
}

IoResult<void> DsdReader::load_block_group(std::uint64_t group) {
    const std::uint64_t group_bytes = channels_ * block_size_;
    block_cache_.assign(group_bytes, dsd_idle_byte);
    cached_group_.reset();
    const unsigned __int128 offset = static_cast<unsigned __int128>(group) * group_bytes + data_start_;
    if (offset > std::numeric_limits<std::uint64_t>::max())
        return io_failure(IoErrorKind::InvalidInput, media_text::seek_out_of_range);
    if (auto moved = seek_to(*source_, static_cast<std::uint64_t>(offset)); !moved) return moved;
    if (auto got = read_full(*source_, block_cache_); !got) return std::unexpected(got.error());
    if (lsb_first_) reverse_bits(block_cache_);
    cached_group_ = group;
    return {};
}

IoResult<std::uint64_t> DsdReader::read_frames(std::vector<std::uint8_t>& buffer, std::uint64_t wanted) {
    return read_bytes(buffer, wanted, false);
}

IoResult<std::uint64_t> DsdReader::read_bytes(std::vector<std::uint8_t>& buffer, std::uint64_t wanted, bool by_channel) {
    const std::uint64_t n = std::min(wanted, bytes_per_channel_ - std::min(position_, bytes_per_channel_));
    if (n == 0) return 0;
    const std::size_t from = buffer.size();
    if (interleaved_) {
        std::vector<std::uint8_t>& frames = by_channel ? interleaved_scratch_ : buffer;
        const std::size_t at = by_channel ? 0 : from;
        frames.resize(at + n * channels_, dsd_idle_byte);
        const unsigned __int128 offset = static_cast<unsigned __int128>(position_) * channels_ + data_start_;
        if (offset > std::numeric_limits<std::uint64_t>::max())
            return io_failure(IoErrorKind::InvalidInput, media_text::seek_out_of_range);
        if (auto moved = seek_to(*source_, static_cast<std::uint64_t>(offset)); !moved) return std::unexpected(moved.error());
        if (auto got = read_full(*source_, std::span(frames).subspan(at)); !got) return std::unexpected(got.error());
        if (by_channel) {
            buffer.resize(from + n * channels_);
            for (std::uint64_t k = 0; k < channels_; ++k)
                for (std::uint64_t i = 0; i < n; ++i) buffer[from + k * n + i] = frames[i * channels_ + k];
        }
        position_ += n;
        return n;
    }
    buffer.resize(from + n * channels_);
    std::uint64_t taken = 0;
    while (taken < n) {
        const std::uint64_t group = position_ / block_size_;
        const std::uint64_t offset = position_ % block_size_;
        if (cached_group_ != group)
            if (auto loaded = load_block_group(group); !loaded) return std::unexpected(loaded.error());
        const std::uint64_t count = std::min(block_size_ - offset, n - taken);
        // Channel by channel: each reads its block in order.
        for (std::uint64_t k = 0; k < channels_; ++k) {
            const std::uint8_t* from_block = block_cache_.data() + k * block_size_ + offset;
            if (by_channel) {
                std::copy_n(from_block, count, buffer.data() + from + k * n + taken);
            } else {
                std::uint8_t* to = buffer.data() + from + taken * channels_ + k;
                for (std::uint64_t i = 0; i < count; ++i) to[i * channels_] = from_block[i];
            }
        }
        position_ += count;
        taken += count;
    }
    return n;
}

BlockResult DsdReader::decode() {
    // Whole output frames only, so that a track delivers exactly its total frames.
    const std::uint64_t end = total_frames() * bytes_per_frame_;
    const std::uint64_t wanted = std::min(bytes_per_frame_ * frames_per_decode, end - std::min(position_, end));
    if (wanted == 0) return std::nullopt;
    raw_.clear();
    // DoP interleaves again at once; the conversion works channel by channel.
    auto read = read_bytes(raw_, wanted, pcm_rate_.has_value());
    if (!read) return std::unexpected(DecoderError::io(read.error()));
    const std::uint64_t frames = *read / bytes_per_frame_;
    if (frames == 0) return std::nullopt;
    const std::uint64_t ch = channels_;
    out_.resize(frames * ch);

    if (!pcm_rate_) {
        for (std::uint64_t j = 0; j < frames; ++j) {
            for (std::uint64_t c = 0; c < ch; ++c) {
                const std::uint32_t a = raw_[(2 * j) * ch + c];
                const std::uint32_t b = raw_[(2 * j + 1) * ch + c];
                out_[j * ch + c] = static_cast<std::int32_t>(a << 16 | b << 8);
            }
        }
        return Block(out_);
    }

    const std::size_t step = bytes_per_frame_;
    // A channel's bytes in a row: those read before but not yet added (at the start, T idle bytes:
    // the filter's history), then this block's, then idle bytes up to whole passes. The sums that
    // the passes of bytes read so far leave for later frames are put aside for the next block, so
    // that no byte is added twice; the last passes' bytes are added for this block's frames
    // (idle bytes past the block reach only frames past it), and again by the next block.
    const std::size_t pending = pending_.front().size();
    const std::size_t used = pending + frames * step;
    const std::size_t kept_steps = used / step / steps_per_pass * steps_per_pass;
    const std::size_t steps = (used + step - 1) / step;
    const std::size_t whole_steps = (steps + steps_per_pass - 1) / steps_per_pass * steps_per_pass;
    line_.resize(whole_steps * step);
    // Sum i holds the frame i − first_frame_ of this block; bytes of step b reach sums b … b + row_len_ − 1.
    sums_.resize(row_len_ + whole_steps + row_tail);
    row_starts_.resize(steps_per_pass * step);
    const double* rows = rows_.data();
    const KernelFunctions kernel = functions_of(kernel_);
    // Each channel's samples in a row, before they are interleaved (mono goes straight out).
    pcm_.resize(ch > 1 ? ch * frames : 0);
    for (std::uint64_t c = 0; c < ch; ++c) {
        std::uint8_t* line = line_.data();
        std::copy(pending_[c].begin(), pending_[c].end(), line);
        std::copy_n(raw_.data() + c * *read, frames * step, line + pending);
        std::fill(line + used, line + line_.size(), dsd_idle_byte);
        std::copy(carried_[c].begin(), carried_[c].end(), sums_.begin());
        std::fill(sums_.begin() + row_len_, sums_.end(), 0.0);
        for (std::size_t first = 0; first < whole_steps; first += steps_per_pass) {
            if (first == kept_steps) std::copy_n(sums_.begin() + first, row_len_, carried_[c].begin());
            // Byte r of step b adds its row to sums b … b + row_len_ − 1; read shifted by the
            // step's place in the pass, every row lines up with the pass's sums.
            const std::uint8_t* bytes = line + first * step;
            for (std::size_t i = 0; i < row_starts_.size(); ++i)
                row_starts_[i] = rows + row_offsets_[i] + std::ptrdiff_t(bytes[i] * row_stride_);
            kernel.add_rows(row_starts_.data(), row_starts_.size(), sums_.data() + first, row_len_);
        }
        if (kept_steps == whole_steps) std::copy_n(sums_.begin() + kept_steps, row_len_, carried_[c].begin());
        kernel.to_pcm(sums_.data() + first_frame_, frames, ch == 1 ? out_.data() : pcm_.data() + c * frames);
        pending_[c].assign(line + kept_steps * step, line + used);
    }
    // The next block counts its sums from the first step not yet added.
    first_frame_ = first_frame_ + frames - kept_steps;
    if (ch == 2) {
        // A frame of two samples as one 64-bit word, which the compiler can build a vector at a time.
        for (std::uint64_t j = 0; j < frames; ++j) {
            const std::uint64_t frame = std::uint64_t(std::uint32_t(pcm_[j])) | std::uint64_t(std::uint32_t(pcm_[frames + j])) << 32;
            std::memcpy(out_.data() + 2 * j, &frame, sizeof frame);
        }
    } else if (ch > 2) {
        for (std::uint64_t j = 0; j < frames; ++j)
            for (std::uint64_t c = 0; c < ch; ++c) out_[j * ch + c] = pcm_[c * frames + j];
    }
    return Block(out_);
}

void DsdReader::build_rows() {
    const std::size_t t_count = tables_.size();
    const std::size_t step = bytes_per_frame_;
    // Row r of byte value v: the entries of tables r, r + step, r + 2 × step …, latest first, so
    // that entry k goes to the k-th of the consecutive frames the byte reaches.
    const std::size_t longest = (t_count + step - 1) / step;
    row_len_ = (longest + 3) / 4 * 4;
    row_stride_ = row_pad + row_len_ + row_tail;
    rows_.assign(step * 256 * row_stride_, 0.0);
    // Where the rows of byte r of a pass's step d start, but for the byte's value.
    row_offsets_.resize(steps_per_pass * step);
    for (std::size_t d = 0; d < steps_per_pass; ++d)
        for (std::size_t r = 0; r < step; ++r)
            row_offsets_[d * step + r] = std::ptrdiff_t(r * 256 * row_stride_ + row_pad) - std::ptrdiff_t(d);
    for (std::size_t r = 0; r < std::min(step, t_count); ++r) {
        const std::size_t count = (t_count - r + step - 1) / step;
        for (unsigned v = 0; v < 256; ++v) {
            double* row = rows_.data() + (r * 256 + v) * row_stride_ + row_pad;
            for (std::size_t i = 0; i < count; ++i) row[row_len_ - 1 - i] = tables_[r + step * i][v];
        }
    }
}

bool DsdReader::use_kernel(DsdKernel kernel) {
    if (std::ranges::find(kernels_here(), kernel) == kernels_here().end()) return false;
    kernel_ = kernel;
    return true;
}

void DsdReader::reset_history() {
    for (auto& bytes : pending_) bytes.assign(tables_.size(), dsd_idle_byte);
    for (auto& sums : carried_) std::fill(sums.begin(), sums.end(), 0.0);
    // After T idle bytes the first frame is sum row_len_, as the rows are laid out.
    first_frame_ = row_len_;
}

std::uint64_t DsdReader::seek(std::uint64_t frame) {
    const std::uint64_t reached = std::min(frame, total_frames());
    const unsigned __int128 bytes = static_cast<unsigned __int128>(reached) * bytes_per_frame_;
    position_ = static_cast<std::uint64_t>(std::min<unsigned __int128>(bytes, bytes_per_channel_));
    reset_history();
    return reached;
}

std::vector<DsdKernel> dsd_kernels_here() { return kernels_here(); }

std::expected<DsdReader, DecoderError> open_dsd_header(const MediaLocation& location) {
    auto source = open_media(location);
    if (!source) return io(source.error());
    return DsdReader::open_header(std::move(*source));
}

std::expected<Decoder, DecoderError> open_dsd_decoder(const MediaLocation& location, const DecodeOptions& options) {
    std::uint32_t dsd_rate = 0;
    {
        auto header = open_dsd_header(location);
        if (!header) return std::unexpected(header.error());
        dsd_rate = header->dsd_rate();
    }
    const bool dop = options.keep_dsd;
    const std::uint32_t pcm_rate = dop ? 0 : options.pcm_rate.value_or(dsd_rate % 44100 == 0 ? 88200 : 96000);
    auto source = open_media(location);
    if (!source) return io(source.error());
    auto reader = DsdReader::create(std::move(*source), dop, pcm_rate);
    if (!reader) return std::unexpected(reader.error());

    const auto channels = static_cast<std::uint16_t>(reader->channels());
    TrackInfo info;
    info.total_frames = reader->total_frames();
    info.path = location.path();
    info.container = reader->container();
    info.codec = fmt::format(fmt::runtime(text::codec), dsd_rate / 44100);
    info.note = reader->conversion_note();
    info.source = SourceFormat{dsd_rate, 1, channels};
    info.source_is_dsd = true;
    info.delivered = SourceFormat{dop ? dsd_rate / 16 : pcm_rate, 24, channels};
    info.delivered_is_dop = dop;
    auto kind = std::make_unique<DsdDecoder>(info, std::move(*reader));
    return Decoder(std::move(info), std::nullopt, std::move(kind));
}

}  // namespace engine
