/*
 * Drives one controller through session after session on a single strand and gives the caller the
 * end that needs its decision. After each Disconnected the loop logs a new reason, looks for a
 * changed registration, then waits out the back-off. The blocking entry point builds the
 * environment and waits for the loop's result.
 */
#include "output/link/supervisor.h"

#include "output/link/registration.h"
#include "output/link/session.h"
#include "output/net/async.h"
#include "output/net/runtime.h"
#include "support/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

namespace veltaro_output::link {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "veltaro_output::link";

}  // namespace

asio::awaitable<SessionEnd> session_loop(std::shared_ptr<PlaybackController> controller, SessionEnv env) {
    BackOff back_off(env.timings);
    std::string last_logged;  // empty: nothing logged for this controller yet
    for (;;) {
        const auto started = Clock::now();
        auto end = co_await core_session(controller, env);
        if (end.kind != SessionEnd::Kind::Disconnected) co_return end;
        const auto lasted = Clock::now() - started;
        // Compared before a long session clears it, so that session's own end stays unlogged if
        // its reason matches the last one.
        if (end.reason != last_logged) {
            support::log_info(kTarget, "Core 연결: {}", end.reason);
            last_logged = end.reason;
        }
        // A long session lets the same reason be logged again.
        if (lasted > env.timings.long_session) last_logged.clear();
        PlaybackController& c = *controller;
        // Checked before the pause, so a changed registration ends the loop at once. It runs on
        // the blocking pool to keep the strand free.
        if (co_await net::run_blocking(c.blocking_pool, [&c] { return core_json_changed(c); }))
            co_return SessionEnd::registration_changed();
        asio::steady_timer pause(co_await asio::this_coro::executor, back_off.after(lasted));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

BackOff::BackOff(const LinkTimings& timings)
    : first_(timings.first_back_off),
      max_(timings.max_back_off),
      long_session_(timings.long_session),
      next_(timings.first_back_off) {}

// With the default timings, quick failures give 1, 2, 4, 8, then 10 s, since 16 is cut to the
// maximum. A session of 31 s makes this pause 1 s and the next 2 s.
std::chrono::milliseconds BackOff::after(Clock::duration lasted) {
    if (lasted > long_session_) next_ = first_;
    auto pause = next_;
    next_ = std::min(next_ * 2, max_);
    return pause;
}

// An exception that leaves the loop is rethrown here by the future.
SessionEnd run_session_loop(net::Runtime& runtime, const std::shared_ptr<PlaybackController>& controller,
                            const LinkTimings& timings) {
    SessionEnv env{runtime.io().get_executor(), &runtime.blocking_pool(), timings,
                   [listen = timings.rediscovery](const std::string& id) { return rediscover_core(id, listen); }};
    // One strand for the session loop and everything of each session's connection.
    return asio::co_spawn(asio::make_strand(runtime.io()), session_loop(controller, std::move(env)),
                          asio::use_future)
        .get();
}

}  // namespace veltaro_output::link
