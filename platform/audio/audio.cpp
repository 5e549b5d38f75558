/*
 * Gives the fixed texts for faults and device states, and builds and reads wave formats. The
 * builder fills in the extensible form, while the two readers accept either form, so callers need
 * not look at the tag themselves.
 */
#include "platform/audio/audio.h"

namespace platform::audio {

std::string_view fault_name(Fault fault) {
    switch (fault) {
        case Fault::DeviceInvalidated: return "device invalidated";
        case Fault::UnsupportedFormat: return "unsupported format";
        case Fault::DeviceInUse: return "device in use";
        case Fault::ExclusiveModeNotAllowed: return "exclusive mode not allowed";
        case Fault::BufferSizeNotAligned: return "buffer size not aligned";
        case Fault::NotFound: return "not found";
        case Fault::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators; without a default case the compiler can
    // warn when a new fault has no text.
    return "failed";
}

std::string_view state_name(DeviceState state) {
    switch (state) {
        case DeviceState::Active: return "Active";
        case DeviceState::Disabled: return "Disabled";
        case DeviceState::NotPresent: return "NotPresent";
        case DeviceState::Unplugged: return "Unplugged";
    }
    return "Unknown";
}

// Derives the dependent sizes from the container bits, not the valid bits: 48000 Hz, 2 channels,
// 24 valid bits in 32 give a block align of 8 bytes and 384000 bytes per second.
WaveFormat WaveFormat::extensible_form(std::uint32_t rate, std::uint16_t channels, std::uint16_t container_bits,
                                       std::uint16_t valid_bits, SubFormat kind) {
    WaveFormat wave;
    wave.format_tag = kTagExtensible;
    wave.channels = channels;
    wave.samples_per_sec = rate;
    wave.bits_per_sample = container_bits;
    wave.block_align = static_cast<std::uint16_t>(container_bits * channels / 8);
    wave.avg_bytes_per_sec = wave.block_align * rate;
    wave.cb_size = 22;
    wave.valid_bits_per_sample = valid_bits;
    // Sets one bit per channel from the lowest up, so 2 channels give 0x3 and 6 give 0x3F.
    wave.channel_mask = channels < 19 ? static_cast<std::uint32_t>((1u << channels) - 1) : 0u;
    wave.sub_format = kind;
    return wave;
}

SubFormat WaveFormat::sample_kind() const {
    switch (format_tag) {
        case kTagExtensible: return sub_format;
        case kTagPcm: return SubFormat::Pcm;
        case kTagIeeeFloat: return SubFormat::IeeeFloat;
        default: return SubFormat::Other;
    }
}

std::uint16_t WaveFormat::valid_bits() const {
    return extensible() ? valid_bits_per_sample : bits_per_sample;
}

}  // namespace platform::audio
