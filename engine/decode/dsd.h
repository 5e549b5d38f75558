#pragma once
// DSF and DFF files: 1-bit DSD audio delivered either packed for DoP (16 DSD bits of one channel
// in bits 8-23 of each sample, the marker added later by the sample source) or converted to PCM by
// a Kaiser-windowed low-pass FIR that decimates the 1-bit stream through byte-indexed tables.

#include "engine/decode/decoder.h"
#include "engine/media.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine {

// The DSD idle pattern: the silence value for padding and filter history.
inline constexpr std::uint8_t dsd_idle_byte = 0x69;

// The inner loop of the conversion: pairs of doubles (SSE2, NEON and every other processor) or,
// where the processor has AVX2, fours. Every kernel gives the same samples.
enum class DsdKernel { Portable, Avx2 };
// The kernels this processor can run; the last is the one a reader starts with.
std::vector<DsdKernel> dsd_kernels_here();

// One reader per open file, used by the thread that owns its decoder. Inside the reader every DSD
// byte is most significant bit first (the earliest sample in bit 7).
class DsdReader {
public:
    // Reads the header only: no converter, not ready to decode. Io for read failures,
    // Unsupported with the header's texts otherwise.
    static std::expected<DsdReader, DecoderError> open_header(std::unique_ptr<MediaSource> source);
    // The header and the converter: DoP, or PCM at `pcm_rate`.
    static std::expected<DsdReader, DecoderError> create(std::unique_ptr<MediaSource> source, bool dop,
                                                         std::uint32_t pcm_rate);

    DsdReader(DsdReader&&) noexcept = default;
    DsdReader& operator=(DsdReader&&) noexcept = default;

    const std::string& container() const { return container_; }  // "dsf" or "dff"
    std::uint64_t channels() const { return channels_; }
    std::uint32_t dsd_rate() const { return dsd_rate_; }
    std::uint64_t bytes_per_channel() const { return bytes_per_channel_; }
    bool is_dop() const { return !pcm_rate_; }
    // DSD bytes of one channel per output frame: 2 for DoP, (dsd rate ÷ PCM rate) ÷ 8 for PCM.
    std::uint64_t bytes_per_frame() const { return bytes_per_frame_; }
    std::size_t table_count() const { return tables_.size(); }
    // Whole output frames of the track.
    std::uint64_t total_frames() const;
    // Nothing for DoP; "DSD → PCM 변환 (88.2 kHz, 20 kHz 로우패스 필터)" for PCM.
    std::optional<std::string> conversion_note() const;

    // Appends up to `wanted` byte-frames (one byte of every channel, interleaved) and returns how
    // many; 0 at the end. Bytes missing from a file shorter than its header read as idle bytes.
    IoResult<std::uint64_t> read_frames(std::vector<std::uint8_t>& buffer, std::uint64_t wanted);
    // The next block of interleaved samples (whole output frames), nothing at the end, or Io.
    BlockResult decode();
    // Moves to output frame `frame` (at most the total); returns the frame reached.
    std::uint64_t seek(std::uint64_t frame);
    // Converts with another kernel from now on; false (and unchanged) when this processor cannot
    // run it.
    bool use_kernel(DsdKernel kernel);

private:
    DsdReader() = default;
    static std::expected<DsdReader, DecoderError> open_dsf(std::unique_ptr<MediaSource> source);
    static std::expected<DsdReader, DecoderError> open_dff(std::unique_ptr<MediaSource> source);
    IoResult<void> load_block_group(std::uint64_t group);
    // read_frames, or with `by_channel` all bytes of the first channel, then of the next…
    IoResult<std::uint64_t> read_bytes(std::vector<std::uint8_t>& buffer, std::uint64_t wanted, bool by_channel);
    void build_rows();
    void reset_history();

    std::unique_ptr<MediaSource> source_;
    std::string container_;
    bool interleaved_ = false;  // DFF: one byte per channel in turn; DSF: blocks per channel
    bool lsb_first_ = false;    // DSF with 1 bit per sample
    std::uint64_t block_size_ = 0;
    std::uint64_t channels_ = 0;
    std::uint64_t data_start_ = 0;
    std::uint64_t bytes_per_channel_ = 0;
    std::uint64_t position_ = 0;  // byte-frames read so far
    std::uint32_t dsd_rate_ = 0;

    std::optional<std::uint64_t> cached_group_;  // the DSF block group in `block_cache_`
    std::vector<std::uint8_t> block_cache_;

    std::vector<std::uint8_t> raw_;
    std::vector<std::uint8_t> interleaved_scratch_;  // DFF bytes on their way to `raw_` by channel
    std::vector<std::int32_t> out_;

    std::optional<std::uint32_t> pcm_rate_;  // absent: DoP
    std::uint64_t bytes_per_frame_ = 2;
    std::vector<std::array<double, 256>> tables_;
    DsdKernel kernel_ = dsd_kernels_here().back();
    // The tables regrouped by input byte (see build_rows): step × 256 rows of row_stride_.
    std::vector<double> rows_;
    std::size_t row_len_ = 0;
    std::size_t row_stride_ = 0;
    // Per byte of a pass: where its row starts in rows_ but for the byte's value (see build_rows).
    std::vector<std::ptrdiff_t> row_offsets_;
    // Per channel: the bytes read but not yet added to the sums (after a start or a seek, T idle
    // bytes: the filter's history), and the sums the added bytes left for the frames to come.
    std::vector<std::vector<std::uint8_t>> pending_;
    std::vector<std::vector<double>> carried_;
    // The sum that holds the next block's first frame.
    std::size_t first_frame_ = 0;
    // Scratch of one decode.
    std::vector<std::uint8_t> line_;
    std::vector<double> sums_;
    std::vector<const double*> row_starts_;
    std::vector<std::int32_t> pcm_;
};

// Fills `buffer` from `source` until it is full or the input ends; returns the count filled. A
// short fill is no failure and leaves the rest of the buffer untouched.
IoResult<std::size_t> read_full(MediaSource& source, std::span<std::uint8_t> buffer);

// `count` taps of a Kaiser-windowed sinc low-pass: cutoff in cycles per sample.
std::vector<double> kaiser_sinc_taps(std::size_t count, double centre, double cutoff, double beta);

// One 256-entry table per 8 taps: entry v sums +tap or −tap by the bits of v, bit 7 (the earliest
// DSD sample) meeting the group's first tap. `taps` is a multiple of 8 long.
std::vector<std::array<double, 256>> dsd_byte_tables(std::span<const double> taps);

// Opens the location and reads its DSF or DFF header (Io when the file cannot be opened).
std::expected<DsdReader, DecoderError> open_dsd_header(const MediaLocation& location);

// Decoder kind 1: the DSF or DFF file as DoP (`keep_dsd`) or as PCM at `pcm_rate`, by default
// 88.2 kHz for the 44.1 kHz family of DSD rates and 96 kHz otherwise.
std::expected<Decoder, DecoderError> open_dsd_decoder(const MediaLocation& location, const DecodeOptions& options);

}  // namespace engine
