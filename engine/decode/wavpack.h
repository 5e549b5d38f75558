#pragma once
// Decoder kind 2: WavPack through libwavpack, which reads our byte source through a table of
// reader callbacks. DSD inside WavPack is delivered as PCM by the library; a hybrid file without
// its correction file plays as lossy.

#include "engine/decode/decoder.h"
#include "engine/media.h"
#include "support/unique_handle.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

struct WavpackContext;

namespace engine {

namespace detail {
void close_wavpack(WavpackContext* context) noexcept;
}

// The state behind libwavpack's reader callbacks. The answers follow the library's conventions
// (short reads, -1 for a failed seek); the source's own failures never reach the library.
class WavpackReader {
public:
    // `growing`: a file still being downloaded, whose end must not be looked for while opening.
    explicit WavpackReader(std::unique_ptr<MediaSource> source, bool growing = false)
        : source_(std::move(source)), growing_(growing) {}

    // Bytes delivered, a pushed-back byte first; fewer than asked at the end or on a failure.
    std::int32_t read_bytes(void* data, std::int32_t count);
    // The position, less the pushed-back byte; -1 when the source fails.
    std::int64_t get_pos() const;
    // 0 on success, -1 on failure.
    int set_pos_abs(std::int64_t pos);
    // mode 0 from the start, 1 from the current position, 2 from the end.
    int set_pos_rel(std::int64_t delta, int mode);
    int push_back_byte(int value);
    // 0 when the source has no known length.
    std::int64_t get_length() const;
    // A header without the track's length has the library search for the last block, from the
    // end or by reading the whole file: while a download runs, opening says it cannot seek, and
    // such a length stays unknown.
    bool can_seek() const { return source_->is_seekable() && !(growing_ && opening_); }
    void opened() { opening_ = false; }

private:
    std::unique_ptr<MediaSource> source_;
    bool growing_ = false;
    bool opening_ = true;
    bool pushed_back_ = false;
    std::uint8_t pushed_byte_ = 0;
};

class WavpackDecoder final : public DecoderKind {
public:
    // Extension "wv" in any case, else the first four bytes "wvpk".
    static bool probe(const MediaLocation& location);
    static std::expected<std::unique_ptr<WavpackDecoder>, DecoderError> open(const MediaLocation& location);

    DecoderKindId id() const override { return DecoderKindId::Wavpack; }
    const TrackInfo& info() const override { return info_; }
    // Never fails: damaged data ends the track with a warning.
    BlockResult decode() override;
    SeekResult seek(std::uint64_t frame) override;

private:
    using Context = support::UniqueHandle<WavpackContext, detail::close_wavpack>;
    WavpackDecoder(TrackInfo info, std::unique_ptr<WavpackReader> reader, Context context, std::uint64_t channels,
                   std::uint32_t shift, bool is_float);
    // Where the block the library stands in ends, from the library's position and the block's
    // length; none when the library does not say.
    void find_block_end(bool after_seek);
    // Up to `frames_per_unpack` frames into `samples_`, none beyond the current block's end while
    // that is known.
    std::uint32_t unpack();

    TrackInfo info_;
    std::vector<std::int32_t> samples_;
    // The library context reads through `reader_`: declared after it, so that it is closed first.
    std::unique_ptr<WavpackReader> reader_;
    Context context_;
    std::uint64_t channels_;
    std::uint32_t shift_;
    bool float_;
    // The frame after the block the library stands in (the frame index its next block starts
    // with); none where unknown (DSD, or the library does not tell), and unpacking runs across.
    std::optional<std::int64_t> block_end_;
};

}  // namespace engine
