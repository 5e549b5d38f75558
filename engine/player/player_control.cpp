// The operations of an open Player: seek, stop, pause, resume, status, queue the next track.

#include "engine/player/player.h"
#include "engine/player/player_fields.h"
#include "support/log.h"
#include "support/numeric.h"

#include <cmath>
#include <limits>
#include <thread>

namespace engine::player {

namespace {

constexpr std::string_view log_target = "engine::player";

namespace text {
constexpr std::string_view left_running = "디코더가 음원이 더 오기를 기다리는 중이라 떼어 두고 멈춰요";
constexpr std::string_view stop_failed = "출력 정지 중 오류: {}";
}  // namespace text

}  // namespace

Player::Player(std::unique_ptr<Fields> fields) : f_(std::move(fields)) {}
Player::Player(Player&&) noexcept = default;
// The player being replaced is stopped first: destroying its Fields while the std::thread inside
// is still joinable would terminate the process.
Player& Player::operator=(Player&& other) noexcept {
    if (this != &other) {
        if (f_) stop();
        f_ = std::move(other.f_);
    }
    return *this;
}
Player::~Player() {
    // A moved-from Player holds no Fields, so there is nothing left to stop.
    if (f_) stop();
}

const TrackInfo& Player::info() const { return f_->info; }
const output::OutputFormat& Player::format() const { return f_->format; }

// Seconds times the delivered rate, held a tenth of a second before the end. For a 44100 Hz track
// of 441000 frames, a seek to 12 s asks for frame 529200 and gets 436590. A track no longer than a
// tenth of a second gives 0, and an unknown length leaves the frame unheld.
std::uint64_t seek_frame(const TrackInfo& info, std::chrono::nanoseconds position) {
    const double rate = info.delivered.rate;
    std::uint64_t frame = support::saturating_cast<std::uint64_t>(rate * (static_cast<double>(position.count()) / 1e9));
    if (const auto total = info.total_frames) {
        const std::uint64_t tenth = info.delivered.rate / 10;
        frame = std::min(frame, *total > tenth ? *total - tenth : 0);
    }
    return frame;
}

void Player::seek(std::chrono::nanoseconds position) {
    const std::uint64_t played = f_->shared->frames_played.load(std::memory_order_acquire);
    const auto audible = f_->timeline->audible(played);
    if (!audible) return;
    // The frame is counted in the audible track, and its token goes along so that the command
    // names that track. The command is sent before the generation rises, so a thread that sees the
    // new generation can already find it.
    f_->commands.send(PlayerCommand{SeekCommand{seek_frame(audible->info, position), audible->token}});
    f_->shared->seek_generation.fetch_add(1, std::memory_order_acq_rel);
}

void Player::stop() {
    // The destructor and move assignment call stop as well, so a second call has to do nothing.
    if (f_->stopped) return;
    f_->thread_shared->stopping.store(true, std::memory_order_release);
    f_->commands.send(PlayerCommand{StopCommand{}});
    f_->shared->seek_generation.fetch_add(1, std::memory_order_acq_rel);
    // The exchange empties the field, so that Fields no longer owns a thread, whichever way the
    // wait below ends.
    if (auto thread = std::exchange(f_->thread, std::nullopt)) {
        if (f_->streaming) {
            // A read of a stalled download may hold the thread; do not wait for it for long.
            const auto deadline = std::chrono::steady_clock::now() + f_->stop_timings.limit;
            while (!f_->thread_shared->thread_done.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(f_->stop_timings.look);
            }
            // Looked at again because the loop ends on either condition. Once the flag is set, the
            // join has at most the thread's last steps to wait for.
            if (f_->thread_shared->thread_done.load(std::memory_order_acquire)) {
                thread->join();
            } else {
                // A thread that is only busy ends by itself at its next look at the commands.
                if (waits_for_download(*f_->thread_shared)) support::log_warn(log_target, text::left_running);
                thread->detach();
            }
        } else {
            thread->join();
        }
    }
    // The output is stopped after the thread has been joined or detached. A failure is only
    // logged, and the player counts as stopped all the same.
    if (auto stopped = f_->output->stop(); !stopped) {
        support::log_warn(log_target, text::stop_failed, stopped.error().text());
    }
    f_->stopped = true;
}

std::expected<void, PlayerError> Player::pause() {
    if (auto paused = f_->output->pause(); !paused) return std::unexpected(PlayerError(paused.error()));
    // Set only once the output has accepted the pause, so after a failure status() goes on
    // reporting the former state.
    f_->paused = true;
    return {};
}

std::expected<void, PlayerError> Player::resume() {
    if (auto resumed = f_->output->resume(); !resumed) return std::unexpected(PlayerError(resumed.error()));
    f_->paused = false;
    return {};
}

void Player::queue_next(std::optional<TrackRequest> next) {
    if (next) {
        // Nothing here clears the flag again: from the first queued track that is not a plain
        // file, stop() uses its limited wait.
        if (!std::holds_alternative<MediaLocation::File>(innermost(next->location).form)) f_->streaming = true;
    }
    f_->commands.send(PlayerCommand{QueueNextCommand{std::move(next)}});
}

void Player::forget_failed_before(std::uint64_t number) { f_->thread_shared->failed_before.forget(number); }

PlaybackStatus Player::status() const {
    // Read once, so that the audible track, its position and the list of failed tracks all refer
    // to the same moment.
    const std::uint64_t played = f_->shared->frames_played.load(std::memory_order_acquire);
    PlaybackStatus status;
    std::uint64_t frames = 0;
    if (auto audible = f_->timeline->audible(played)) {
        status.token = audible->token;
        frames = position_frames(*audible, played, f_->source_rate, f_->output_rate);
        status.info = std::move(audible->info);
    } else {
        status.info = f_->info;
        // Without an audible entry a blank one stands in, with start and offset 0, so the position
        // counts from the first played frame.
        frames = position_frames(TimelineEntry{}, played, f_->source_rate, f_->output_rate);
    }

    // The order decides when several hold: a stopped player reports Stopped even if it had
    // finished, and a finished one reports Finished even while paused.
    if (f_->stopped) {
        status.state = PlaybackState::Stopped;
    } else if (playback_finished(*f_->shared, *f_->thread_shared)) {
        status.state = PlaybackState::Finished;
    } else if (f_->paused) {
        status.state = PlaybackState::Paused;
    } else {
        status.state = PlaybackState::Playing;
    }

    const double rate = status.info.delivered.rate;
    // 66150 frames at 44100 Hz give 1.5 s; a rate of 0 gives position 0 instead of a division by
    // zero.
    const double seconds = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
    status.position = std::chrono::nanoseconds(support::saturating_cast<std::int64_t>(std::round(seconds * 1e9)));
    status.duration = status.info.duration();
    if (status.duration && *status.duration < status.position) status.position = *status.duration;
    status.underruns = f_->shared->underruns.load(std::memory_order_relaxed);
    status.resample_clips = f_->shared->resample_clips.load(std::memory_order_relaxed);
    status.error = f_->shared->output_error();
    if (!status.error) status.error = f_->thread_shared->seek_failure.get(status.token);
    if (status.state == PlaybackState::Finished) {
        // A decoder failure shows only once playback has finished. It does not replace an output
        // or seek error already set, but ended_by_failure is set either way.
        if (auto failure = f_->thread_shared->track_failure.get(status.token)) {
            if (!status.error) status.error = std::move(failure);
            status.ended_by_failure = true;
        }
    }
    status.failed_before = f_->thread_shared->failed_before.passed(played);
    return status;
}

}  // namespace engine::player
