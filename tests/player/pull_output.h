#pragma once
// The player tests' output: the engine's pull output with its opens answered by a function of the
// request (negotiation tries several), a scriptable pause failure, and the test thread pulling
// every frame itself, so every frame and every flush happens when the test says.

#include "tests/doubles/pull_output.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct OutputScript {
    std::vector<engine::output::SupportedFormat> probe;
    // The answer to each open; by default the request is opened as asked, 32-bit integer.
    std::function<engine::output::OutputResult<engine::output::OutputFormat>(const engine::output::FormatRequest&, bool)>
        open;
    std::optional<engine::output::OutputError> pause_error;
};

// The format an output opens for a request: the request's rate and channels, no notes.
engine::output::OutputFormat opened_as(const engine::output::FormatRequest& request, bool exclusive,
                                       engine::output::SampleFormat format = engine::output::SampleFormat::Int32,
                                       std::vector<std::string> notes = {});

// What the test holds on to after the output has moved into the player.
class PlayerPull {
public:
    // Performs a pending flush, then fills `frames` frames; returns the frames taken from the ring
    // (their samples are appended to `taken()`). The end report sets `drained`.
    std::uint64_t pull(std::uint64_t frames);
    // Pulls until `frames` more have come from the ring or the input ended; gives up after 10 s.
    std::uint64_t pull_until(std::uint64_t frames);
    // Pulls until a fill reports the end (input ended, ring empty); gives up after 10 s.
    void pull_to_end();

    const std::vector<std::int32_t>& taken() const { return taken_; }
    void clear_taken() { taken_.clear(); }
    int stop_calls() const { return stop_calls_.load(); }
    // The played source's shared record; null before play.
    engine::player::PlaybackShared* shared() const { return shared_.load(); }

private:
    friend class PlayerOutput;
    std::shared_ptr<PullControl> control_ = std::make_shared<PullControl>();
    std::vector<std::int32_t> taken_;
    bool last_ended_ = false;  // the last fill reported the end
    std::atomic<int> stop_calls_{0};
    std::atomic<engine::player::PlaybackShared*> shared_{nullptr};
};

class PlayerOutput final : public PullOutput {
public:
    PlayerOutput(OutputScript script, std::shared_ptr<PlayerPull> pull);

    engine::output::OutputResult<std::vector<engine::output::SupportedFormat>> probe() override;
    engine::output::OutputResult<engine::output::OutputFormat> open(const engine::output::FormatRequest& request,
                                                                    bool exclusive) override;
    engine::output::OutputStatus play(engine::SampleSource source) override;
    engine::output::OutputStatus pause() override;
    engine::output::OutputStatus stop() override;

private:
    friend engine::output::OutputFormat opened_as(const engine::output::FormatRequest&, bool,
                                                  engine::output::SampleFormat, std::vector<std::string>);
    OutputScript script_;
    std::shared_ptr<PlayerPull> pull_;
};

}  // namespace test
