#pragma once
// The fall-back decoder (kind 4): what the system's own media decoders play in a completely
// downloaded plain file that the framework refuses (AAC, WMA, ...).

#include "engine/decode/decoder.h"
#include "engine/decode/format_conform.h"
#include "platform/media_reader.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace engine {

class MfDecoder final : public DecoderKind {
public:
    static std::expected<std::unique_ptr<DecoderKind>, DecoderError> open(const std::filesystem::path& path);

    MfDecoder(TrackInfo info, platform::media_reader::SourceReader reader, std::uint64_t channels, bool is_float);

    DecoderKindId id() const override { return DecoderKindId::MediaFoundation; }
    const TrackInfo& info() const override { return info_; }
    BlockResult decode() override;
    SeekResult seek(std::uint64_t frame) override;

    // 16-bit PCM in our format: × 2^16.
    static std::int32_t pcm16_to_sample(std::int16_t value);

private:
    // Appends the whole frames of `bytes` (the reader's output type, `channels` a frame) to `out`.
    void append(std::span<const std::uint8_t> bytes, std::uint16_t channels, support::SampleBuffer& out) const;

    TrackInfo info_;
    bool seek_pending_ = false;     // a seek was made and the next sample's time is not yet known
    std::uint64_t seek_target_ = 0;
    support::SampleBuffer samples_;
    support::SampleBuffer other_;  // a sample of another format, before it is conformed
    platform::media_reader::SourceReader reader_;
    std::uint64_t channels_;
    std::uint64_t skip_ = 0;
    std::int64_t position_ = 0;  // the frame of the stream the next decoded frame is
    bool float_;
    // Samples of another format than the track's play converted to it; a format with no
    // conversion ends the track, after what came before it.
    FormatConform conform_;
    std::optional<DecoderError> failure_;
    bool ended_ = false;
};

}  // namespace engine
