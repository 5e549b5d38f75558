// The renderer commands: play, next, seek, stop, pause, resume and dsp.

#include "output/link/commands.h"

#include "output/link/fetch.h"
#include "output/link/status.h"
#include "output/net/async.h"
#include "output/net/async_queue.h"
#include "output/net/runtime.h"
#include "support/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Set once, when a command that runs beside the loop has ended. Any number of tasks wait for it,
// from any of the runtime's threads, without blocking one.
class Ended {
public:
    void set() {
        std::vector<std::shared_ptr<Bell>> waiting;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            waiting.swap(waiting_);
        }
        for (const auto& bell : waiting) bell->try_send(boost::system::error_code{});
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    asio::awaitable<void> wait() {
        auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mutex_);
            if (ended_) co_return;
            waiting_.push_back(bell);
        }
        co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
    }

private:
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::shared_ptr<Bell>> waiting_;
};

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
    // Overtaken since the fetch: nothing starts (the download ends unless a player reaches its file).
    if (c.play_generation.load() != generation) co_return support::Status{};

    player::PlayRequest request{*path, play_settings(command), from_ms(unsigned_or_zero(command, "start_ms")),
                                support::json_field_or<bool>(command, "paused", false)};
    // A newer play or stop, or the controller given up, ends the start; an open waiting for a
    // stalled download gives up at once.
    const player::Superseded superseded = [&c, generation] { return c.play_generation.load() != generation; };
    // The files of the player being replaced stay in use until the start has stopped it: a
    // download ended under a player that still reads it would be that player's failure.
    {
        std::lock_guard lock(c.in_use_files_mutex);
        if (std::ranges::find(c.in_use_files, *path) == c.in_use_files.end()) c.in_use_files.push_back(*path);
    }
    auto started = co_await player_job(
        runtime, [&c, &request, &superseded] { return player::start_playback(c.player_handle, request, superseded); });
    {
        // The old player is gone either way (a newer play waits for this one); the new one, if it
        // started, uses its file alone.
        std::lock_guard lock(c.in_use_files_mutex);
        if (started) {
            c.in_use_files.assign({*path});
        } else {
            c.in_use_files.clear();
        }
    }
    co_return started;
}

// `ticket` is the value of `prefetch_generation` that this `next` raised it to. `play_in_flight`,
// when set, is the play this next was sent after, still opening when the next came.
asio::awaitable<support::Status> next(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                      std::uint64_t generation, std::uint64_t ticket, const RenderCommand& command,
                                      std::shared_ptr<Ended> play_in_flight) {
    PlaybackController& c = *controller;
    // The newest word about the next track wins: a newer next, play or stop makes this one void.
    const auto current = [&c, generation, ticket] {
        return c.play_generation.load() == generation && c.prefetch_generation.load() == ticket;
    };
    if (!current()) co_return support::Status{};
    // Without a track (none named, a Spotify id, or a failed download) the successor is cleared.
    std::optional<player::NextTrack> next_track;
    const Running running;
    const auto track_id = text_of(command, "track_id");
    if (track_id && !is_spotify(*track_id)) {
        FetchClaim claim{generation, ticket, running.flag()};
        auto path = co_await fetch_track(controller, std::move(claim), *track_id, text_of(command, "rev").value_or(""));
        if (!current()) co_return support::Status{};
        if (path) {
            next_track = player::NextTrack{*path, play_settings(command)};
        } else {
            support::log_warn(kTarget, text::prefetch_failed, path.error().text);
        }
    }
    // It follows the play it was sent after: that play's player, once it has one (a play that
    // failed leaves none, and then there is nothing to queue to).
    if (play_in_flight) co_await play_in_flight->wait();
    // Checked and recorded under the slot's lock, so that what is queued and what is in use agree.
    const auto queue = [&c, &current, &next_track](const std::filesystem::path& heard) {
        if (!current()) return false;
        // In use: what the player may still reach, the track heard and its new successor. The
        // successor replaced or cleared, and a track played before the one heard, are not.
        std::lock_guard lock(c.in_use_files_mutex);
        std::vector<std::filesystem::path> reachable;
        if (!heard.empty()) {
            reachable.push_back(heard);
        } else if (!c.in_use_files.empty()) {
            reachable.push_back(c.in_use_files.front());
        }
        if (next_track && std::ranges::find(reachable, next_track->path) == reachable.end())
            reachable.push_back(next_track->path);
        c.in_use_files = std::move(reachable);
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

// A play runs beside the loop, so that a next sent after it fetches while it opens; a next, so that
// its download head holds up no later command. `ended` hears when the command has ended.
asio::awaitable<void> run_beside(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                 QueuedCommand item, std::string cmd, std::uint64_t ticket,
                                 std::shared_ptr<Ended> play_in_flight, std::shared_ptr<Ended> ended) {
    support::Status result;
    try {
        if (cmd == "play") {
            result = co_await play(runtime, controller, item.generation, item.command);
        } else {
            result =
                co_await next(runtime, controller, item.generation, ticket, item.command, std::move(play_in_flight));
        }
    } catch (const std::exception& e) {
        result = support::fail(e.what());
    }
    // Whatever became of a play, the Core hears the state that follows it, even when that equals
    // the last report (a stop while the track was opening).
    if (cmd == "play") controller->status_resend = true;
    report_failure(*controller, cmd, item, result);
    ended->set();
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
        co_return co_await next(runtime, std::move(controller), generation, ticket, command, nullptr);
    }
    if (cmd == "seek") {
        const auto position = from_ms(unsigned_or_zero(command, "ms"));
        co_return co_await player_call(runtime, [&handle, position] { player::seek_playback(handle, position); });
    }
    if (cmd == "stop") {
        auto stopped = co_await player_call(runtime, [&handle] { player::stop_playback(handle); });
        // Only now is the stopped track's file no longer in use (a live stream's download ends with
        // it): a download ended before would fail under the player still reading it.
        std::lock_guard lock(controller->in_use_files_mutex);
        controller->in_use_files.clear();
        co_return stopped;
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
    std::vector<std::shared_ptr<Ended>> beside;  // the commands started beside the loop
    std::shared_ptr<Ended> play_in_flight;       // the latest play started
    while (auto item = co_await commands->pop()) {
        const std::string cmd = text_of(item->command, "cmd").value_or("");
        std::erase_if(beside, [](const auto& ended) { return ended->ended(); });
        if (cmd == "next" || cmd == "play") {
            // Plays keep their order; a newer one has already made an older one's open give up.
            if (cmd == "play" && play_in_flight) co_await play_in_flight->wait();
            // A next's ticket is taken here, in queue order: a later next always holds a newer one.
            const std::uint64_t ticket = cmd == "next" ? controller->prefetch_generation.fetch_add(1) + 1 : 0;
            auto ended = std::make_shared<Ended>();
            asio::co_spawn(runtime.io(),
                           run_beside(runtime, controller, std::move(*item), cmd, ticket, play_in_flight, ended),
                           asio::detached);
            if (cmd == "play") play_in_flight = ended;
            beside.push_back(std::move(ended));
            continue;
        }
        // Every other command acts on what the play before it brought.
        if (play_in_flight) co_await play_in_flight->wait();
        support::Status result;
        try {
            result = co_await execute_command(runtime, controller, item->generation, item->command, cmd);
        } catch (const std::exception& e) {
            result = support::fail(e.what());
        }
        report_failure(*controller, cmd, *item, result);
    }
    // The loop ends with the commands it started.
    for (const auto& ended : beside) co_await ended->wait();
}

}  // namespace veltaro_output::link
