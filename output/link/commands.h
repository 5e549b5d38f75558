#pragma once
// The Core's `render` commands, run one after another by the command loop, but for a `play` and a
// `next`, which run beside it: a `next`'s download head may be slow, and a `next` sent after a
// `play` fetches while that play opens and is then queued to its player. The other commands wait
// for the play before them. Every player call goes to the runtime's blocking pool; a `play` or
// `next` overtaken by a newer command (the generation counters) ends without effect.

#include "output/link/controller.h"
#include "output/link/render_fields.h"
#include "output/player/player_handle.h"
#include "support/error.h"
#include "support/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace veltaro_output::link {

// Takes the commands off the queue until it is closed and empty, and ends once the plays and nexts
// it started have ended; a failed command is logged and reported to the Core as stopped (unless it was
// a superseded `play`).
boost::asio::awaitable<void> command_loop(net::Runtime& runtime, std::shared_ptr<PlaybackController> controller,
                                          std::shared_ptr<CommandQueue> commands);

boost::asio::awaitable<support::Status> execute_command(net::Runtime& runtime,
                                                        std::shared_ptr<PlaybackController> controller,
                                                        std::uint64_t generation, const RenderCommand& command,
                                                        std::string_view cmd);

std::string spotify_only_message();

}  // namespace veltaro_output::link
