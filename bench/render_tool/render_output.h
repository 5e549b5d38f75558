#pragma once
// An output without a device that pulls from its source as fast as it can and hands every frame
// it takes from the ring to a sink: the engine end to end, faster than real time.

#include "engine/output/output.h"
#include "wav_writer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace render {

struct DeviceSpec {
    // The rates the device takes; empty = every rate (and an empty probe list).
    std::vector<std::uint32_t> rates;
    engine::output::SampleFormat format = engine::output::SampleFormat::Int32;
};

inline std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the render thread saw, readable while it runs.
struct RenderStats {
    std::atomic<std::int64_t> first_frame_ns{-1};  // steady clock, when the first frame came
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> write_failed{false};
};

class RenderOutput final : public engine::output::AudioOutput {
public:
    // Every frame taken from the ring (the sound processing done) goes to `wav` when given,
    // created at each open for the opened rate and channels.
    RenderOutput(DeviceSpec device, std::shared_ptr<RenderStats> stats, std::filesystem::path wav = {});
    ~RenderOutput() override;

    engine::output::OutputResult<std::vector<engine::output::SupportedFormat>> probe() override;
    engine::output::OutputResult<engine::output::OutputFormat> open(const engine::output::FormatRequest& request,
                                                                    bool exclusive) override;
    engine::output::OutputStatus play(engine::SampleSource source) override;
    engine::output::OutputStatus pause() override;
    engine::output::OutputStatus resume() override;
    engine::output::OutputStatus stop() override;
    std::optional<engine::output::OutputFormat> current_format() const override;

private:
    struct Flags {
        std::atomic<bool> stop{false};
        std::atomic<bool> paused{false};
    };

    DeviceSpec device_;
    std::shared_ptr<RenderStats> stats_;
    std::filesystem::path wav_path_;
    std::shared_ptr<WavWriter> wav_;
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
    std::optional<engine::output::OutputFormat> format_;
    std::optional<std::thread> thread_;
};

}  // namespace render
