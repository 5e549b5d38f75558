#pragma once
// Calls to the Core over the current session: a `call` message with a fresh id, answered by a
// `result` with the same id through the controller's pending calls.

#include "output/link/controller.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace veltaro_output::link {

// One call and its answer, waited for at most `limit` from the moment it was queued.
boost::asio::awaitable<CallReply> call_core(PlaybackController& controller, const std::string& method,
                                            support::Json params, std::chrono::milliseconds limit);

// Announces the device as a renderer under its display name; on success asks the status reporter
// to send the playback state again. Spawned after every `ready`; never fails the session.
boost::asio::awaitable<void> attach_renderer(std::shared_ptr<PlaybackController> controller, std::string name,
                                             std::chrono::milliseconds limit);

}  // namespace veltaro_output::link
