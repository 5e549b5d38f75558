#pragma once
// What a Player holds. Engine-internal: shared by the opening and the control code of the player.

#include "engine/player/decoder_thread.h"
#include "engine/player/player.h"

#include <memory>
#include <optional>
#include <thread>

namespace engine::player {

// The frame of the track `info` that a seek to `position` aims at: never into its last tenth of a
// second.
std::uint64_t seek_frame(const TrackInfo& info, std::chrono::nanoseconds position);

struct Player::Fields {
    TrackInfo info;  // the track that Player::open opened
    CommandSender commands;
    output::OutputFormat format;  // as opened, this player's conversion notes at the front
    std::unique_ptr<output::AudioOutput> output;
    std::shared_ptr<PlaybackShared> shared;
    std::shared_ptr<Timeline> timeline;
    std::shared_ptr<DspShared> dsp;
    std::shared_ptr<DecoderThreadShared> thread_shared;
    std::optional<std::thread> thread;
    std::uint32_t source_rate = 0;
    std::uint32_t output_rate = 0;  // the rate written into the SampleRing
    bool paused = false;
    bool stopped = false;
    // The track, or a track queued later, is read from a download still in progress.
    bool streaming = false;
    StopTimings stop_timings;
};

}  // namespace engine::player
