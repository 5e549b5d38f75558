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

// What the player plays, as the lines to log once it is heard.
std::vector<std::pair<support::LogLevel, std::string>> track_start_lines(const Player& player,
                                                                        const std::filesystem::path& path) {
    std::vector<std::pair<support::LogLevel, std::string>> out;
    out.emplace_back(support::LogLevel::Info,
                     fmt::format(text::playing, path.filename().string(), player.format().describe()));
    auto lines = player.signal_path();
    if (!lines.empty()) out.emplace_back(support::LogLevel::Info, fmt::format(text::signal_path, fmt::join(lines, ", ")));
    if (const auto& note = player.format().device_note) out.emplace_back(support::LogLevel::Warn, *note);
    return out;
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
void store(PlayerSlot& slot, Player player, std::vector<std::pair<support::LogLevel, std::string>> start_lines,
           std::chrono::nanoseconds start) {
    slot.player.emplace(std::move(player));
    slot.start_untold = std::move(start_lines);
    slot.started_at = start;
    slot.holds_player = true;
    slot.heard.reset();
    slot.failure_told.reset();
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

// The failed track that a next took over from, to tell in this status of the player in `slot`:
// one at a time, oldest first. A track that ended at the end of what its download brought, and a
// track its decoder gave up on (which the engine keeps until told), are both not heard to their
// end, and the Core hears their failure whatever plays after them; a download's failure comes
// before the decoder's. (The download has logged its own.) A track told once is not told again.
std::optional<FailedTrack> failure_to_tell(PlayerSlot& slot, const engine::player::PlaybackStatus& status) {
    std::optional<FailedTrack> told;
    if (slot.heard && slot.heard->second != status.info.path && slot.heard->first != slot.failure_told) {
        if (auto cut = download_error(slot.heard->second)) told = FailedTrack{slot.heard->first, std::move(*cut)};
    }
    for (const engine::player::FailedTrack& failed : status.failed_before) {
        if (told && failed.token != told->token) break;  // for a later status
        if (!told && failed.token != slot.failure_told)
            told = FailedTrack{failed.token, download_error(failed.path).value_or(failed.error)};
        slot.player->forget_failed_before(failed.number);
    }
    if (told) slot.failure_told = told->token;
    return told;
}

// The status of the player in `slot`, whose lock the caller holds.
std::optional<PlayerStatus> status_in(PlayerSlot& slot) {
    if (!slot.player) return std::nullopt;
    engine::player::PlaybackStatus status = slot.player->status();
    if (status.state == engine::player::PlaybackState::Stopped) return std::nullopt;
    auto told_before = failure_to_tell(slot, status);
    slot.heard.emplace(status.token, status.info.path);
    if (!slot.start_untold.empty() && status.position > slot.started_at) {
        for (const auto& [level, line] : std::exchange(slot.start_untold, {})) support::log(level, kTarget, "{}", line);
    }
    if (status.state == engine::player::PlaybackState::Finished) {
        // The same for the last track, told as stopped: the Core hears it then, and not again.
        auto error = download_error(status.info.path);
        if (!error && status.ended_by_failure) error = std::move(status.error);
        if (error) {
            slot.failure_told = status.token;
            return PlayerStatus{"stopped", status.token, status.position, status.duration, std::move(error),
                                std::move(told_before)};
        }
    }
    return PlayerStatus{std::string(state_text(status.state)), status.token, status.position, status.duration,
                        std::move(status.error), std::move(told_before)};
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
    auto start_lines = track_start_lines(player, request.path);
    store(*handle.player_slot, std::move(player), std::move(start_lines), request.start);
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
    if (!handle.player_slot->player) return;
    handle.player_slot->player->seek(position);
    // The track plays again, and may fail again.
    handle.player_slot->failure_told.reset();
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
