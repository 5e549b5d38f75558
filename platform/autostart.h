#pragma once
// Starting the program at log-in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/veltaro-output.desktop, default ~/.config/autostart) whose Exec line
// is the given command line.

#include "support/error.h"

#include <filesystem>
#include <span>
#include <string>

namespace platform {

// The entry's path; fails when neither XDG_CONFIG_HOME nor HOME is known.
support::Result<std::filesystem::path> autostart_entry_path();

// Writes (or replaces) the entry; `command` is the program and its arguments, unquoted.
support::Status enable_autostart(std::span<const std::string> command);

// Removes the entry; a missing entry is off already, any other failure is one.
support::Status disable_autostart();

// The Exec value for `command`, quoted and escaped for a desktop entry file.
std::string desktop_exec_line(std::span<const std::string> command);

}  // namespace platform
