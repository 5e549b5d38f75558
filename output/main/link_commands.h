#pragma once
// The commands that run the Core link: `run`, the default command (the renderer's start-up and the
// outer loop of its supervisor), and `unpair`.

#include "output/main/commands.h"
#include "support/error.h"

namespace veltaro_output::main {

// Returns only when the start-up fails.
support::Status run_command(const CommandContext& context);

// Tells the Core that the device leaves (within 8 s) and deletes the registration in any case.
support::Status unpair_command(const CommandContext& context);

}  // namespace veltaro_output::main
