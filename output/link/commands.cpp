// The renderer commands: play, next, seek, stop, pause, resume and dsp.

#include "output/link/commands.h"

#include "output/link/fetch.h"
#include "output/link/status.h"
#include "output/net/async.h"
#include "output/net/async_queue.h"
#include "output/net/runtime.h"
#include "support/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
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

// Set while a command is at work on the track it fetched; cleared when it is done with it.
class Running {
public:
    Running() : flag_(std::make_shared<std::atomic<bool>>(true)) {}
    ~Running() { flag_->store(false); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

asio::awaitable<support::Status> play(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                      std::uint64_t generation, const RenderCommand& command) {
    PlaybackController& c = *controller;
    if (c.play_generation.load() != generation) co_return support::Status{};
    const std::string track_id = text_of(command, "track_id").value_or("");
    if (is_spotify(track_id)) co_return support::fail(spotify_only_message());
    const Running running;
    FetchClaim claim{generation, std::nullopt, running.flag()};
    // Overtaken while the download head was awaited: the fetch gives up (and the loop reports nothing).
    auto path = co_await fetch_track(controller, std::move(claim), track_id, text_of(command, "rev").value_or(""));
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
    auto started = co_await player_job(
        runtime, [&c, &request, &superseded] { return player::start_playback(c.player_handle, request, superseded); });
    if (!started) {
        // No player uses the file.
        std::lock_guard lock(c.in_use_files_mutex);
        std::erase(c.in_use_files, *path);
    }
    co_return started;
}

// `ticket` is the value of `prefetch_generation` that this `next` raised it to.
asio::awaitable<support::Status> next(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                      std::uint64_t generation, std::uint64_t ticket, const RenderCommand& command) {
    PlaybackController& c = *controller;
    // The newest word about the next track wins: a newer next, play or stop makes this one void.
    const auto current = [&c, generation, ticket] {
        return c.play_generation.load() == generation && c.prefetch_generation.load() == ticket;
    };
    if (!current()) co_return support::Status{};
    const std::optional<player::NextTrack> none;
    auto clear = [&c, &none, &current] { player::set_next_track(c.player_handle, none, current); };
    const auto track_id = text_of(command, "track_id");
    if (!track_id || is_spotify(*track_id)) co_return co_await player_call(runtime, clear);

    const Running running;
    FetchClaim claim{generation, ticket, running.flag()};
    auto path = co_await fetch_track(controller, std::move(claim), *track_id, text_of(command, "rev").value_or(""));
    if (!current()) co_return support::Status{};
    if (!path) {
        support::log_warn(kTarget, text::prefetch_failed, path.error().text);
        co_return co_await player_call(runtime, clear);
    }
    const std::optional<player::NextTrack> next_track = player::NextTrack{*path, play_settings(command)};
    // Checked and recorded under the slot's lock, so that what is queued and what is in use agree.
    const auto queue = [&c, &current, &next_track] {
        if (!current()) return false;
        std::lock_guard lock(c.in_use_files_mutex);
        c.in_use_files.resize(std::min<std::size_t>(c.in_use_files.size(), 1));
        c.in_use_files.push_back(next_track->path);
        return true;
    };
    co_return co_await player_call(runtime,
                                   [&c, &next_track, &queue] { player::set_next_track(c.player_handle, next_track, queue); });
}

// A failed command is logged and reported as stopped, but a play that was superseded is not.
void report_failure(PlaybackController& c, std::string_view cmd, const QueuedCommand& item,
                    const support::Status& result) {
    if (result) return;
    if (cmd == "play" && c.play_generation.load() != item.generation) return;
    support::log_warn(kTarget, text::command_failed, result.error().text);
    send_to_core(c, failed_command_status(result.error().text, unsigned_or_zero(item.command, "token")));
}

// A `next` runs beside the commands after it, so that a slow download head holds up none of them;
// `done` hears when it has ended.
asio::awaitable<void> prefetch(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                               QueuedCommand item, std::uint64_t ticket, std::shared_ptr<net::AsyncQueue<bool>> done) {
    support::Status result;
    try {
        result = co_await next(runtime, controller, item.generation, ticket, item.command);
    } catch (const std::exception& e) {
        result = support::fail(e.what());
    }
    report_failure(*controller, "next", item, result);
    done->push(true);
}

}  // namespace

std::string spotify_only_message() { return text::spotify_only; }

asio::awaitable<support::Status> execute_command(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                                 std::uint64_t generation, const RenderCommand& command,
                                                 std::string_view cmd) {
    const player::PlayerHandle& handle = controller->player_handle;  // kept alive by `controller`
    if (cmd == "play") co_return co_await play(runtime, std::move(controller), generation, command);
    if (cmd == "next") {
        const std::uint64_t ticket = controller->prefetch_generation.fetch_add(1) + 1;
        co_return co_await next(runtime, std::move(controller), generation, ticket, command);
    }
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
        const support::Json& settings = dsp_settings_of(command);  // `command` outlives the call
        co_return co_await player_call(runtime, [&handle, &settings] { player::apply_dsp_settings(handle, settings); });
    }
    co_return support::Status{};
}

asio::awaitable<void> command_loop(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                   std::shared_ptr<CommandQueue> commands) {
    auto prefetches_done = std::make_shared<net::AsyncQueue<bool>>(co_await asio::this_coro::executor);
    std::size_t prefetches = 0;
    while (auto item = co_await commands->pop()) {
        const std::string cmd = text_of(item->command, "cmd").value_or("");
        if (cmd == "next") {
            // Its ticket is taken here, in queue order: a later next always holds a newer one.
            const std::uint64_t ticket = controller->prefetch_generation.fetch_add(1) + 1;
            asio::co_spawn(runtime.io(), prefetch(runtime, controller, std::move(*item), ticket, prefetches_done),
                           asio::detached);
            ++prefetches;
            continue;
        }
        support::Status result;
        try {
            result = co_await execute_command(runtime, controller, item->generation, item->command, cmd);
        } catch (const std::exception& e) {
            result = support::fail(e.what());
        }
        // Whatever became of a play, the Core hears the state that follows it, even when that
        // equals the last report (a stop while the track was opening).
        if (cmd == "play") controller->status_resend = true;
        report_failure(*controller, cmd, *item, result);
    }
    // The loop ends with the prefetches it started.
    for (; prefetches > 0; --prefetches) co_await prefetches_done->pop();
}

}  // namespace veltaro_output::link
