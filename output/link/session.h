#pragma once
// One session with the registered Core: dialing (stored address, rediscovery, tailnet, outside),
// the WebSocket upgrade, the signed authentication, then the message loop until the connection
// ends, and the tear-down that leaves the controller as between sessions.

#include "output/link/controller.h"
#include "output/link/session_end.h"
#include "output/link/timings.h"
#include "output/net/discovery.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>


#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro_output::link {

// What a session needs beyond the controller.
struct SessionEnv {
    boost::asio::any_io_executor workers;  // the session's own tasks run here
    boost::asio::thread_pool* blocking_pool = nullptr;
    LinkTimings timings;
    // A blocking DNS-SD search for the Core with this id; rediscover_core unless a test sets one.
    std::function<std::optional<net::DiscoveredCore>(const std::string& core_id)> rediscover;
};

// Runs on a strand: every operation of the session's connection starts on it.
boost::asio::awaitable<SessionEnd> core_session(std::shared_ptr<PlaybackController> controller, SessionEnv env);

// The run supervisor's session loop (supervisor.h) in the caller's environment, on a strand: one
// session after another until one ends with Refused or RegistrationChanged.
boost::asio::awaitable<SessionEnd> session_loop(std::shared_ptr<PlaybackController> controller, SessionEnv env);

// The bytes the device signs: the authentication label, the nonce, the Core id and the device id,
// one after the other with no separator.
std::vector<std::uint8_t> auth_input(std::span<const std::uint8_t> nonce, std::string_view core_id,
                                     std::string_view device_id);

// The `auth` message for a challenge's nonce.
std::string auth_message(const config::Identity& signing_key, std::string_view device_id,
                         std::span<const std::uint8_t> nonce, std::string_view core_id);

// Listens for 2.5 s and gives the Core with that id, if it answered.
std::optional<net::DiscoveredCore> rediscover_core(const std::string& core_id,
                                                   std::chrono::milliseconds listen = std::chrono::milliseconds(2500));

}  // namespace veltaro_output::link
