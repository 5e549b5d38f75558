#pragma once
// The counters and flags through which a player, its decoder thread and the output's render
// thread tell each other how playback stands. Everything but the output's failure text is an
// atomic, so the render thread never waits on the other threads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace engine::player {

class PlaybackShared {
public:
    // Written by the render thread only.
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> frames_played{0};  // output frames since the last flush
    std::atomic<bool> drained{false};
    std::atomic<bool> buffering{false};  // from an underrun until the source is primed again

    // Written by the decoder thread only.
    std::atomic<std::uint64_t> resample_clips{0};
    std::atomic<bool> input_ended{false};

    // Raised by every seek and stop of the player.
    std::atomic<std::uint64_t> seek_generation{0};

    // Set by the decoder thread's seek; cleared by the output's flush, or by the seek itself
    // (with an exchange, so it learns whether the output flushed) when its wait runs out.
    std::atomic<bool> flush_requested{false};

    // The text of the failure that stopped the output; the lock is held only to swap or copy.
    void set_output_error(std::string text);
    std::optional<std::string> output_error() const;

private:
    mutable std::mutex error_mutex_;
    std::optional<std::string> output_error_;
};

}  // namespace engine::player
