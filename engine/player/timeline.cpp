/*
 * Maps the output's running count of played frames to the track being heard and to the position in
 * it. The locked methods work on one list of entries, which append extends and replace cuts to a
 * single entry.
 */
#include "engine/player/timeline.h"

#include <limits>

namespace engine::player {

Timeline::Timeline(TimelineEntry first) { entries_.push_back(std::move(first)); }

// The caller must hold mutex_. The pointer leads into entries_ and is valid only until the list
// changes, hence the copies made under the lock.
const TimelineEntry* Timeline::audible_locked(std::uint64_t frames_played) const {
    if (entries_.empty()) return nullptr;
    const TimelineEntry* found = &entries_.front();
    for (const TimelineEntry& entry : entries_) {
        if (entry.start_frame <= frames_played) found = &entry;
    }
    return found;
}

std::optional<TimelineEntry> Timeline::audible(std::uint64_t frames_played) const {
    std::lock_guard lock(mutex_);
    const TimelineEntry* entry = audible_locked(frames_played);
    if (!entry) return std::nullopt;
    return *entry;
}

std::uint64_t Timeline::audible_token(std::uint64_t frames_played, std::uint64_t fallback) const {
    std::lock_guard lock(mutex_);
    const TimelineEntry* entry = audible_locked(frames_played);
    return entry ? entry->token : fallback;
}

std::vector<TimelineEntry> Timeline::copy() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void Timeline::append(TimelineEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

void Timeline::replace(TimelineEntry entry) {
    std::lock_guard lock(mutex_);
    // Both steps share one lock, so no reader finds the list empty in between.
    entries_.clear();
    entries_.push_back(std::move(entry));
}

std::uint64_t position_frames(const TimelineEntry& entry, std::uint64_t frames_played, std::uint32_t source_rate,
                              std::uint32_t output_rate) {
    // 128 bits keep the product from overflowing. 96000 frames played at 96000 Hz are 44100 frames
    // of a 44100 Hz track.
    unsigned __int128 rel = frames_played > entry.start_frame ? frames_played - entry.start_frame : 0;
    if (source_rate != output_rate && output_rate != 0) rel = rel * source_rate / output_rate;
    rel += entry.source_offset;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return rel > most ? most : static_cast<std::uint64_t>(rel);
}

}  // namespace engine::player
