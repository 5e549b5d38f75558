/*
 * Opens the right decoder for a media location and cuts the audio it delivers to a segment's
 * bounds. open_decoder tests the location in a fixed order and is entered again in two cases: a
 * segment opens its inner location, and a PCM-to-DSD request opens the same location without the
 * target before a modulator goes on top. The segment bounds set at opening are what next_block
 * later trims by, so position and limits must stay in the same frame count. Failures travel as
 * DecoderError values and become user-facing wording in display.
 */
#include "engine/decode/decoder.h"

#include "engine/decode/ape.h"
#include "engine/decode/dsd.h"
#include "engine/frame_math.h"
#include "engine/decode/framework.h"
#include "engine/decode/mf.h"
#include "engine/decode/sdm.h"
#include "engine/decode/wavpack.h"
#include "support/log.h"
#include "support/numeric.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace engine {

namespace {

constexpr std::string_view log_target = "engine::decoder";

namespace text {
constexpr std::string_view io = "파일을 열 수 없어요: {}";
constexpr std::string_view unsupported = "지원하지 않는 형식이에요: {}";
constexpr std::string_view decode = "디코딩 오류: {}";
constexpr std::string_view seek = "탐색 실패: {}";
constexpr std::string_view empty_segment = "구간이 비어 있어요";
constexpr std::string_view segment_landed = "구간 시작 {} 대신 {}에서 열림";
constexpr std::string_view fallback_failed = "FFmpeg 디코더로도 열지 못함: {}";
constexpr std::string_view skipped_damaged = "손상된 패킷을 건너뜀: {}";
}  // namespace text

std::string extension_of(const MediaLocation& location) {
    // The extension comes with its dot, so "Track.DSF" ends as "dsf"; a path without one gives an
    // empty string, on which the erase must not run.
    std::string ext = location.path().extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return support::ascii_lower(ext);
}

bool is_dsd_extension(std::string_view ext) { return ext == "dsf" || ext == "dff"; }

using Opened = std::expected<Decoder, DecoderError>;

Decoder wrap(std::unique_ptr<DecoderKind> kind) {
    // Copied while the pointer is still held, since the call below moves it away. The Decoder's
    // copy can then be changed, as open_segment does, without altering the kind's own info.
    TrackInfo info = kind->info();
    return Decoder(std::move(info), std::nullopt, std::move(kind));
}

template <typename Kind>
Opened wrap(std::expected<std::unique_ptr<Kind>, DecoderError> opened) {
    if (!opened) return std::unexpected(std::move(opened.error()));
    return wrap(std::move(*opened));
}

Opened open_segment(const MediaLocation::Segment& segment, const DecodeOptions& options) {
    auto inner = open_decoder(*segment.inner, options);
    if (!inner) return inner;
    const std::uint64_t rate = inner->info.delivered.rate;
    // Segment bounds count 75ths of a second: at 44100 Hz a start of 150 becomes frame 88200. The
    // delivered rate is used because seeking and trimming count delivered frames.
    const std::uint64_t start = frame_math::scale(segment.start, rate, 75);
    std::optional<std::uint64_t> end = inner->info.total_frames;
    if (segment.end) {
        const std::uint64_t wanted = frame_math::scale(*segment.end, rate, 75);
        // The earlier of the track's end and the segment's end wins; with neither known, the end
        // stays open.
        end = end ? std::min(*end, wanted) : wanted;
    }
    if (end && *end <= start) return std::unexpected(DecoderError::unsupported(std::string(text::empty_segment)));
    std::uint64_t landing = 0;
    if (start > 0) {
        auto reached = inner->seek(start);
        if (!reached) return std::unexpected(reached.error());
        landing = *reached;
        if (landing != start) support::log_debug(log_target, fmt::runtime(text::segment_landed), start, landing);
    }
    // The length runs from the wanted start, even where the seek landed elsewhere, while the
    // bounds below stay in frames of the whole track. Frames between the landing and skip_until
    // are dropped by next_block.
    inner->info.total_frames = end ? std::optional(*end - start) : std::nullopt;
    inner->segment = SegmentBounds{.end = end, .start = start, .pos = landing, .skip_until = start};
    return inner;
}

Opened open_framework_or_fallback(const MediaLocation& location) {
    auto framework = FrameworkDecoder::open(location);
    if (framework) return wrap(std::move(*framework));
    // The fall-back reads only complete plain files, and only formats the framework refuses.
    const auto* file = std::get_if<MediaLocation::File>(&location.form);
    if (!file || framework.error().kind() != DecoderError::Kind::Unsupported) return std::unexpected(framework.error());
    auto fallback = MfDecoder::open(file->path);
    if (fallback) return wrap(std::move(*fallback));
    support::log_debug(log_target, fmt::runtime(text::fallback_failed), fallback.error().display());
    // The framework's refusal is what the caller gets; the fall-back's own error reaches only the
    // debug log.
    return std::unexpected(framework.error());
}

Opened open_pcm_to_dsd(const MediaLocation& location, DecodeOptions options) {
    const std::uint32_t dsd_rate = *options.dsd_target;
    // Without this reset the nested open_decoder call would come straight back here and never end.
    options.dsd_target.reset();
    auto inner = open_decoder(location, options);
    // A source already delivered as DoP needs no modulator and is returned as it is, like a failed
    // open.
    if (!inner || inner->info.delivered_is_dop) return inner;
    auto modulator = SigmaDeltaModulator::create(std::move(*inner), dsd_rate);
    if (!modulator) return std::unexpected(modulator.error());
    return wrap(std::move(*modulator));
}

}  // namespace

std::string SourceFormat::display() const {
    const double khz = static_cast<double>(rate) / 1000.0;
    // A depth of 0 selects the lossy wording. 44100 Hz, 16 bits and 2 channels read "44.1 kHz / 16
    // bit / 2 ch".
    if (bits != 0) return fmt::format("{} kHz / {} bit / {} ch", khz, bits, channels);
    return fmt::format("{} kHz / 손실 압축 / {} ch", khz, channels);
}

std::optional<std::chrono::nanoseconds> TrackInfo::duration() const {
    if (!total_frames || delivered.rate == 0) return std::nullopt;
    const double seconds = static_cast<double>(*total_frames) / static_cast<double>(delivered.rate);
    // A length the header allows can pass 292 years of nanoseconds: held at the longest.
    return std::chrono::nanoseconds(support::saturating_cast<std::int64_t>(std::round(seconds * 1e9)));
}

DecoderError DecoderError::io(IoError error) {
    // Copied first, because the error is moved in the same call that takes the detail.
    std::string detail = error.text;
    return DecoderError(Kind::Io, std::move(detail), std::move(error));
}
DecoderError DecoderError::unsupported(std::string text) { return DecoderError(Kind::Unsupported, std::move(text), std::nullopt); }
DecoderError DecoderError::decode(std::string text) { return DecoderError(Kind::Decode, std::move(text), std::nullopt); }
DecoderError DecoderError::seek(std::string text) { return DecoderError(Kind::Seek, std::move(text), std::nullopt); }

std::string DecoderError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format(fmt::runtime(text::io), detail_);
        case Kind::Unsupported: return fmt::format(fmt::runtime(text::unsupported), detail_);
        case Kind::Decode: return fmt::format(fmt::runtime(text::decode), detail_);
        case Kind::Seek: return fmt::format(fmt::runtime(text::seek), detail_);
    }
    return detail_;
}

// Without a segment, blocks pass through untouched. With one, a null result means the end, while
// an empty block means that all its frames fell outside the bounds and the caller should go on
// asking.
BlockResult Decoder::next_block() {
    if (!segment) return kind_->decode();
    SegmentBounds& bounds = *segment;
    if (bounds.end && bounds.pos >= *bounds.end) return std::nullopt;
    auto block = kind_->decode();
    if (!block || !*block) return block;
    const std::uint64_t channels = std::max<std::uint16_t>(info.delivered.channels, 1);
    const std::uint64_t frames = (*block)->size() / channels;
    const std::uint64_t began = bounds.pos;
    // Advances by the whole decoded block, not the part kept, so that pos follows the kind's own
    // position.
    bounds.pos += frames;
    // Comparing before subtracting keeps the unsigned difference from wrapping. With pos 600,
    // skip_until 1000, end 1500 and a block of 1024 frames, first is 400 and last 900: frames 1000
    // to 1499 are delivered.
    const std::uint64_t first = std::min(bounds.skip_until > began ? bounds.skip_until - began : 0, frames);
    const std::uint64_t last = bounds.end ? std::min(*bounds.end > began ? *bounds.end - began : 0, frames) : frames;
    if (last <= first) return Block();
    return (*block)->subspan(first * channels, (last - first) * channels);
}

Opened open_decoder(const MediaLocation& location, const DecodeOptions& options) {
    if (auto* segment = std::get_if<MediaLocation::Segment>(&location.form)) return open_segment(*segment, options);
    const std::string ext = extension_of(location);
    // Files with a DSD extension skip this branch and reach open_dsd_decoder with the target still
    // set in the options.
    if (options.dsd_target && !is_dsd_extension(ext)) return open_pcm_to_dsd(location, options);
    // The WavPack and APE checks come before the DSD extension test, so a file they claim goes to
    // them whatever its name; the framework takes the rest.
    if (WavpackDecoder::probe(location)) return wrap(WavpackDecoder::open(location));
    if (is_ape_file(location)) return wrap(ApeDecoder::open(location));
    if (is_dsd_extension(ext)) return open_dsd_decoder(location, options);
    return open_framework_or_fallback(location);
}

BitDepth source_bit_depth(std::string_view codec, std::uint32_t bits_per_sample, std::span<const std::uint8_t> extra) {
    const auto bits = static_cast<std::uint16_t>(std::min<std::uint32_t>(bits_per_sample, 0xFFFF));
    if (codec == "flac") return {bits, false};
    if (codec == "alac") {
        if (bits != 0) return {bits, false};
        // The bit depth byte of the ALAC configuration, behind an atom header when there is one.
        size_t at = 5;
        // A bare configuration has the depth at byte 5. An "alac" atom header puts 12 bytes ahead
        // of it, giving 17; a 12-byte "frma" atom before that gives 29.
        if (extra.size() >= 8 && std::memcmp(extra.data() + 4, "alac", 4) == 0) at = 17;
        else if (extra.size() >= 8 && std::memcmp(extra.data() + 4, "frma", 4) == 0) at = 29;
        if (at < extra.size()) {
            const std::uint8_t depth = extra[at];
            // Any other value is not taken as a depth and falls through to 0.
            if (depth == 16 || depth == 20 || depth == 24 || depth == 32) return {depth, false};
        }
        return {0, false};
    }
    if (codec.starts_with("pcm_f")) {
        if (bits != 0) return {bits, true};
        return {static_cast<std::uint16_t>(codec.find("64") != std::string_view::npos ? 64 : 32), true};
    }
    // Must precede the general "pcm_" test, which would otherwise report the stated bits as a
    // linear depth.
    if (codec == "pcm_alaw" || codec == "pcm_mulaw") return {0, false};
    if (codec.starts_with("pcm_")) return {bits, false};
    return {0, false};
}

bool is_growing(const MediaLocation& location) {
    // Follows nested segments down to the innermost location, since only that one tells whether
    // the data is a stream.
    const MediaLocation* at = &location;
    while (auto* segment = std::get_if<MediaLocation::Segment>(&at->form)) at = segment->inner.get();
    return std::holds_alternative<MediaLocation::Stream>(at->form);
}

bool has_extension_or_magic(const MediaLocation& location, std::string_view ext, std::string_view magic) {
    // A matching extension settles it without opening the media. Otherwise a source that cannot be
    // opened, or is shorter than the magic, counts as no match.
    if (extension_of(location) == ext) return true;
    auto source = open_media(location);
    if (!source) return false;
    std::vector<std::byte> first(magic.size());
    return (*source)->read_exact(first) && std::memcmp(first.data(), magic.data(), magic.size()) == 0;
}

void log_skipped_damaged(std::string_view detail) {
    support::log_warn(log_target, fmt::runtime(text::skipped_damaged), detail);
}

}  // namespace engine
