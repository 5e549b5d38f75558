#pragma once
// The session loop of the run supervisor: one session after another for one controller, with a
// growing pause after quick failures, until the Core refuses the device or the registration changes.
// It is the only place that logs why a connection was lost, without repeating itself.

#include "output/link/controller.h"
#include "output/link/session_end.h"
#include "output/link/timings.h"

#include <chrono>
#include <memory>
#include <string>

namespace veltaro_output::net {
class Runtime;
}

namespace veltaro_output::link {

// The pause before the next session after a Disconnected: 1 s, doubled after each one up to
// 10 s; a session that lasted longer than 30 s makes the next pause 1 s again.
class BackOff {
public:
    explicit BackOff(const LinkTimings& timings);
    // The pause after a session that lasted `lasted`; advances to the next one.
    std::chrono::milliseconds after(std::chrono::steady_clock::duration lasted);

private:
    std::chrono::milliseconds first_, max_, long_session_, next_;
};

// Blocks the calling thread (never a runtime worker) while sessions run for the controller.
// Gives Refused or RegistrationChanged; playback is still running then (the caller stops it).
SessionEnd run_session_loop(net::Runtime& runtime, const std::shared_ptr<PlaybackController>& controller,
                            const LinkTimings& timings = {});

}  // namespace veltaro_output::link
