#include "output/link/controller_tasks.h"

namespace veltaro_output::link {

// Hook for the command loop and the status reporter: they spawn here once they exist.
void spawn_controller_tasks(net::Runtime&, const std::shared_ptr<PlaybackController>&,
                            std::shared_ptr<CommandQueue>) {}

}  // namespace veltaro_output::link
