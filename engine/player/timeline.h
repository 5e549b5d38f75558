#pragma once
// Which track is heard from which played frame: the player's output time line, shared by the
// Player and its decoder thread under one mutex.

#include "engine/decode/decoder.h"
#include "engine/media.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace engine::player {

struct TimelineEntry {
    TrackInfo info;
    MediaLocation location;  // kept to reopen the track after a seek
    std::optional<float> gain_db;
    std::uint64_t start_frame = 0;    // the frames_played value from which the track is heard
    std::uint64_t source_offset = 0;  // the track's own frame heard at start_frame
    std::uint64_t token = 0;
};

class Timeline {
public:
    explicit Timeline(TimelineEntry first);

    // A copy of the audible entry for `frames_played`: the last entry whose start is not after
    // it, or the first entry when none is; nothing when the list is empty.
    std::optional<TimelineEntry> audible(std::uint64_t frames_played) const;
    // The audible entry's token, or `fallback` when the list is empty.
    std::uint64_t audible_token(std::uint64_t frames_played, std::uint64_t fallback) const;
    std::vector<TimelineEntry> copy() const;

    void append(TimelineEntry entry);
    void replace(TimelineEntry entry);

private:
    const TimelineEntry* audible_locked(std::uint64_t frames_played) const;

    mutable std::mutex mutex_;
    std::vector<TimelineEntry> entries_;
};

// Position in the audible track: the played frames since the entry's start, taken back from the
// output rate to the track's own rate, plus the track frame heard at that start.
std::uint64_t position_frames(const TimelineEntry& entry, std::uint64_t frames_played, std::uint32_t source_rate,
                              std::uint32_t output_rate);

}  // namespace engine::player
