/*
 * Stands in for a sound device: a thread pulls blocks from the engine's sample source without
 * pacing and passes them to a WavWriter. open() settles the format and creates the file, play()
 * starts the thread, and the destructor joins it and completes the file. The caller steers the
 * thread only through the atomic flags, and the thread reports back through RenderStats and the
 * source's shared state.
 */
#include "render_output.h"

#include <algorithm>

namespace render {

using namespace engine::output;

namespace {

constexpr std::uint32_t period_frames = 4096;

}  // namespace

RenderOutput::RenderOutput(DeviceSpec device, std::shared_ptr<RenderStats> stats, std::filesystem::path wav)
    : device_(std::move(device)), stats_(std::move(stats)), wav_path_(std::move(wav)) {}

// The thread must be joined before finish() rewrites the header, or both would use the file at
// once.
RenderOutput::~RenderOutput() {
    (void)stop();
    if (wav_ && !wav_->finish()) stats_->write_failed = true;
}

// Each listed rate is offered with 1 to 8 channels, so two rates give 16 entries.
OutputResult<std::vector<SupportedFormat>> RenderOutput::probe() {
    std::vector<SupportedFormat> formats;
    for (std::uint32_t rate : device_.rates) {
        for (std::uint16_t channels = 1; channels <= 8; ++channels) formats.push_back({rate, channels, device_.format});
    }
    return formats;
}

// Stops the thread first, because it may still be writing to the previous file, which is replaced
// here.
OutputResult<OutputFormat> RenderOutput::open(const FormatRequest& request, bool exclusive) {
    (void)stop();
    format_.reset();
    const auto& rates = device_.rates;
    if (!rates.empty() && std::find(rates.begin(), rates.end(), request.rate) == rates.end()) {
        return std::unexpected(OutputError::unsupported_format(std::to_string(request.rate) + " Hz"));
    }
    OutputFormat format;
    format.device = "렌더 출력";
    format.rate = request.rate;
    format.buffer_frames = period_frames;
    format.channels = request.channels;
    format.share = exclusive ? ShareMode::Exclusive : ShareMode::Shared;
    format.mode = OutputMode::Polling;
    format.format = device_.format;
    format_ = format;
    if (!wav_path_.empty()) {
        wav_ = std::make_shared<WavWriter>();
        if (!wav_->create(wav_path_, format.rate, format.channels)) {
            return std::unexpected(OutputError::other(wav_path_.string() + ": " + wav_->error()));
        }
    }
    return format;
}

OutputStatus RenderOutput::play(engine::SampleSource source) {
    if (!format_) return std::unexpected(OutputError::not_open());
    (void)stop();
    // stop() has just set this flag; left set, the new thread would leave its loop at once.
    // `paused` keeps its value.
    flags_->stop = false;
    // The thread owns the source and its own references to the rest, so it never touches `this`.
    thread_.emplace([source = std::move(source), wav = wav_, flags = flags_, stats = stats_]() mutable {
        const std::size_t channels = source.channels();
        std::vector<std::int32_t> buffer(period_frames * channels);
        while (!flags->stop.load()) {
            engine::player::PlaybackShared& shared = source.shared();
            // Checked ahead of the pause, so a flush is served while paused too.
            if (shared.flush_requested.load()) source.flush();
            if (flags->paused.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const engine::FillResult got = source.fill(buffer);
            if (got.frames > 0) {
                // A failed exchange overwrites `unset`, so it is set afresh for each block; only
                // the first block finds -1 and stores its time.
                std::int64_t unset = -1;
                stats->first_frame_ns.compare_exchange_strong(unset, steady_now_ns());
                stats->frames.fetch_add(got.frames);
                if (wav) wav->write(std::span(buffer).first(got.frames * channels));
            }
            if (got.ended) {
                // The loop goes on after the end until stop() is called, so a later flush is still
                // handled.
                shared.drained.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else if (got.frames == 0) {
                // Waiting for the decoder: no need to spin flat out.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    return {};
}

OutputStatus RenderOutput::pause() {
    flags_->paused = true;
    return {};
}

OutputStatus RenderOutput::resume() {
    flags_->paused = false;
    return {};
}

// Returns once the thread has ended; without a thread it does nothing but set the flag, so
// repeated calls are harmless.
OutputStatus RenderOutput::stop() {
    flags_->stop = true;
    if (thread_) {
        thread_->join();
        thread_.reset();
    }
    return {};
}

std::optional<OutputFormat> RenderOutput::current_format() const { return format_; }

}  // namespace render
