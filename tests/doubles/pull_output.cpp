/*
 * Stands in for an audio device with no thread of its own, so time passes only when the test calls
 * render. PullOutput is the side the player drives: open settles a format, play hands over a
 * source, and pause, resume and stop change flags. PullControl holds that state behind one mutex
 * and lets the test pull periods and read back what happened. The order that yields samples is
 * open, play, render, since play fails without a format and render gives nothing without a source.
 */
#include "tests/doubles/pull_output.h"

namespace test {

using engine::output::FormatRequest;
using engine::output::OutputFormat;
using engine::output::OutputResult;
using engine::output::OutputStatus;

// The lock is held through flush and fill, so a stop from another thread waits for the period to
// end, and the source must not call back into this control. An early return leaves the previous
// buffer_ in place and a requested flush pending until rendering goes on.
std::optional<engine::FillResult> PullControl::render(std::size_t frames) {
    std::lock_guard lock(mutex_);
    if (!source_ || paused_ || stopped_) return std::nullopt;
    auto& shared = source_->shared();
    if (shared.flush_requested.load()) source_->flush();
    // Zeroed and sized anew for each period, so a short fill leaves silence behind it; 480 frames
    // of 2 channels make 960 samples.
    buffer_.assign(frames * source_->channels(), 0);
    engine::FillResult result = source_->fill(buffer_);
    if (result.ended) shared.drained.store(true);
    return result;
}

bool PullControl::has_source() const {
    std::lock_guard lock(mutex_);
    return source_.has_value();
}

bool PullControl::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

bool PullControl::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::optional<OutputFormat> PullControl::format() const {
    std::lock_guard lock(mutex_);
    return format_;
}

std::vector<std::pair<FormatRequest, bool>> PullControl::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int PullControl::probe_calls() const {
    std::lock_guard lock(mutex_);
    return probe_calls_;
}

std::vector<std::int32_t> PullControl::last_buffer() const {
    std::lock_guard lock(mutex_);
    return buffer_;
}

PullOutput::PullOutput(std::shared_ptr<PullControl> control) : control_(std::move(control)) {}

OutputResult<std::vector<engine::output::SupportedFormat>> PullOutput::probe() {
    record_probe();
    return std::vector<engine::output::SupportedFormat>{};
}

OutputResult<OutputFormat> PullOutput::open(const FormatRequest& request, bool exclusive) {
    record_open(request, exclusive);
    return settle(format_for(request, exclusive));
}

// A stop leaves format_ set, so play still succeeds after it, but render stays silent until
// another open clears stopped_.
OutputStatus PullOutput::play(engine::SampleSource source) {
    std::lock_guard lock(control_->mutex_);
    if (!control_->format_) return std::unexpected(engine::output::OutputError::not_open());
    control_->source_.emplace(std::move(source));
    return {};
}

OutputStatus PullOutput::pause() {
    std::lock_guard lock(control_->mutex_);
    control_->paused_ = true;
    return {};
}

OutputStatus PullOutput::resume() {
    std::lock_guard lock(control_->mutex_);
    control_->paused_ = false;
    return {};
}

OutputStatus PullOutput::stop() {
    std::lock_guard lock(control_->mutex_);
    control_->stopped_ = true;
    control_->source_.reset();
    return {};
}

std::optional<OutputFormat> PullOutput::current_format() const { return control_->format(); }

void PullOutput::record_probe() {
    std::lock_guard lock(control_->mutex_);
    ++control_->probe_calls_;
}

void PullOutput::record_open(const FormatRequest& request, bool exclusive) {
    std::lock_guard lock(control_->mutex_);
    control_->opens_.emplace_back(request, exclusive);
}

// Even a failed open drops the source and clears both flags. The lock is taken here and in the
// record helpers, so callers must not hold it.
OutputResult<OutputFormat> PullOutput::settle(OutputResult<OutputFormat> result) {
    std::lock_guard lock(control_->mutex_);
    control_->source_.reset();
    control_->paused_ = false;
    control_->stopped_ = false;
    control_->format_ = result ? std::optional<OutputFormat>(*result) : std::nullopt;
    return result;
}

OutputFormat PullOutput::format_for(const FormatRequest& request, bool exclusive) {
    OutputFormat format;
    format.device = "시험 출력";
    format.rate = request.rate;
    // A hundredth of the rate, rounded down: 480 frames at 48000, 441 at 44100.
    format.buffer_frames = request.rate / 100;
    format.channels = request.channels;
    format.share = exclusive ? engine::output::ShareMode::Exclusive : engine::output::ShareMode::Shared;
    format.mode = engine::output::OutputMode::Polling;
    format.format = engine::output::SampleFormat::Int32;
    return format;
}

}  // namespace test
