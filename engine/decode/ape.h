#pragma once
// Decoder kind 3: Monkey's Audio (APE), one APE frame per decode call through the APE decoder
// platform.

#include "engine/decode/decoder.h"
#include "engine/media.h"
#include "platform/ape_reader.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace engine {

// Extension "ape" in any case, else the first four bytes "MAC ".
bool is_ape_file(const MediaLocation& location);

class ApeDecoder final : public DecoderKind {
public:
    static std::expected<std::unique_ptr<ApeDecoder>, DecoderError> open(const MediaLocation& location);

    DecoderKindId id() const override { return DecoderKindId::Ape; }
    const TrackInfo& info() const override { return info_; }
    BlockResult decode() override;
    SeekResult seek(std::uint64_t frame) override;

    // Little-endian PCM of `bytes_per_sample` bytes a sample as 32-bit samples, replacing `out`;
    // a trailing part shorter than one sample is dropped.
    static void convert(std::span<const std::uint8_t> bytes, std::uint64_t bytes_per_sample, bool is_float,
                        std::vector<std::int32_t>& out);

private:
    class Source;
    ApeDecoder(platform::ape::Stream stream, std::shared_ptr<std::optional<IoError>> source_error, TrackInfo info,
               bool is_float);

    platform::ape::Stream stream_;
    std::shared_ptr<std::optional<IoError>> source_error_;  // the byte source's last own failure
    TrackInfo info_;
    std::vector<std::int32_t> samples_;
    std::uint64_t channels_;
    std::uint64_t bytes_per_sample_;
    std::uint64_t skip_ = 0;
    std::uint32_t next_frame_ = 0;
    bool float_;
};

}  // namespace engine
