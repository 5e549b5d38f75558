#pragma once
// The silent output: consumes audio in real time without a sound device, for checking an
// installation and for tests. One unnamed thread per `play`, woken every 10 ms by deadline.

#include "engine/output/output.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace engine::output {

inline constexpr const char* null_output_device = "무음 출력 (시험용)";

struct NullOutputTimings {
    std::chrono::milliseconds period{10};       // one buffer of `buffer_frames` per period
    std::chrono::milliseconds paused_sleep{5};  // idle step while paused
    // The input counts as played out once it has reported its end for longer than this.
    std::chrono::milliseconds drain_delay{10};
};

class NullOutput final : public AudioOutput {
public:
    explicit NullOutput(NullOutputTimings timings = {});
    // Stops and joins its render threads, so none outlives it.
    ~NullOutput() override;
    NullOutput(const NullOutput&) = delete;
    NullOutput& operator=(const NullOutput&) = delete;

    OutputResult<std::vector<SupportedFormat>> probe() override;  // always empty
    OutputResult<OutputFormat> open(const FormatRequest& request, bool exclusive) override;
    OutputStatus play(SampleSource source) override;
    OutputStatus pause() override;
    OutputStatus resume() override;
    OutputStatus stop() override;
    std::optional<OutputFormat> current_format() const override;

private:
    struct Flags;
    struct RenderThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> failed;
    };

    // Sets `stop` and joins every render thread; false when one of them ended abnormally.
    bool end_render_threads();

    NullOutputTimings timings_;
    std::shared_ptr<Flags> flags_;
    std::optional<OutputFormat> format_;
    std::vector<RenderThread> threads_;
};

}  // namespace engine::output
