#pragma once
// An output without a thread: the test pulls each device period itself with `render`, so engine
// tests run deterministically. The player owns the output; the test keeps the `PullControl`.

#include "engine/output/output.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace test {

class PullControl {
public:
    // One device period, as a render thread would do it: flush when asked, nothing while paused,
    // fill `frames` frames, and set `drained` once the source reports the end. Returns the fill's
    // result, or none when there is no source or the output is paused or stopped.
    std::optional<engine::FillResult> render(std::size_t frames);

    bool has_source() const;
    bool paused() const;
    bool stopped() const;
    std::optional<engine::output::OutputFormat> format() const;
    // (request, exclusive) of every open, in order, and the number of probes.
    std::vector<std::pair<engine::output::FormatRequest, bool>> opens() const;
    int probe_calls() const;
    // The samples of the last rendered period.
    std::vector<std::int32_t> last_buffer() const;

private:
    friend class PullOutput;
    mutable std::mutex mutex_;
    std::optional<engine::SampleSource> source_;
    std::optional<engine::output::OutputFormat> format_;
    std::vector<std::pair<engine::output::FormatRequest, bool>> opens_;
    int probe_calls_ = 0;
    std::vector<std::int32_t> buffer_;
    bool paused_ = false;
    bool stopped_ = false;
};

class PullOutput : public engine::output::AudioOutput {
public:
    explicit PullOutput(std::shared_ptr<PullControl> control = std::make_shared<PullControl>());

    const std::shared_ptr<PullControl>& control() const { return control_; }

    engine::output::OutputResult<std::vector<engine::output::SupportedFormat>> probe() override;
    // Accepts every request: the device "시험 출력", 10 ms buffer, 32-bit integer, polling.
    engine::output::OutputResult<engine::output::OutputFormat> open(const engine::output::FormatRequest& request,
                                                                    bool exclusive) override;
    engine::output::OutputStatus play(engine::SampleSource source) override;
    engine::output::OutputStatus pause() override;
    engine::output::OutputStatus resume() override;
    engine::output::OutputStatus stop() override;
    std::optional<engine::output::OutputFormat> current_format() const override;

protected:
    void record_probe();
    void record_open(const engine::output::FormatRequest& request, bool exclusive);
    // Keeps `format` (or, on a failure, no format) as the current one; returns `result`.
    engine::output::OutputResult<engine::output::OutputFormat> settle(
        engine::output::OutputResult<engine::output::OutputFormat> result);
    static engine::output::OutputFormat format_for(const engine::output::FormatRequest& request, bool exclusive);

private:
    std::shared_ptr<PullControl> control_;
};

}  // namespace test
