#pragma once
// The interface every output backend sits behind, and the values that travel through it. The
// player asks an output which formats its device takes, opens it for one, hands it the track's
// `SampleSource`, pauses, resumes and stops it, and reads back the format it opened.

#include "engine/source.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::output {

enum class SampleFormat : std::uint8_t {
    Int16 = 0,
    Int24Packed = 1,  // 3 bytes
    Int24In32 = 2,    // a 4-byte container
    Int32 = 3,
    Float32 = 4,
    NativeDsd = 5,
};

enum class ShareMode : std::uint8_t { Shared = 0, Exclusive = 1 };

// How the render thread is driven: woken by the device's buffer event, or by a timer.
enum class OutputMode : std::uint8_t { Events = 0, Polling = 1 };

std::string_view display_text(SampleFormat format);
std::string_view display_text(ShareMode share);
std::string_view debug_name(OutputMode mode);  // "Events", "Polling"

// What the player asks an output to open.
struct FormatRequest {
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;  // the source's bit depth; 0 for a lossy source without one
    std::uint16_t channels = 0;
    bool dop = false;  // the samples are DoP words; the negotiation reads it, the backends do not
    bool operator==(const FormatRequest&) const = default;
};

// One format a device accepts.
struct SupportedFormat {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::Int16;
    bool operator==(const SupportedFormat&) const = default;
};

// The format an output was opened with.
struct OutputFormat {
    std::string device;               // display name
    std::vector<std::string> notes;   // what the output path does to the signal
    std::optional<std::string> device_note;  // set when another device plays instead of the chosen one
    std::uint32_t rate = 0;
    std::uint32_t buffer_frames = 0;
    std::uint16_t channels = 0;
    ShareMode share = ShareMode::Shared;
    OutputMode mode = OutputMode::Events;
    SampleFormat format = SampleFormat::Int32;

    // "{device} · {share} · {rate} kHz · {format} · {channels} ch · 버퍼 {ms} ms ({mode})"
    std::string describe() const;
    bool operator==(const OutputFormat&) const = default;
};

// The failures of an output; `text()` is what the console, the log and the Core's status see.
class OutputError {
public:
    enum class Kind : std::uint8_t {
        DeviceNotFound = 0,     // detail: the device
        UnsupportedFormat = 1,  // detail: the format
        DeviceBusy = 2,
        ExclusiveDisabled = 3,
        NotOpen = 4,
        ThreadStopped = 5,
        DeviceRemoved = 6,  // detail: may be empty
        Other = 7,          // detail: the cause
    };

    static OutputError device_not_found(std::string detail) { return {Kind::DeviceNotFound, std::move(detail)}; }
    static OutputError unsupported_format(std::string detail) { return {Kind::UnsupportedFormat, std::move(detail)}; }
    static OutputError device_busy() { return {Kind::DeviceBusy, {}}; }
    static OutputError exclusive_disabled() { return {Kind::ExclusiveDisabled, {}}; }
    static OutputError not_open() { return {Kind::NotOpen, {}}; }
    static OutputError thread_stopped() { return {Kind::ThreadStopped, {}}; }
    static OutputError device_removed(std::string detail = {}) { return {Kind::DeviceRemoved, std::move(detail)}; }
    static OutputError other(std::string detail) { return {Kind::Other, std::move(detail)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string text() const;

    bool operator==(const OutputError&) const = default;

private:
    OutputError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using OutputResult = std::expected<T, OutputError>;
using OutputStatus = OutputResult<void>;

// An output backend, owned by the player.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    virtual OutputResult<std::vector<SupportedFormat>> probe() = 0;
    virtual OutputResult<OutputFormat> open(const FormatRequest& request, bool exclusive) = 0;
    // Hands the source to the render thread, which owns it from then on.
    virtual OutputStatus play(SampleSource source) = 0;
    virtual OutputStatus pause() = 0;
    virtual OutputStatus resume() = 0;
    virtual OutputStatus stop() = 0;
    virtual std::optional<OutputFormat> current_format() const = 0;
    virtual bool switched_to_system_mixer() const { return false; }
    // Whether an exclusive opening reaches the device itself; false where it would open shared
    // whatever is asked (a default path of plugins or a sound server that converts).
    virtual bool exclusive_reaches_device() { return true; }
};

}  // namespace engine::output
