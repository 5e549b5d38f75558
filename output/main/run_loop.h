#pragma once
// The run supervisor's outer loop: it waits until the device is registered, runs the sessions of
// one controller per loaded registration, and after a refusal waits until the user registers the
// device again. The session loop itself lives in the Core link (output/link/supervisor.h).

#include "output/config/identity.h"
#include "output/link/timings.h"
#include "output/player/player_handle.h"

#include <filesystem>

namespace veltaro_output::net {
class Runtime;
}

namespace veltaro_output::main {

// What the outer loop keeps from one pass to the next.
struct RunLoopState {
    bool announced = false;  // the missing registration has been logged during this absence
};

// One pass of the outer loop, on the calling thread (never a runtime worker). Without a
// registration: its line (once per absence) and one poll's pause. Else: a controller for it, its
// sessions until the Core refuses the device or the registration changes, the controller given up
// and playback stopped, the line about the outcome, and after a refusal the wait for core.json to
// change.
void run_loop_pass(net::Runtime& runtime, const std::filesystem::path& data_dir, const config::Identity& identity,
                   const player::PlayerHandle& player_handle, const link::LinkTimings& timings,
                   RunLoopState& state);

// One pass after another; never returns.
[[noreturn]] void run_loop(net::Runtime& runtime, const std::filesystem::path& data_dir,
                           const config::Identity& identity, const player::PlayerHandle& player_handle,
                           const link::LinkTimings& timings);

}  // namespace veltaro_output::main
