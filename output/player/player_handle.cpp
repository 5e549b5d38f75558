// The player bridge: opens tracks on the output the settings name, forwards the Core's control
// commands to the current Player and hands the Core's sound settings to every player's output.

#include "output/player/player_handle.h"

#include "engine/media.h"
#include "engine/output/null.h"
#include "engine/output/device/device_output.h"
#include "output/config/data_files.h"
#include "output/player/dsp_settings.h"
#include "support/log.h"

#include <fmt/format.h>

#include <utility>

namespace veltaro_output::player {
namespace {

constexpr std::string_view kTarget = "veltaro_output::player";

namespace text {
constexpr const char* playing = "재생: {} → {}";
constexpr const char* signal_path = "원본을 바꾸는 처리: {}";
constexpr const char* pause_failed = "일시정지 실패: {}";
constexpr const char* resume_failed = "다시 재생 실패: {}";
constexpr const char* superseded = "새 명령이 와서 곡을 열다 말았어요";
constexpr const char* download_cut = "음원을 끝까지 받지 못해 곡을 끝냈어요: {}";
}  // namespace text

using engine::player::Player;
using engine::player::TrackRequest;

std::chrono::nanoseconds from_ms(std::uint32_t ms) {
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds(std::uint64_t{ms % 1000} * 1'000'000);
}

std::unique_ptr<engine::output::AudioOutput> output_for(const config::Settings& settings) {
    if (settings.device == "null") return std::make_unique<engine::output::NullOutput>();
    // An empty identifier selects the default endpoint; the drive mode is chosen automatically.
    return std::make_unique<engine::output::device::DeviceOutput>(settings.device);
}

std::string_view state_text(engine::player::PlaybackState state) {
    switch (state) {
    case engine::player::PlaybackState::Playing: return "playing";
    case engine::player::PlaybackState::Paused: return "paused";
    case engine::player::PlaybackState::Finished: return "finished";
    case engine::player::PlaybackState::Stopped: break;
    }
    return {};
}

void log_track_start(const Player& player, const std::filesystem::path& path) {
    support::log_info(kTarget, text::playing, path.filename().string(), player.format().describe());
    auto lines = player.signal_path();
    if (!lines.empty()) support::log_info(kTarget, text::signal_path, fmt::join(lines, ", "));
    if (const auto& note = player.format().device_note) support::log_warn(kTarget, "{}", *note);
}

// Marks the slot as starting for its lifetime.
class StartingMark {
public:
    explicit StartingMark(PlayerSlot& slot) : slot_(slot) { slot_.starting = true; }
    ~StartingMark() { slot_.starting = false; }
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;

private:
    PlayerSlot& slot_;
};

// The slot's player is set and taken only through these two, under the slot's lock, so that
// `holds_player` always says what the slot holds.
void store(PlayerSlot& slot, Player player) {
    slot.player.emplace(std::move(player));
    slot.holds_player = true;
    slot.cut_logged = false;
}

// The failure of the download of `path`, when it has failed.
std::optional<std::string> download_error(const std::filesystem::path& path) {
    auto state = engine::StreamRegistry::global().find(path);
    return state ? state->error() : std::nullopt;
}

std::optional<Player> take(PlayerSlot& slot) {
    slot.holds_player = false;
    return std::exchange(slot.player, std::nullopt);
}

// The status of the player in `slot`, whose lock the caller holds.
std::optional<PlayerStatus> status_in(PlayerSlot& slot) {
    if (!slot.player) return std::nullopt;
    engine::player::PlaybackStatus status = slot.player->status();
    if (status.state == engine::player::PlaybackState::Stopped) return std::nullopt;
    // The decoder ends a track at the end of what arrived: when that was because the download
    // failed, the track was not heard to its end, and the Core must not take it for finished.
    if (status.state == engine::player::PlaybackState::Finished) {
        if (auto cut = download_error(status.info.path)) {
            if (!std::exchange(slot.cut_logged, true)) support::log_warn(kTarget, text::download_cut, *cut);
            return PlayerStatus{"stopped", status.token, status.position, status.duration, std::move(cut)};
        }
        // Nor a track its decoder gave up on.
        if (status.ended_by_failure) {
            return PlayerStatus{"stopped", status.token, status.position, status.duration, std::move(status.error)};
        }
    }
    return PlayerStatus{std::string(state_text(status.state)), status.token, status.position, status.duration,
                        std::move(status.error)};
}

}  // namespace

PlayerHandle player_handle_new(std::filesystem::path data_dir) {
    return PlayerHandle{std::move(data_dir), std::make_shared<PlayerSlot>(), engine::DspShared::create()};
}

support::Status start_playback(const PlayerHandle& handle, const PlayRequest& request,
                               const Superseded& superseded) {
    // Read at every start, so a change made with `set` applies from the next track.
    const config::Settings settings = config::load_settings(handle.data_dir);
    const auto overtaken = [&superseded] { return superseded && superseded(); };

    std::lock_guard start_lock(handle.player_slot->start_mutex);
    const StartingMark starting(*handle.player_slot);
    // Only one output is open at a time: the old player goes before the new output is created.
    stop_playback(handle);
    // The signal path logged for this track shows its own normalisation gain: the render thread
    // records it only with the track's first frame, and until then the last track's would show.
    handle.dsp_shared->set_normalization_db(request.settings.gain_db.value_or(0.0f));

    // A track that is opened starts without a cross-fade; only a queued next track fades in.
    TrackRequest track{engine::media_location_for(request.path), request.settings.gain_db,
                       std::chrono::nanoseconds{0}, request.settings.token};
    engine::player::PlayerOptions options;
    if (settings.upsample != 0) options.upsample = settings.upsample;
    options.dsd_dop = settings.dsd_dop;
    options.cancelled = superseded;
    options.start = request.start;
    options.paused = request.paused;

    auto opened = Player::open(std::move(track), output_for(settings), settings.exclusive, handle.dsp_shared,
                               options);
    if (overtaken()) return support::fail(text::superseded);
    if (!opened) return support::fail(opened.error().display());
    Player player = std::move(*opened);
    // Declared after `player`, so a player that is not stored stops once the lock is released.
    std::lock_guard lock(handle.player_slot->mutex);
    // Looked at under the slot's lock: a stop made after whatever supersedes this start either
    // finds the player stored here or has it refused by this check.
    if (overtaken()) return support::fail(text::superseded);
    log_track_start(player, request.path);
    store(*handle.player_slot, std::move(player));
    return {};
}

std::optional<PlayerStatus> player_status(const PlayerHandle& handle) {
    std::lock_guard lock(handle.player_slot->mutex);
    return status_in(*handle.player_slot);
}

std::optional<std::optional<PlayerStatus>> try_player_status(const PlayerHandle& handle) {
    std::unique_lock lock(handle.player_slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return status_in(*handle.player_slot);
}

bool start_in_progress(const PlayerHandle& handle) { return handle.player_slot->starting.load(); }

bool holds_player(const PlayerHandle& handle) { return handle.player_slot->holds_player.load(); }

std::optional<bool> player_finished(const PlayerHandle& handle) {
    std::unique_lock lock(handle.player_slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    const auto& player = handle.player_slot->player;
    return player && player->status().state == engine::player::PlaybackState::Finished;
}

void seek_playback(const PlayerHandle& handle, std::chrono::nanoseconds position) {
    std::lock_guard lock(handle.player_slot->mutex);
    if (handle.player_slot->player) handle.player_slot->player->seek(position);
}

void stop_playback(const PlayerHandle& handle) {
    std::lock_guard lock(handle.player_slot->mutex);
    if (auto player = take(*handle.player_slot)) player->stop();
}

void pause_playback(const PlayerHandle& handle) {
    std::lock_guard lock(handle.player_slot->mutex);
    if (!handle.player_slot->player) return;
    if (auto paused = handle.player_slot->player->pause(); !paused)
        support::log_warn(kTarget, text::pause_failed, paused.error().display());
}

void resume_playback(const PlayerHandle& handle) {
    std::lock_guard lock(handle.player_slot->mutex);
    if (!handle.player_slot->player) return;
    if (auto resumed = handle.player_slot->player->resume(); !resumed)
        support::log_warn(kTarget, text::resume_failed, resumed.error().display());
}

void set_next_track(const PlayerHandle& handle, const std::optional<NextTrack>& next,
                    const StillWanted& still_wanted) {
    std::lock_guard lock(handle.player_slot->mutex);
    if (!handle.player_slot->player) return;
    // After a gapless change the track heard is the one queued before, not the one opened.
    if (still_wanted && !still_wanted(handle.player_slot->player->status().info.path)) return;
    if (!next) {
        handle.player_slot->player->queue_next(std::nullopt);
        return;
    }
    TrackRequest track{engine::media_location_for(next->path), next->settings.gain_db, std::chrono::nanoseconds{0},
                       next->settings.token};
    handle.player_slot->player->queue_next(std::move(track).with_crossfade(from_ms(next->settings.crossfade_ms)));
}

void apply_dsp_settings(const PlayerHandle& handle, const support::Json& settings) {
    handle.dsp_shared->set_settings(dsp_settings_from_json(settings));
}

}  // namespace veltaro_output::player
