// The renderer commands: play, next, seek, stop, pause, resume and dsp.

#include "output/link/commands.h"

#include "output/link/fetch.h"
#include "output/link/status.h"
#include "output/net/async.h"
#include "output/net/async_queue.h"
#include "output/net/runtime.h"
#include "support/log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace veltaro_output::link {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "veltaro_output::link";

namespace text {
constexpr const char* spotify_only = "Spotify 곡은 Veltaro PC 앱에서만 재생돼요";
constexpr const char* command_failed = "재생 오류: {}";
constexpr const char* prefetch_failed = "다음 곡을 미리 받지 못함: {}";
}  // namespace text

constexpr std::string_view kSpotifyPrefix = "spotify:";
bool is_spotify(const std::string& track_id) { return track_id.starts_with(kSpotifyPrefix); }

// One player call as one job on the blocking pool; a job that ends abnormally fails the command
// with the runtime's text. Jobs capture only references to what the awaiting command keeps alive:
// g++ 12 destroys a job's non-trivial captures twice on the way through the pool.
template <typename F>
asio::awaitable<support::Status> player_job(net::Runtime& runtime, F f) {
    try {
        co_return co_await net::run_blocking(runtime.blocking_pool(), std::move(f));
    } catch (const std::exception& e) {
        co_return support::fail(e.what());
    }
}

template <typename F>
asio::awaitable<support::Status> player_call(net::Runtime& runtime, F f) {
    co_return co_await player_job(runtime, [&f]() -> support::Status {
        f();
        return {};
    });
}

asio::awaitable<support::Status> play(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                      std::uint64_t generation, const RenderCommand& command) {
    PlaybackController& c = *controller;
    if (c.play_generation.load() != generation) co_return support::Status{};
    const std::string track_id = text_of(command, "track_id").value_or("");
    if (is_spotify(track_id)) co_return support::fail(spotify_only_message());
    // Overtaken while the download head was awaited: the fetch gives up (and the loop reports nothing).
    auto path = co_await fetch_track(controller, generation, track_id, text_of(command, "rev").value_or(""));
    if (!path) co_return std::unexpected(path.error());
    // Overtaken just as the head came: the download goes on and its file stays cached.
    if (c.play_generation.load() != generation) co_return support::Status{};

    player::PlayRequest request{*path, play_settings(command), from_ms(unsigned_or_zero(command, "start_ms")),
                                support::json_field_or<bool>(command, "paused", false)};
    // A newer play or stop, or the controller given up, ends the start; an open waiting for a
    // stalled download gives up at once.
    const player::Superseded superseded = [&c, generation] { return c.play_generation.load() != generation; };
    {
        std::lock_guard lock(c.in_use_files_mutex);
        c.in_use_files.assign({*path});
    }
    co_return co_await player_job(
        runtime, [&c, &request, &superseded] { return player::start_playback(c.player_handle, request, superseded); });
}

asio::awaitable<support::Status> next(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                      std::uint64_t generation, const RenderCommand& command) {
    PlaybackController& c = *controller;
    const std::uint64_t ticket = c.prefetch_generation.fetch_add(1) + 1;
    auto clear = [&c] { player::set_next_track(c.player_handle, std::nullopt); };
    const auto track_id = text_of(command, "track_id");
    if (!track_id || is_spotify(*track_id)) co_return co_await player_call(runtime, clear);

    auto path = co_await fetch_track(controller, generation, *track_id, text_of(command, "rev").value_or(""));
    if (!path) {
        support::log_warn(kTarget, text::prefetch_failed, path.error().text);
        co_return co_await player_call(runtime, clear);
    }
    if (c.play_generation.load() != generation || c.prefetch_generation.load() != ticket) co_return support::Status{};
    {
        std::lock_guard lock(c.in_use_files_mutex);
        c.in_use_files.resize(std::min<std::size_t>(c.in_use_files.size(), 1));
        c.in_use_files.push_back(*path);
    }
    const std::optional<player::NextTrack> next_track = player::NextTrack{*path, play_settings(command)};
    co_return co_await player_call(runtime, [&c, &next_track] { player::set_next_track(c.player_handle, next_track); });
}

}  // namespace

std::string spotify_only_message() { return text::spotify_only; }

asio::awaitable<support::Status> execute_command(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                                 std::uint64_t generation, const RenderCommand& command,
                                                 std::string_view cmd) {
    const player::PlayerHandle& handle = controller->player_handle;  // kept alive by `controller`
    if (cmd == "play") co_return co_await play(runtime, std::move(controller), generation, command);
    if (cmd == "next") co_return co_await next(runtime, std::move(controller), generation, command);
    if (cmd == "seek") {
        const auto position = from_ms(unsigned_or_zero(command, "ms"));
        co_return co_await player_call(runtime, [&handle, position] { player::seek_playback(handle, position); });
    }
    if (cmd == "stop") {
        // The stopped track's file is no longer in use (a live stream's download ends with it).
        {
            std::lock_guard lock(controller->in_use_files_mutex);
            controller->in_use_files.clear();
        }
        co_return co_await player_call(runtime, [&handle] { player::stop_playback(handle); });
    }
    if (cmd == "pause") co_return co_await player_call(runtime, [&handle] { player::pause_playback(handle); });
    if (cmd == "resume") co_return co_await player_call(runtime, [&handle] { player::resume_playback(handle); });
    if (cmd == "dsp") {
        const support::Json settings = dsp_settings_of(command);
        co_return co_await player_call(runtime, [&handle, &settings] { player::apply_dsp_settings(handle, settings); });
    }
    co_return support::Status{};
}

asio::awaitable<void> command_loop(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                   std::shared_ptr<CommandQueue> commands) {
    while (auto item = co_await commands->pop()) {
        const std::string cmd = text_of(item->command, "cmd").value_or("");
        support::Status result;
        try {
            result = co_await execute_command(runtime, controller, item->generation, item->command, cmd);
        } catch (const std::exception& e) {
            result = support::fail(e.what());
        }
        if (result) continue;
        if (cmd == "play" && controller->play_generation.load() != item->generation) continue;  // superseded
        support::log_warn(kTarget, text::command_failed, result.error().text);
        send_to_core(*controller, failed_command_status(result.error().text, unsigned_or_zero(item->command, "token")));
    }
}

}  // namespace veltaro_output::link
