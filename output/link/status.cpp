// Status reporting to the Core.

#include "output/link/status.h"

#include "output/net/async.h"
#include "output/net/async_queue.h"
#include "output/net/runtime.h"

#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <utility>

namespace veltaro_output::link {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr milliseconds kJumpSlack{1500};
// Ticks a start may spend opening its track, after it stopped the previous player, before the
// Core hears "stopped": a quick open between two tracks shows no stop, a stalled one (waiting
// for its download) does not leave the old track "playing".
constexpr int kQuietOpenTicks = 4;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

std::uint64_t position_of(const support::Json& message) {
    return support::json_field<std::uint64_t>(message, "position_ms").value_or(0);
}

// Whether the two messages differ in anything but the position, compared in place: a tick that
// finds nothing new copies nothing.
bool differ_beyond_position(const support::Json& a, const support::Json& b) {
    if (!a.is_object() || !b.is_object()) return a != b;
    const auto counted = [](const support::Json& m) { return m.size() - (m.contains("position_ms") ? 1 : 0); };
    if (counted(a) != counted(b)) return true;
    for (auto entry = a.begin(); entry != a.end(); ++entry) {
        if (entry.key() == "position_ms") continue;
        const auto other = b.find(entry.key());
        if (other == b.end() || *other != entry.value()) return true;
    }
    return false;
}

}  // namespace

support::Json render_status(const std::optional<player::PlayerStatus>& status) {
    if (!status) return support::Json{{"state", "stopped"}, {"token", 0}, {"type", "render_status"}};
    // A track that ended by a failure is reported as any failed play.
    if (status->state == "stopped") return failed_command_status(status->error.value_or(""), status->token);
    return support::Json{
        {"duration_ms", status->duration ? support::Json(whole_ms(*status->duration)) : support::Json(nullptr)},
        {"error", status->error ? support::Json(*status->error) : support::Json(nullptr)},
        {"position_ms", whole_ms(status->position)},
        {"state", status->state},
        {"token", status->token},
        {"type", "render_status"},
    };
}

support::Json failed_command_status(std::string error, std::uint64_t token) {
    return support::Json{{"error", std::move(error)}, {"state", "stopped"}, {"token", token}, {"type", "render_status"}};
}

bool status_worth_sending(const support::Json& message, const std::optional<SentStatus>& last,
                          std::chrono::steady_clock::time_point now) {
    if (!last) return true;
    if (differ_beyond_position(message, last->message)) return true;
    const std::uint64_t a = position_of(message);
    const std::uint64_t b = position_of(last->message);
    const std::uint64_t moved = a > b ? a - b : b - a;
    const auto elapsed = now - last->at;
    if (moved > whole_ms(elapsed) + static_cast<std::uint64_t>(kJumpSlack.count())) return true;
    return moved != 0 && elapsed >= std::chrono::seconds(1);
}

asio::awaitable<void> status_reporter(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                      StatusTimings timings) {
    PlaybackController& c = *controller;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<SentStatus> last;
    bool online = false;
    int opening_ticks = 0;  // consecutive ticks that found a start opening with the slot empty
    for (;;) {
        timer.expires_after(timings.tick);
        co_await timer.async_wait(asio::use_awaitable);
        if (c.closed.load()) co_return;
        if (c.status_resend.exchange(false)) last.reset();
        bool session_up;
        {
            std::lock_guard lock(c.outgoing_mutex);
            session_up = c.outgoing != nullptr;
        }
        if (!session_up) {
            online = false;
            continue;
        }
        if (!online) {
            last.reset();
            online = true;
        }

        const bool holds_player = player::holds_player(c.player_handle);
        opening_ticks = !holds_player && player::start_in_progress(c.player_handle) ? opening_ticks + 1 : 0;
        if (opening_ticks > 0 && opening_ticks < kQuietOpenTicks) continue;
        std::optional<player::PlayerStatus> status;
        // Without a player the answer is known without the slot's lock: no job, no pool thread woken.
        // With one in a free slot it is read here, which wakes no pool thread and no worker for the
        // job's end; only a slot that a start or a stop holds is waited for, on the pool.
        if (holds_player) {
            try {
                if (auto now = player::try_player_status(c.player_handle)) {
                    status = std::move(*now);
                } else {
                    status = co_await net::run_blocking(runtime.blocking_pool(),
                                                        [&c] { return player::player_status(c.player_handle); });
                }
            } catch (const std::exception&) {
                status.reset();  // a failed job reports as no player
            }
        }
        // A track cut by its download before the next took over is told first, once.
        if (status && status->failed_before)
            send_to_core(c, failed_command_status(status->failed_before->error, status->failed_before->token));
        support::Json message = render_status(status);
        const auto now = std::chrono::steady_clock::now();
        if (status_worth_sending(message, last, now) && send_to_core(c, message)) last = SentStatus{std::move(message), now};
    }
}

}  // namespace veltaro_output::link
