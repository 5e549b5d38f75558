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
