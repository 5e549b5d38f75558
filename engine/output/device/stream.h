#pragma once
// Device selection and stream opening for the device output: the render endpoint chosen by its
// identifier (or the system default, with a note when the chosen one gave way), a stream in shared
// mode through the system mixer or in exclusive mode in the first format of a try order that the
// device accepts, the period aligned for the device, and the failure mapping.
//
// Everything here runs on the calling thread (the output's render thread or a listing thread);
// every call makes its own enumerator and client.

#include "engine/output/output.h"
#include "platform/audio/audio.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace engine::output::device {

namespace audio = platform::audio;

// An open stream, handed to the render loop.
struct DeviceStream {
    std::unique_ptr<audio::AudioClient> client;
    audio::WaveFormat wave;  // the format the stream was initialised with
    OutputFormat format;
    std::optional<std::string> device_note;
    std::chrono::nanoseconds polling_interval{0};
};

struct SelectedDevice {
    std::unique_ptr<audio::Endpoint> device;
    std::optional<std::string> note;  // set when the chosen endpoint gave way to the default
};

// `log_fallback` false: a question asked beside the opening, which logs the fall-back itself.
OutputResult<SelectedDevice> select_device(audio::Host& host, const std::optional<std::string>& endpoint_id,
                                           bool log_fallback = true);

// The friendly name, "?" when it cannot be read.
std::string endpoint_name(audio::Endpoint& device);
bool is_bluetooth(audio::Endpoint& device);

OutputError map_device_error(const audio::Failure& failure);
OutputError with_device_context(OutputError error, std::string_view device);

// The stream format for a sample format (extensible form).
audio::WaveFormat wave_format_for(SampleFormat format, std::uint32_t rate, std::uint16_t channels);

// The exclusive-mode formats tried for a requested bit depth, in order.
std::span<const SampleFormat> exclusive_try_order(std::uint16_t bits);

// Asks whether the device takes `wanted` in exclusive mode, in the extensible form and then in
// the other forms of the same format; the form it took, none when it refused them all.
audio::Result<std::optional<audio::WaveFormat>> query_exclusive_format(audio::AudioClient& client,
                                                                      const audio::WaveFormat& wanted);

OutputResult<DeviceStream> open_device_stream(audio::Host& host, const std::optional<std::string>& endpoint_id,
                                              const FormatRequest& request, bool exclusive, OutputMode mode);

}  // namespace engine::output::device
