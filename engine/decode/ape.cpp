/*
 * Decodes APE files to interleaved 32-bit samples through the platform's stream reader.
 * ApeDecoder::open wraps the media in a Source, which answers the platform's reads and seeks, then
 * checks the header and fills in the track info. Each decode call fetches compressed frames in
 * order and widens them with convert. A seek reads nothing: it sets next_frame_ and skip_, and the
 * following decode drops the samples ahead of the target.
 */
#include "engine/decode/ape.h"

#include "support/sample_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string_view>
#include <utility>

namespace engine {

namespace {

namespace text {
constexpr std::string_view cannot_open = "APE 파일을 열지 못했어요: {}";
constexpr std::string_view bad_header = "APE 머리말이 이상해요";
constexpr std::string_view float_note = "실수 → 정수 변환 ({}bit 실수 원본)";
constexpr std::string_view decode_failed = "APE: {}";
}  // namespace text

// Neither mask touches bit 31, so the sign survives the flip. For example, 0x03800000 becomes
// 0x3F800000, which is 1.0f.
std::int32_t float_sample(std::uint32_t word) {
    // Monkey's Audio stores floats with these bits flipped.
    word ^= (word & 0x80000000u) ? 0x43FFFFFFu : 0x3C000000u;
    return support::float_to_sample<support::FloatRounding::TowardZero>(std::bit_cast<float>(word));
}

}  // namespace

// The platform's view of our byte source. The source's own failure is kept in a slot shared with
// the decoder, since the platform only learns that a read failed.
class ApeDecoder::Source final : public platform::ape::ByteSource {
public:
    Source(std::unique_ptr<MediaSource> media, bool growing, std::shared_ptr<std::optional<IoError>> error)
        : media_(std::move(media)), growing_(growing), error_(std::move(error)) {}

    // Only a failure gives nullopt; a count of zero is passed on as a successful read.
    std::optional<std::size_t> read(std::span<std::byte> buffer) override {
        auto got = media_->read(buffer);
        if (!got) return failed(std::move(got.error()));
        return *got;
    }
    std::optional<std::uint64_t> seek(platform::ape::Whence whence, std::int64_t offset) override {
        const SeekFrom from = whence == platform::ape::Whence::Start     ? SeekFrom::Start
                              : whence == platform::ape::Whence::Current ? SeekFrom::Current
                                                                         : SeekFrom::End;
        auto pos = media_->seek(from, offset);
        if (!pos) return failed(std::move(pos.error()));
        return *pos;
    }
    std::optional<std::uint64_t> length() const override { return media_->byte_len(); }
    bool growing() const override { return growing_; }

private:
    // Returns nullopt_t so that read and seek, with their different optional types, can both
    // return it directly. A later failure replaces an earlier one.
    std::nullopt_t failed(IoError error) {
        *error_ = std::move(error);
        return std::nullopt;
    }

    std::unique_ptr<MediaSource> media_;
    bool growing_;
    std::shared_ptr<std::optional<IoError>> error_;
};

bool is_ape_file(const MediaLocation& location) { return has_extension_or_magic(location, "ape", "MAC "); }

std::expected<std::unique_ptr<ApeDecoder>, DecoderError> ApeDecoder::open(const MediaLocation& location) {
    auto media = open_media(location);
    if (!media) return std::unexpected(DecoderError::io(media.error()));
    const bool growing = is_growing(location);
    // Has to exist before the stream is opened, because a read can already fail while the platform
    // parses the header.
    auto source_error = std::make_shared<std::optional<IoError>>();
    auto stream = platform::ape::Stream::open(std::make_unique<Source>(std::move(*media), growing, source_error));
    if (!stream) {
        if (stream.error().kind == platform::ape::OpenError::Kind::Io) {
            // Prefers the source's own error, and falls back to the platform's text when the slot
            // is empty.
            return std::unexpected(DecoderError::io(
                source_error->value_or(IoError{IoErrorKind::Other, stream.error().text})));
        }
        return std::unexpected(DecoderError::unsupported(fmt::format(fmt::runtime(text::cannot_open), stream.error().text)));
    }
    const platform::ape::Header& header = stream->header();
    // convert handles widths of 1 to 4 bytes, so other headers are turned away here.
    if (header.sample_rate == 0 || header.channels == 0 || header.bytes_per_sample < 1 || header.bytes_per_sample > 4) {
        return std::unexpected(DecoderError::unsupported(std::string(text::bad_header)));
    }

    TrackInfo info;
    info.total_frames = header.total_blocks;
    info.path = location.path();
    info.container = "ape";
    info.codec = "ape";
    info.source = {header.sample_rate, header.bits_per_sample, header.channels};
    info.delivered = info.source;
    // The float flag counts only with four-byte samples; at any other width the data goes through
    // the integer conversion.
    const bool is_float = header.is_float && header.bytes_per_sample == 4;
    if (is_float) {
        info.delivered.bits = 0;
        info.note = fmt::format(fmt::runtime(text::float_note), header.bits_per_sample);
    }
    return std::unique_ptr<ApeDecoder>(new ApeDecoder(std::move(*stream), std::move(source_error), std::move(info), is_float));
}

// The header values come from stream_, as the parameter has been moved from. stream_ must
// therefore be declared ahead of channels_ and bytes_per_sample_ in the class.
ApeDecoder::ApeDecoder(platform::ape::Stream stream, std::shared_ptr<std::optional<IoError>> source_error,
                       TrackInfo info, bool is_float)
    : stream_(std::move(stream)),
      source_error_(std::move(source_error)),
      info_(std::move(info)),
      channels_(stream_.header().channels),
      bytes_per_sample_(stream_.header().bytes_per_sample),
      float_(is_float) {}

BlockResult ApeDecoder::decode() {
    const std::uint32_t frame_count = stream_.header().frame_count;
    while (next_frame_ < frame_count) {
        // Clears what an earlier call may have left, so a failure below is not reported with a
        // stale text.
        source_error_->reset();
        auto pcm = stream_.decode_frame(next_frame_);
        // Advanced before the result is checked, so a call after a failed frame goes on to the
        // next one instead of repeating it.
        ++next_frame_;
        if (!pcm) {
            // A read failure of the source (a failed download) says more than the platform's text.
            auto io = std::exchange(*source_error_, std::nullopt);
            return std::unexpected(
                DecoderError::decode(fmt::format(fmt::runtime(text::decode_failed), io ? io->text : pcm.error().text)));
        }
        convert(*pcm, bytes_per_sample_, float_, samples_);
        // skip_ counts frames and samples_ is interleaved: skipping 100 stereo frames drops 200
        // values, at most the whole buffer.
        const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_ * channels_, samples_.size()));
        skip_ = 0;
        // The block is a view into samples_, valid until the next decode or seek. A frame with
        // nothing left after the skip sends the loop on, so no empty block is returned.
        if (dropped < samples_.size()) return Block(samples_).subspan(dropped);
    }
    return std::nullopt;
}

SeekResult ApeDecoder::seek(std::uint64_t frame) {
    const platform::ape::Header& header = stream_.header();
    samples_.clear();
    if (header.frame_count == 0) {
        next_frame_ = 0;
        skip_ = 0;
        return 0;
    }
    // Targets past the end land on the last block. The zero check keeps the unsigned subtraction
    // from wrapping.
    const std::uint64_t target = header.total_blocks == 0 ? 0 : std::min(frame, header.total_blocks - 1);
    // With 73728 blocks per frame, target 200000 gives frame 2 and a skip of 52544. The cap holds
    // the index in range if the header's total exceeds its frames.
    next_frame_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(target / header.blocks_per_frame, header.frame_count - 1));
    skip_ = target - static_cast<std::uint64_t>(next_frame_) * header.blocks_per_frame;
    return target;
}

void ApeDecoder::convert(std::span<const std::uint8_t> bytes, std::uint64_t bytes_per_sample, bool is_float,
                         std::vector<std::int32_t>& out) {
    const std::size_t width = static_cast<std::size_t>(bytes_per_sample);
    // Bytes of an incomplete last sample are ignored.
    const std::size_t count = width == 0 ? 0 : bytes.size() / width;
    out.resize(count);
    const std::uint8_t* p = bytes.data();
    switch (width) {
        case 1:
            // 8-bit samples are unsigned around 128: 0 becomes -2147483648, 128 becomes 0.
            // Multiplying avoids shifting a negative value.
            for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<std::int32_t>(p[i]) - 128) * (1 << 24);
            break;
        case 2:
            for (std::size_t i = 0; i < count; ++i, p += 2) {
                // Little-endian, moved to the top of the word: bytes 34 12 (hex) give 0x12340000.
                // The last shift is unsigned, so the sign bit reaches bit 31 without signed
                // overflow.
                out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | p[1] << 8) << 16);
            }
            break;
        case 3:
            for (std::size_t i = 0; i < count; ++i, p += 3) {
                out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8);
            }
            break;
        case 4:
            for (std::size_t i = 0; i < count; ++i, p += 4) {
                // Each byte is widened to unsigned first; shifting a promoted int by 24 would
                // overflow for a top byte of 128 or more.
                const std::uint32_t word = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
                out[i] = is_float ? float_sample(word) : static_cast<std::int32_t>(word);
            }
            break;
        // Widths outside 1 to 4, zero included, produce no samples.
        default: out.clear(); break;
    }
}

}  // namespace engine
