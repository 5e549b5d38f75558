#pragma once
// The audio-session layer: render endpoints, their properties and an audio client that opens a
// stream in shared mode (through the system mixer) or exclusive mode (the device itself) and moves
// buffers to it. Its shape follows what the device output asks of the system; the output's own
// rules (device choice, try orders, notes, error texts) live above it, in engine/output/device.
//
// Failures carry a status that the output maps once into its own errors, plus the system's text.
// Objects of this layer are used by one thread at a time; different objects may live on different
// threads.

#include "platform/realtime_scope.h"
#include "support/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

enum class Fault {
    DeviceInvalidated,        // the device went away (unplugged, switched off)
    UnsupportedFormat,        // the device refuses the format
    DeviceInUse,              // another program holds the device exclusively
    ExclusiveModeNotAllowed,  // the system forbids exclusive use of the device
    BufferSizeNotAligned,     // the requested period does not fit the device's alignment
    NotFound,                 // no such endpoint
    Failed,                   // anything else; the text says what
};

std::string_view fault_name(Fault fault);

struct Failure {
    Fault fault = Fault::Failed;
    std::string text;  // the system's own message
    int code = 0;      // the system's error number where it gave one (for the log), else 0

    bool operator==(const Failure&) const = default;
};

template <typename T>
using Result = std::expected<T, Failure>;
using Status = Result<void>;

inline std::unexpected<Failure> failure(Fault fault, std::string text, int code = 0) {
    return std::unexpected<Failure>(Failure{fault, std::move(text), code});
}

enum class SubFormat : std::uint8_t { Pcm, IeeeFloat, Other };

// A stream format in the extensible wave-format shape: either the extensible form (tag 0xFFFE,
// with valid bits, channel mask and sub-format) or the plain form (tag 1 PCM or 3 float, whose
// valid bits equal the container bits).
struct WaveFormat {
    static constexpr std::uint16_t kTagPcm = 1;
    static constexpr std::uint16_t kTagIeeeFloat = 3;
    static constexpr std::uint16_t kTagExtensible = 0xFFFE;

    std::uint16_t format_tag = kTagExtensible;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;  // container bits
    std::uint16_t cb_size = 0;
    std::uint16_t valid_bits_per_sample = 0;  // extensible form only
    std::uint32_t channel_mask = 0;           // extensible form only
    SubFormat sub_format = SubFormat::Pcm;    // extensible form only

    // The extensible form: block align and byte rate from the container bits, the channel mask
    // of the first `channels` speaker positions (none from 19 channels on).
    static WaveFormat extensible_form(std::uint32_t rate, std::uint16_t channels, std::uint16_t container_bits,
                                      std::uint16_t valid_bits, SubFormat kind);

    bool extensible() const { return format_tag == kTagExtensible; }
    // The sample kind and valid bits whichever form the format is in.
    SubFormat sample_kind() const;
    std::uint16_t valid_bits() const;

    bool operator==(const WaveFormat&) const = default;
};

enum class ShareMode : std::uint8_t { Shared, Exclusive };

enum class DeviceState : std::uint8_t { Active, Disabled, NotPresent, Unplugged };
std::string_view state_name(DeviceState state);

// Periods in 100-nanosecond units.
struct DevicePeriod {
    std::int64_t default_period = 0;
    std::int64_t minimum_period = 0;
};

enum class WaitResult { Signalled, TimedOut };

// Where the output's render thread takes its time from; tests give a virtual clock.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class AudioClient {
public:
    virtual ~AudioClient() = default;

    virtual Result<DevicePeriod> device_period() = 0;
    // The format the shared-mode path hands the device; once a shared stream is initialised, the
    // format that stream reaches the device in. A rate or channel count of 0: the path takes the
    // stream's own, whatever it is.
    virtual Result<WaveFormat> mix_format() = 0;
    // The speaker layouts the device offers, each as the short names of its positions in channel
    // order ("FL FR RL RR FC LFE"); empty when it reports none.
    virtual Result<std::vector<std::string>> channel_maps() { return std::vector<std::string>{}; }
    // Whether the device takes `format` in exclusive mode exactly as given (false: refused).
    virtual Result<bool> supports_exclusive(const WaveFormat& format) = 0;
    // Opens the stream. Shared mode converts from `format` to the mixer; exclusive mode hands it
    // to the device unchanged. With `event_callback` the stream is woken through `wait`.
    // Durations in 100-ns units; a periodicity of 0 lets the device choose.
    virtual Status initialize(ShareMode share, bool event_callback, std::int64_t buffer_duration,
                              std::int64_t periodicity, const WaveFormat& format) = 0;
    // The buffer the caller may fill, in frames.
    virtual Result<std::uint32_t> buffer_size() = 0;
    // Frames queued and not yet played.
    virtual Result<std::uint32_t> current_padding() = 0;
    // Event-driven streams: waits until the device wants the next buffer, at most `limit`. A
    // device that went away wakes the wait; the next buffer call reports it.
    virtual Result<WaitResult> wait(std::chrono::milliseconds limit) = 0;
    // Queues `frames` frames; `bytes` holds exactly frames × block_align bytes.
    virtual Status write(std::span<const std::byte> bytes, std::uint32_t frames) = 0;
    virtual Status start() = 0;
    // Halts playback, keeping what is queued for the next start.
    virtual Status stop() = 0;
    // Drops what is queued; only while stopped.
    virtual Status reset() = 0;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual Result<std::string> id() = 0;
    virtual Result<DeviceState> state() = 0;
    virtual Result<std::string> friendly_name() = 0;
    // The name of the bus or driver the device hangs on.
    virtual Result<std::string> enumerator_name() = 0;
    virtual Result<std::unique_ptr<AudioClient>> activate() = 0;
    // Whether exclusive mode reaches the device itself. False for a default endpoint that is a
    // chain of plugins or a sound server: that converts whatever mode opened it.
    virtual bool exclusive_reaches_device() { return true; }
};

class EndpointCollection {
public:
    virtual ~EndpointCollection() = default;
    virtual Result<std::uint32_t> count() = 0;
    virtual Result<std::unique_ptr<Endpoint>> item(std::uint32_t index) = 0;
};

class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual Result<std::unique_ptr<Endpoint>> default_endpoint() = 0;
    // An endpoint by identifier, also one that is not active now; NotFound when unknown.
    virtual Result<std::unique_ptr<Endpoint>> endpoint(std::string_view id) = 0;
    virtual Result<std::unique_ptr<EndpointCollection>> active_endpoints() = 0;
};

// One audio system: its endpoints, the clock its streams run by and the real-time scheduling of
// render threads.
class Host {
public:
    virtual ~Host() = default;
    virtual Result<std::unique_ptr<Enumerator>> create_enumerator() = 0;
    virtual Clock& clock() = 0;
    virtual support::Result<RealtimeScope> enter_realtime(std::string_view task) = 0;
};

// The machine's own audio system (ALSA), shared by everyone in the process.
std::shared_ptr<Host> system_host();

}  // namespace platform::audio
