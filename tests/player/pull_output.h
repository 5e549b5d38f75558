#pragma once
// An output for the player tests: its formats and its answers to open are scripted, and the test
// thread itself pulls from the source it was given, so every frame and every flush happens when
// the test says.

#include "engine/output/output.h"

#include <functional>
#include <memory>
#include <mutex>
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

class PullOutput;

// What the test holds on to after the output has moved into the player.
class PullControl {
public:
    // Performs a pending flush, then fills `frames` frames; returns the frames taken from the ring
    // (their samples are appended to `taken()`). The end report sets `drained`.
    std::uint64_t pull(std::uint64_t frames);
    // Pulls until `frames` more have come from the ring or the input ended; gives up after 10 s.
    std::uint64_t pull_until(std::uint64_t frames);
    // Pulls until a fill reports the end (input ended, ring empty); gives up after 10 s.
    void pull_to_end();

    std::vector<std::int32_t> taken() const;
    void clear_taken();
    std::vector<std::string> calls() const;
    bool has_source() const;
    engine::player::PlaybackShared* shared() const;

private:
    friend class PullOutput;
    mutable std::mutex mutex_;
    std::optional<engine::SampleSource> source_;
    std::vector<std::int32_t> taken_;
    std::vector<std::string> calls_;
    bool last_ended_ = false;  // the last fill reported the end
};

class PullOutput final : public engine::output::AudioOutput {
public:
    PullOutput(OutputScript script, std::shared_ptr<PullControl> control);

    engine::output::OutputResult<std::vector<engine::output::SupportedFormat>> probe() override;
    engine::output::OutputResult<engine::output::OutputFormat> open(const engine::output::FormatRequest& request,
                                                                    bool exclusive) override;
    engine::output::OutputStatus play(engine::SampleSource source) override;
    engine::output::OutputStatus pause() override;
    engine::output::OutputStatus resume() override;
    engine::output::OutputStatus stop() override;
    std::optional<engine::output::OutputFormat> current_format() const override;

private:
    void record(std::string call);

    OutputScript script_;
    std::shared_ptr<PullControl> control_;
    std::optional<engine::output::OutputFormat> format_;
};

}  // namespace test
