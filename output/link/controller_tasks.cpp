#include "output/link/controller_tasks.h"

#include "output/link/commands.h"
#include "output/link/status.h"
#include "output/net/async_queue.h"
#include "output/net/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace veltaro_output::link {

// Neither task is kept: the command loop ends once the queue is closed and drained, the status
// reporter once the controller is given up.
void spawn_controller_tasks(net::Runtime& runtime, const std::shared_ptr<PlaybackController>& controller,
                            std::shared_ptr<CommandQueue> commands) {
    boost::asio::co_spawn(runtime.io(), command_loop(runtime, controller, std::move(commands)),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime.io(), status_reporter(runtime, controller), boost::asio::detached);
}

}  // namespace veltaro_output::link
