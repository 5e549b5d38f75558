#pragma once
// The Core link's one door into the audio engine: the slot holding the current Player and the
// sound settings every player's output thread reads. Every operation blocks its caller; the Core
// link runs each as one job on the runtime's blocking pool, never on a runtime worker.

#include "engine/dsp/settings.h"
#include "engine/player/player.h"
#include "support/error.h"
#include "support/json.h"
#include "support/log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltaro_output::player {

// What a `play` or `next` command asks of the track it names.
struct PlaySettings {
    std::uint64_t token = 0;
    std::optional<float> gain_db;
    std::uint32_t crossfade_ms = 0;  // 0..10000

    bool operator==(const PlaySettings&) const = default;
};

struct PlayRequest {
    std::filesystem::path path;
    PlaySettings settings;
    std::chrono::nanoseconds start{0};
    bool paused = false;
};

// Asked during a start: true once a newer command has overtaken it.
using Superseded = std::function<bool()>;

struct NextTrack {
    std::filesystem::path path;
    PlaySettings settings;
};

// A track that ended early because its download failed or its decoder gave up, told once.
struct FailedTrack {
    std::uint64_t token = 0;
    std::string error;

    bool operator==(const FailedTrack&) const = default;
};

struct PlayerStatus {
    // "playing", "paused" or "finished"; "stopped" with the `error` when the track heard ended
    // because its download failed or its decoder gave up
    std::string state;
    std::uint64_t token = 0;
    std::chrono::nanoseconds position{0};
    std::optional<std::chrono::nanoseconds> duration;
    std::optional<std::string> error;  // the output's, or the failed download's
    // A track heard before this one that ended by its failed download or decoder while a next
    // took over: in one status after the change only (several, one per status, oldest first).
    std::optional<FailedTrack> failed_before;
};

// At most one Player at a time, under a lock held for each whole engine call. A track opens
// outside that lock, under the start lock: a status poll or a stop never waits for an open.
struct PlayerSlot {
    std::mutex start_mutex;  // before `mutex` when both are held
    std::mutex mutex;
    std::optional<engine::player::Player> player;
    std::atomic<bool> starting{false};  // a start is between the old player's stop and the new one
    std::atomic<bool> holds_player{false};  // whether `player` is set: changed under `mutex`, read without it
    // The track last seen audible (its token and file) and the token of the last failed track
    // told, in a `failed_before` or as a stopped track; under `mutex`.
    std::optional<std::pair<std::uint64_t, std::filesystem::path>> heard;
    std::optional<std::uint64_t> failure_told;
    // The lines that say what the stored player plays, told once it has played past where it
    // started: a track never heard is never logged as playing. Under `mutex`.
    std::vector<std::pair<support::LogLevel, std::string>> start_untold;
    std::chrono::nanoseconds started_at{0};
};

// Copies share the slot and the sound settings.
struct PlayerHandle {
    std::filesystem::path data_dir;  // output.json is read again at every track start
    std::shared_ptr<PlayerSlot> player_slot;
    std::shared_ptr<engine::DspShared> dsp_shared;
};

// An empty slot and the default sound settings (no processing at all).
PlayerHandle player_handle_new(std::filesystem::path data_dir);

// Stops the current player, opens the track on the output the settings name and stores the new
// player; on failure the slot stays empty and the engine's text is returned. A start that is
// `superseded` (during its open or before it stores the player) fails without playing: an open
// waiting for a download gives up at once.
support::Status start_playback(const PlayerHandle& handle, const PlayRequest& request,
                               const Superseded& superseded = {});
// None without a player or once it stopped.
std::optional<PlayerStatus> player_status(const PlayerHandle& handle);
// The same without waiting for the slot: none while a start or a stop holds it.
std::optional<std::optional<PlayerStatus>> try_player_status(const PlayerHandle& handle);
// True while a start runs: the slot is empty then, but not for long.
bool start_in_progress(const PlayerHandle& handle);
// Whether the slot holds a player. Never waits: without one, `player_status` is known to be none.
bool holds_player(const PlayerHandle& handle);
// Whether the player in the slot has played everything it will (Finished); none while the slot is
// busy. Never waits, so a task of the runtime may ask.
std::optional<bool> player_finished(const PlayerHandle& handle);
void seek_playback(const PlayerHandle& handle, std::chrono::nanoseconds position);
void stop_playback(const PlayerHandle& handle);
// Failures are only logged.
void pause_playback(const PlayerHandle& handle);
void resume_playback(const PlayerHandle& handle);
// Asked with the file of the track being heard.
using StillWanted = std::function<bool(const std::filesystem::path& heard)>;
// Queues the track to follow the current one; none clears a queued one. With a player there,
// `still_wanted` is asked under the slot's lock first: false leaves the player as it is, and what
// the caller records of the queued track it records in that step, so that no newer start slips in
// between.
void set_next_track(const PlayerHandle& handle, const std::optional<NextTrack>& next,
                    const StillWanted& still_wanted = {});
// The `settings` object of a `dsp` command; never waits for the player slot.
void apply_dsp_settings(const PlayerHandle& handle, const support::Json& settings);

}  // namespace veltaro_output::player
