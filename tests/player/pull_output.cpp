#include "pull_output.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace test {

using namespace engine::output;

OutputFormat opened_as(const FormatRequest& request, bool exclusive, SampleFormat format, std::vector<std::string> notes) {
    OutputFormat opened;
    opened.device = "시험 출력";
    opened.notes = std::move(notes);
    opened.rate = request.rate;
    opened.buffer_frames = request.rate / 100;
    opened.channels = request.channels;
    opened.share = exclusive ? ShareMode::Exclusive : ShareMode::Shared;
    opened.mode = OutputMode::Polling;
    opened.format = format;
    return opened;
}

std::uint64_t PullControl::pull(std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    if (!source_) return 0;
    engine::player::PlaybackShared& shared = source_->shared();
    if (shared.flush_requested.load()) source_->flush();
    std::vector<std::int32_t> buffer(frames * source_->channels());
    const engine::FillResult got = source_->fill(buffer);
    taken_.insert(taken_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.frames * source_->channels()));
    last_ended_ = got.ended;
    if (got.ended) shared.drained.store(true);
    return got.frames;
}

std::uint64_t PullControl::pull_until(std::uint64_t frames) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t got = 0;
    while (got < frames && std::chrono::steady_clock::now() < give_up) {
        const std::uint64_t n = pull(std::min<std::uint64_t>(frames - got, 4096));
        got += n;
        if (n == 0) {
            {
                std::lock_guard lock(mutex_);
                if (last_ended_) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return got;
}

void PullControl::pull_to_end() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        if (pull(4096) == 0) {
            {
                std::lock_guard lock(mutex_);
                if (last_ended_) return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

std::vector<std::int32_t> PullControl::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

void PullControl::clear_taken() {
    std::lock_guard lock(mutex_);
    taken_.clear();
}

std::vector<std::string> PullControl::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool PullControl::has_source() const {
    std::lock_guard lock(mutex_);
    return source_.has_value();
}

engine::player::PlaybackShared* PullControl::shared() const {
    std::lock_guard lock(mutex_);
    return source_ ? &source_->shared() : nullptr;
}

PullOutput::PullOutput(OutputScript script, std::shared_ptr<PullControl> control)
    : script_(std::move(script)), control_(std::move(control)) {}

void PullOutput::record(std::string call) {
    std::lock_guard lock(control_->mutex_);
    control_->calls_.push_back(std::move(call));
}

OutputResult<std::vector<SupportedFormat>> PullOutput::probe() {
    record("probe");
    return script_.probe;
}

OutputResult<OutputFormat> PullOutput::open(const FormatRequest& request, bool exclusive) {
    record(fmt::format("open {} {} {}{}{}", request.rate, request.bits, request.channels, request.dop ? " dop" : "",
                       exclusive ? " exclusive" : ""));
    auto result = script_.open ? script_.open(request, exclusive) : OutputResult<OutputFormat>(opened_as(request, exclusive));
    format_.reset();
    if (result) format_ = *result;
    return result;
}

OutputStatus PullOutput::play(engine::SampleSource source) {
    record("play");
    if (!format_) return std::unexpected(OutputError::not_open());
    std::lock_guard lock(control_->mutex_);
    control_->source_.emplace(std::move(source));
    return {};
}

OutputStatus PullOutput::pause() {
    record("pause");
    if (script_.pause_error) return std::unexpected(*script_.pause_error);
    return {};
}

OutputStatus PullOutput::resume() {
    record("resume");
    return {};
}

OutputStatus PullOutput::stop() {
    record("stop");
    return {};
}

std::optional<OutputFormat> PullOutput::current_format() const { return format_; }

}  // namespace test
