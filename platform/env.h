#pragma once
// The process environment as the program asks for it: folders and the computer's name.

#include "support/error.h"

#include <optional>
#include <string>

namespace platform {

// The variable's value when it is set (possibly empty).
std::optional<std::string> env_var(const char* name);

// The per-user application data folder: LOCALAPPDATA when set, else $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share; none when not even HOME is known.
std::optional<std::string> local_app_data();

// COMPUTERNAME when set, else the host name; none when neither is available.
std::optional<std::string> computer_name();

// The absolute path of the running executable.
support::Result<std::string> executable_path();

}  // namespace platform
