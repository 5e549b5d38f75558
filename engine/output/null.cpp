/*
 * Plays into nothing at the pace of a real device: each play starts a thread that pulls one buffer
 * per period from its source and drops the samples. The object steers its threads through shared
 * atomic flags and learns of a failure when it joins them. An open must come before play, because
 * it fixes the buffer size and is the only step that clears the stop flag. Opening, stopping and
 * destruction all join the running threads first.
 */
#include "engine/output/null.h"

#include <chrono>
#include <exception>
#include <system_error>

namespace engine::output {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// One set of flags serves every thread of the object, so pausing or stopping acts on all of them
// together.
struct NullOutput::Flags {
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
};

namespace {

void null_output_thread(SampleSource source, const NullOutputTimings& timings, std::size_t frames_per_period,
                        std::atomic<bool>& paused, std::atomic<bool>& stop) {
    // Sized once for one period across all channels: 441 frames of 2 channels make 882 samples.
    std::vector<std::int32_t> buffer(source.channels() * frames_per_period, 0);
    auto& shared = source.shared();
    auto deadline = Clock::now();
    std::optional<Clock::time_point> ended_since;

    while (!stop.load()) {
        // Checked ahead of the pause, so a flush requested while paused is still carried out.
        if (shared.flush_requested.load()) source.flush();
        if (paused.load()) {
            std::this_thread::sleep_for(timings.paused_sleep);
            deadline = Clock::now();  // no burst after a resume
            continue;
        }
        FillResult filled = source.fill(buffer);
        if (filled.ended) {
            // Keeps the moment the end was first seen. Later rounds measure from it, and drained
            // is set once more than the drain delay has passed; new frames clear it, so the wait
            // starts over.
            if (!ended_since) ended_since = Clock::now();
            if (Clock::now() - *ended_since > timings.drain_delay) shared.drained.store(true);
        } else if (filled.frames > 0) {
            ended_since.reset();
        }
        // By deadline, so that consumption keeps to real time; a late thread catches up.
        deadline += timings.period;
        if (deadline > Clock::now()) std::this_thread::sleep_until(deadline);
    }
}

}  // namespace

NullOutput::NullOutput(NullOutputTimings timings) : timings_(timings), flags_(std::make_shared<Flags>()) {}

NullOutput::~NullOutput() { end_render_threads(); }

// Raises the flag before joining, or the joins would never return. A thread sees it after its
// current sleep at the latest. The failure marks are read after the join, when they are final.
// Clearing the list means a failure is reported once and a repeated call finds nothing to join.
bool NullOutput::end_render_threads() {
    flags_->stop.store(true);
    bool clean = true;
    for (auto& render : threads_) {
        render.thread.join();
        if (render.failed->load()) clean = false;
    }
    threads_.clear();
    return clean;
}

OutputResult<std::vector<SupportedFormat>> NullOutput::probe() { return std::vector<SupportedFormat>{}; }

OutputResult<OutputFormat> NullOutput::open(const FormatRequest& request, bool exclusive) {
    if (!end_render_threads()) return std::unexpected(OutputError::thread_stopped());
    flags_->stop.store(false);
    flags_->paused.store(false);
    format_.reset();

    OutputFormat format;
    format.device = null_output_device;
    format.rate = request.rate;
    // 48000 Hz gives 480 frames and 44100 Hz gives 441; the division drops any remainder.
    format.buffer_frames = request.rate / 100;  // 10 ms
    format.channels = request.channels;
    format.share = exclusive ? ShareMode::Exclusive : ShareMode::Shared;
    format.mode = OutputMode::Polling;
    format.format = SampleFormat::Int32;
    format_ = format;
    return format;
}

OutputStatus NullOutput::play(SampleSource source) {
    if (!format_) return std::unexpected(OutputError::not_open());
    const std::size_t frames_per_period = format_->buffer_frames;
    // Each play has its own mark, held by both the thread and the list entry.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    threads_.reserve(threads_.size() + 1);  // the push below must not fail with a thread running
    try {
        // The thread holds its own references, so it touches nothing this object owns alone.
        std::thread thread([source = std::move(source), timings = timings_, frames_per_period, flags = flags_,
                            failed]() mutable {
            // An exception leaving a thread function would end the whole process, so it is turned
            // into a mark that the next stop or open reports.
            try {
                null_output_thread(std::move(source), timings, frames_per_period, flags->paused, flags->stop);
            } catch (...) {
                failed->store(true);
            }
        });
        // An earlier play's thread keeps running until stop, which joins it too.
        threads_.push_back(RenderThread{std::move(thread), std::move(failed)});
    } catch (const std::system_error& error) {
        return std::unexpected(OutputError::other(error.what()));
    }
    return {};
}

OutputStatus NullOutput::pause() {
    flags_->paused.store(true);
    return {};
}

OutputStatus NullOutput::resume() {
    flags_->paused.store(false);
    return {};
}

OutputStatus NullOutput::stop() {
    if (!end_render_threads()) return std::unexpected(OutputError::thread_stopped());
    return {};
}

std::optional<OutputFormat> NullOutput::current_format() const { return format_; }

}  // namespace engine::output
