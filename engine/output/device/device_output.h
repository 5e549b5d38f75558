#pragma once
// The device output: an AudioOutput that plays through the audio-session layer. Each opened
// stream gets one render thread, `device-output`, which opens the stream, answers `open` and then
// pulls whole device buffers from the track's SampleSource, converts them to the device's sample
// format and hands them to the device, woken by the device's buffer event or by a timer.

#include "engine/output/output.h"
#include "engine/output/device/stream.h"
#include "engine/source.h"
#include "platform/audio/audio.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace engine::output::device {

struct DeviceOutputTimings {
    // A device silent this long, or one that takes nothing for this long, has stopped responding.
    std::chrono::milliseconds event_wait{1000};
    std::chrono::milliseconds drain_margin{30};  // added to the buffer's length before `drained`
    std::chrono::milliseconds priming_sleep{2};
    std::chrono::milliseconds paused_sleep{5};
};

// Shared by the output and its render thread.
struct OutputFlags {
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
};

// Appends `samples` (signed 32-bit, full scale ±2^31) to `out` in the device's sample format,
// little-endian.
void convert_to_device_format(SampleFormat format, std::span<const std::int32_t> samples, std::vector<std::byte>& out);

// Scratch space of the render thread; it only grows. The samples become the device's words where
// those are as wide; `bytes` holds the narrower ones.
struct RenderBuffers {
    std::vector<std::int32_t> samples;
    std::vector<std::byte> bytes;
};

OutputResult<FillResult> write_device_buffer(DeviceStream& stream, std::uint32_t frames, SampleSource& source,
                                             RenderBuffers& buffers);

// Renders until `stop` is set or a failure, which goes to the player through the source's
// shared state. The clock paces the sleeps, the end-of-input wait and the silence after the end.
void render_loop(DeviceStream& stream, SampleSource& source, const OutputFlags& flags, audio::Clock& clock,
                 const DeviceOutputTimings& timings = {});

class DeviceOutput final : public AudioOutput {
public:
    // An empty identifier means the default endpoint.
    explicit DeviceOutput(const std::string& endpoint, std::shared_ptr<audio::Host> host = audio::system_host(),
                          DeviceOutputTimings timings = {});
    ~DeviceOutput() override;
    DeviceOutput(const DeviceOutput&) = delete;
    DeviceOutput& operator=(const DeviceOutput&) = delete;

    OutputResult<std::vector<SupportedFormat>> probe() override;
    OutputResult<OutputFormat> open(const FormatRequest& request, bool exclusive) override;
    OutputStatus play(SampleSource source) override;
    OutputStatus pause() override;
    OutputStatus resume() override;
    OutputStatus stop() override;
    std::optional<OutputFormat> current_format() const override;
    bool exclusive_reaches_device() override;

    struct Thread;  // the render thread's handle and channels

private:
    std::optional<std::string> endpoint_;
    std::shared_ptr<audio::Host> host_;
    DeviceOutputTimings timings_;
    std::optional<OutputFormat> current_;
    std::shared_ptr<OutputFlags> flags_;
    std::unique_ptr<Thread> thread_;
};

}  // namespace engine::output::device
