#pragma once
// Opening an output for a track: the best rate and bit depth the device takes, and whether the
// decoder thread must resample to get there.

#include "engine/output/output.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace engine::output {

inline constexpr std::array<std::uint32_t, 10> standard_rates{44100,  48000,  88200,  96000,  176400,
                                                              192000, 352800, 384000, 705600, 768000};

struct NegotiatedOutput {
    OutputFormat format;
    std::optional<std::uint32_t> resample_rate;  // absent when the output runs at the source rate
};

// In exclusive mode with an upsampling limit, where exclusive mode reaches the device, the highest
// power-of-two multiple of the source rate that the device takes first; else the source format; on a refusal, lower depths at the
// same rate or the device's other rates. Only `UnsupportedFormat` tries further; the error
// returned after every fall-back fails is the refusal of the plain opening.
OutputResult<NegotiatedOutput> negotiate_output(AudioOutput& output, const FormatRequest& request, bool exclusive,
                                                std::optional<std::uint32_t> upsample);

// Power-of-two multiples of the source rate up to the limit (brought into the source's rate
// family), that are standard rates the device lists (any, when it lists none); highest first.
std::vector<std::uint32_t> upsample_candidates(std::uint32_t source_rate, std::uint32_t limit,
                                               std::span<const std::uint32_t> device_rates);

// The bit depths to try, in order: [0] for a lossy source, else max(b, 24), b, 24, 16.
std::vector<std::uint16_t> bit_depth_candidates(std::uint16_t bits);

// The rates the device lists for a channel count, ascending, without repeats; a failed probe
// lists nothing.
std::vector<std::uint32_t> device_rates(AudioOutput& output, std::uint16_t channels);

}  // namespace engine::output
