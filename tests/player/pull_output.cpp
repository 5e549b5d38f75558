/*
 * Lets a test act as the audio device. PlayerOutput goes into the player and answers probe, open
 * and pause from its script, while the PlayerPull it shares with the test draws frames from the
 * same control and keeps their samples. A successful play publishes the source's shared record
 * through PlayerPull, and stop withdraws it.
 */
#include "pull_output.h"

#include <chrono>
#include <thread>

namespace test {

using namespace engine::output;

OutputFormat opened_as(const FormatRequest& request, bool exclusive, SampleFormat format, std::vector<std::string> notes) {
    OutputFormat opened = PlayerOutput::format_for(request, exclusive);
    opened.notes = std::move(notes);
    opened.format = format;
    return opened;
}

std::uint64_t PlayerPull::pull(std::uint64_t frames) {
    const std::optional<engine::FillResult> got = control_->render(frames);
    if (!got) return 0;
    const std::vector<std::int32_t> buffer = control_->last_buffer();
    // The buffer covers the whole request even when fewer frames came, so it gives the channel
    // count: 8192 samples for 4096 frames is 2 channels, and 1000 frames got append 2000 samples.
    const std::size_t channels = frames == 0 ? 0 : buffer.size() / frames;
    taken_.insert(taken_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->frames * channels));
    last_ended_ = got->ended;
    return got->frames;
}

std::uint64_t PlayerPull::pull_until(std::uint64_t frames) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t got = 0;
    while (got < frames && std::chrono::steady_clock::now() < give_up) {
        const std::uint64_t n = pull(std::min<std::uint64_t>(frames - got, 4096));
        got += n;
        if (n == 0) {
            // Zero frames without an end means the ring is only empty for now, so wait briefly and
            // retry.
            if (last_ended_) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return got;
}

void PlayerPull::pull_to_end() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        if (pull(4096) == 0) {
            if (last_ended_) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

// The base is initialised before the members, so control_ is read before pull is moved from.
PlayerOutput::PlayerOutput(OutputScript script, std::shared_ptr<PlayerPull> pull)
    : PullOutput(pull->control_), script_(std::move(script)), pull_(std::move(pull)) {}

OutputResult<std::vector<SupportedFormat>> PlayerOutput::probe() {
    record_probe();
    return script_.probe;
}

OutputResult<OutputFormat> PlayerOutput::open(const FormatRequest& request, bool exclusive) {
    record_open(request, exclusive);
    return settle(script_.open ? script_.open(request, exclusive) : OutputResult<OutputFormat>(opened_as(request, exclusive)));
}

OutputStatus PlayerOutput::play(engine::SampleSource source) {
    // The record lives as long as the control holds the source.
    engine::player::PlaybackShared* shared = &source.shared();
    OutputStatus played = PullOutput::play(std::move(source));
    // Published only on success; the pointer was taken above because source is moved from by now.
    if (played) pull_->shared_.store(shared);
    return played;
}

OutputStatus PlayerOutput::pause() {
    if (script_.pause_error) return std::unexpected(*script_.pause_error);
    return PullOutput::pause();
}

OutputStatus PlayerOutput::stop() {
    ++pull_->stop_calls_;
    // Cleared before the base class stops, while the control may still hold the source.
    pull_->shared_.store(nullptr);
    return PullOutput::stop();
}

}  // namespace test
