#include "engine/decode/wavpack.h"

#include "support/log.h"
#include "support/numeric.h"
#include "support/sample_conversion.h"
#include "support/text.h"

#include <wavpack/wavpack.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace engine {

namespace {

constexpr std::string_view log_target = "engine::wavpack";

namespace text {
constexpr std::string_view cannot_open = "WavPack 파일을 열지 못했어요 ({})";
constexpr std::string_view unknown_format = "WavPack 파일의 형식을 알 수 없어요";
constexpr std::string_view float_note = "실수 → 정수 변환 ({}bit 실수 원본)";
constexpr std::string_view dsd_note = "DSD → PCM 변환 ({} kHz, WavPack 안의 DSD)";
constexpr std::string_view unpack_stopped = "WavPack 풀기 멈춤: {}";
constexpr std::string_view seek_failed = "WavPack 탐색 실패";
}  // namespace text

// Normalised floats, and DSD as PCM decimated by the library.
constexpr int open_flags = OPEN_NORMALIZE | OPEN_DSD_AS_PCM;
constexpr std::size_t error_buffer_size = 96;
constexpr std::uint32_t frames_per_unpack = 4096;

WavpackReader& reader_of(void* id) { return *static_cast<WavpackReader*>(id); }

// The callbacks never throw into the library: a failure is an answer in its own conventions.
template <typename Call>
auto guarded(Call call, decltype(call()) on_failure) noexcept {
    try {
        return call();
    } catch (...) {
        return on_failure;
    }
}

WavpackStreamReader64 reader_table = {
    .read_bytes = [](void* id, void* data, int32_t count) -> int32_t {
        return guarded([&] { return reader_of(id).read_bytes(data, count); }, 0);
    },
    .write_bytes = nullptr,
    .get_pos = [](void* id) -> int64_t { return guarded([&] { return reader_of(id).get_pos(); }, -1); },
    .set_pos_abs = [](void* id, int64_t pos) -> int {
        return guarded([&] { return reader_of(id).set_pos_abs(pos); }, -1);
    },
    .set_pos_rel = [](void* id, int64_t delta, int mode) -> int {
        return guarded([&] { return reader_of(id).set_pos_rel(delta, mode); }, -1);
    },
    .push_back_byte = [](void* id, int value) -> int { return reader_of(id).push_back_byte(value); },
    .get_length = [](void* id) -> int64_t { return guarded([&] { return reader_of(id).get_length(); }, 0); },
    .can_seek = [](void* id) -> int { return reader_of(id).can_seek() ? 1 : 0; },
    .truncate_here = nullptr,
    .close = nullptr,
};

std::string library_error(const char* message) { return message ? std::string(message) : std::string(); }

}  // namespace

void detail::close_wavpack(WavpackContext* context) noexcept { WavpackCloseFile(context); }

// ---- reader callbacks -----------------------------------------------------------------------

std::int32_t WavpackReader::read_bytes(void* data, std::int32_t count) {
    if (count <= 0) return 0;
    auto* out = static_cast<std::byte*>(data);
    std::int32_t delivered = 0;
    if (pushed_back_) {
        out[delivered++] = static_cast<std::byte>(pushed_byte_);
        pushed_back_ = false;
    }
    while (delivered < count) {
        auto got = source_->read(std::span(out + delivered, static_cast<std::size_t>(count - delivered)));
        // A failure simply ends the read: the library reports the short read in its own words.
        if (!got || *got == 0) break;
        delivered += static_cast<std::int32_t>(*got);
    }
    return delivered;
}

std::int64_t WavpackReader::get_pos() const {
    const auto pos = static_cast<std::int64_t>(source_->stream_position());
    return pushed_back_ ? pos - 1 : pos;
}

int WavpackReader::set_pos_abs(std::int64_t pos) {
    pushed_back_ = false;
    if (pos < 0) return -1;
    return source_->seek(SeekFrom::Start, pos) ? 0 : -1;
}

int WavpackReader::set_pos_rel(std::int64_t delta, int mode) {
    SeekFrom from = SeekFrom::Start;
    switch (mode) {
        case SEEK_SET:
            if (delta < 0) return -1;
            break;
        case SEEK_CUR:
            from = SeekFrom::Current;
            // The library counts the pushed-back byte as not yet read.
            if (pushed_back_) delta -= 1;
            break;
        case SEEK_END:
            // Without a known length the end lies with a download still running.
            if (!source_->byte_len()) return -1;
            from = SeekFrom::End;
            break;
        default: return -1;
    }
    pushed_back_ = false;
    return source_->seek(from, delta) ? 0 : -1;
}

int WavpackReader::push_back_byte(int value) {
    pushed_back_ = true;
    pushed_byte_ = static_cast<std::uint8_t>(value);
    return value;
}

std::int64_t WavpackReader::get_length() const {
    return support::clamp_cast<std::int64_t>(source_->byte_len().value_or(0));
}

// ---- decoder --------------------------------------------------------------------------------

bool WavpackDecoder::probe(const MediaLocation& location) { return has_extension_or_magic(location, "wv", "wvpk"); }

std::expected<std::unique_ptr<WavpackDecoder>, DecoderError> WavpackDecoder::open(const MediaLocation& location) {
    auto media = open_media(location);
    if (!media) return std::unexpected(DecoderError::io(media.error()));
    auto reader = std::make_unique<WavpackReader>(std::move(*media), is_growing(location));

    std::array<char, error_buffer_size> error{};
    Context context(WavpackOpenFileInputEx64(&reader_table, reader.get(), nullptr, error.data(), open_flags, 0));
    if (!context) {
        const std::string_view message(error.data(), strnlen(error.data(), error.size()));
        return std::unexpected(
            DecoderError::unsupported(fmt::format(fmt::runtime(text::cannot_open), support::utf8_lossy(message))));
    }
    reader->opened();

    WavpackContext* wpc = context.get();
    const int mode = WavpackGetMode(wpc);
    const int qualify_mode = WavpackGetQualifyMode(wpc);
    const int channels = WavpackGetNumChannels(wpc);
    const std::uint32_t rate = WavpackGetSampleRate(wpc);
    const int bits = WavpackGetBitsPerSample(wpc);
    const int bytes = WavpackGetBytesPerSample(wpc);
    const std::int64_t samples = WavpackGetNumSamples64(wpc);
    if (rate == 0 || channels <= 0 || bytes < 1 || bytes > 4) {
        return std::unexpected(DecoderError::unsupported(std::string(text::unknown_format)));
    }

    const bool lossless = (mode & MODE_LOSSLESS) != 0;
    const bool is_float = (mode & MODE_FLOAT) != 0;
    TrackInfo info;
    // The library gives -1 for an unknown length; 0 stays a known length of 0.
    if (samples >= 0) info.total_frames = static_cast<std::uint64_t>(samples);
    info.path = location.path();
    info.container = "wavpack";
    info.codec = "wavpack";
    info.source = {rate, support::clamp_cast<std::uint16_t>(std::max(bits, 0)), support::clamp_cast<std::uint16_t>(channels)};
    info.delivered = info.source;
    if (is_float && lossless) {
        info.delivered.bits = 0;
        info.note = fmt::format(fmt::runtime(text::float_note), bits);
    }
    if (!lossless) {
        // A hybrid file without its correction file.
        info.source.bits = 0;
        info.delivered.bits = 0;
    }
    if ((qualify_mode & QMODE_DSD_AUDIO) != 0) {
        info.note = fmt::format(fmt::runtime(text::dsd_note), static_cast<float>(rate) / 1000.0f);
    }

    const auto shift = static_cast<std::uint32_t>(32 - 8 * bytes);
    const bool dsd = (qualify_mode & QMODE_DSD_AUDIO) != 0;
    auto decoder = std::unique_ptr<WavpackDecoder>(new WavpackDecoder(
        std::move(info), std::move(reader), std::move(context), static_cast<std::uint64_t>(channels), shift, is_float));
    // The library counts DSD blocks in DSD bytes, not in the frames it hands out.
    if (!dsd) decoder->find_block_end(false);
    return decoder;
}

WavpackDecoder::WavpackDecoder(TrackInfo info, std::unique_ptr<WavpackReader> reader, Context context,
                               std::uint64_t channels, std::uint32_t shift, bool is_float)
    : info_(std::move(info)),
      samples_(frames_per_unpack * channels, 0),
      reader_(std::move(reader)),
      context_(std::move(context)),
      channels_(channels),
      shift_(shift),
      float_(is_float) {}

void WavpackDecoder::find_block_end(bool after_seek) {
    WavpackContext* wpc = context_.get();
    const std::uint32_t length = WavpackGetNumSamplesInFrame(wpc);
    const std::int64_t at = WavpackGetSampleIndex64(wpc);
    if (length == std::numeric_limits<std::uint32_t>::max() || at < 0) {
        block_end_.reset();
        return;
    }
    if (!after_seek || length == 0) {
        block_end_ = at + length;
        return;
    }
    // A seek lands inside a block, whose start the library does not tell: blocks of one length
    // from frame 0 put its end here. A wrong guess costs one wait for a block, never a sample.
    block_end_ = (at / length + 1) * static_cast<std::int64_t>(length);
}

std::uint32_t WavpackDecoder::unpack() {
    WavpackContext* wpc = context_.get();
    if (!block_end_) return WavpackUnpackSamples(wpc, samples_.data(), frames_per_unpack);
    // A call that runs past a block's end has the library read the whole next block before it
    // returns: while the file downloads, the frames already there would wait for it.
    std::uint32_t got = 0;
    if (WavpackGetSampleIndex64(wpc) >= *block_end_) {
        // The next block's first frame: the library then knows the block's length.
        got = WavpackUnpackSamples(wpc, samples_.data(), 1);
        if (got == 0) return 0;
        find_block_end(false);
        if (!block_end_) return got;
        // The block began one frame ago.
        *block_end_ -= got;
    }
    const std::int64_t left = *block_end_ - WavpackGetSampleIndex64(wpc);
    const auto more = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, frames_per_unpack - got));
    if (more != 0) got += WavpackUnpackSamples(wpc, samples_.data() + got * channels_, more);
    return got;
}

BlockResult WavpackDecoder::decode() {
    const std::uint32_t frames = unpack();
    if (frames == 0) {
        const std::string why = library_error(WavpackGetErrorMessage(context_.get()));
        if (!why.empty()) support::log_warn(log_target, fmt::runtime(text::unpack_stopped), why);
        return std::nullopt;
    }
    const std::size_t count = static_cast<std::size_t>(frames) * channels_;
    if (float_) {
        // The library hands out the floats' bits in its integer words: converted in place.
        support::floats_to_samples<support::FloatRounding::TowardZero>(samples_.data(), count, samples_.data());
    } else if (shift_ != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            samples_[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(samples_[i]) << shift_);
        }
    }
    return Block(samples_.data(), count);
}

SeekResult WavpackDecoder::seek(std::uint64_t frame) {
    if (WavpackSeekSample64(context_.get(), support::clamp_cast<std::int64_t>(frame))) {
        if (block_end_) find_block_end(true);
        return frame;
    }
    std::string why = library_error(WavpackGetErrorMessage(context_.get()));
    if (why.empty()) why = text::seek_failed;
    return std::unexpected(DecoderError::seek(std::move(why)));
}

}  // namespace engine
