#pragma once
// What the Core learns of the device's playback: `render_status` messages. The status reporter
// polls the player four times a second while a session is up and sends a report when something
// other than the position changed, when the position jumped, and about once a second while it runs.

#include "output/link/controller.h"
#include "output/player/player_handle.h"
#include "support/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veltaro_output::link {

struct StatusTimings {
    std::chrono::milliseconds tick{250};
};

// The report of the player's status; without one, the stopped form.
support::Json render_status(const std::optional<player::PlayerStatus>& status);
// The report of a command that failed.
support::Json failed_command_status(std::string error, std::uint64_t token);

struct SentStatus {
    support::Json message;
    std::chrono::steady_clock::time_point at;
};

// Whether `message` is worth sending after `last`: any change but the position, a jump of the
// position beyond the time passed plus 1.5 s, or a moving position once a whole second has passed.
bool status_worth_sending(const support::Json& message, const std::optional<SentStatus>& last,
                          std::chrono::steady_clock::time_point now);

// Runs until the controller is given up.
boost::asio::awaitable<void> status_reporter(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                             StatusTimings timings = {});

}  // namespace veltaro_output::link
