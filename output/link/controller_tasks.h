#pragma once
// The two long-running tasks of a controller, started once by controller_new: the command loop
// (with the command queue's receiving side) and the status reporter. Neither is awaited or kept;
// both end on their own once the controller is given up.

#include "output/link/controller.h"

#include <memory>

namespace veltaro_output::link {

void spawn_controller_tasks(net::Runtime& runtime, const std::shared_ptr<PlaybackController>& controller,
                            std::shared_ptr<CommandQueue> commands);

}  // namespace veltaro_output::link
