#pragma once
// The commands that run the Core link: `run`, the default command (the renderer's start-up and the
// outer loop of its supervisor), and `unpair`.

#include "output/main/commands.h"
#include "support/error.h"

#include <filesystem>
#include <iosfwd>
#include <string_view>

namespace veltaro_output::main {

// Returns only when the start-up fails.
support::Status run_command(const CommandContext& context);

// Tells the Core that the device leaves (within 8 s) and deletes the registration in any case.
support::Status unpair_command(const CommandContext& context);

// unpair's last step: deletes the registration and says what became of it, told to the Core or
// not. A registration that cannot be deleted fails the command with the cause.
support::Status finish_unpair(std::ostream& out, const std::filesystem::path& data_dir, std::string_view core_name,
                              bool core_told);

}  // namespace veltaro_output::main
