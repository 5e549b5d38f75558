#pragma once
// The process environment as the program asks for it: folders and the computer's name.

#include "support/error.h"

#include <optional>
#include <string>

namespace platform {

// The variable's value when it is set (possibly empty).
std::optional<std::string> env_var(const char* name);

// The variable's value when it is an absolute path; a relative or empty one is none.
std::optional<std::string> absolute_env_folder(const char* name);

// The per-user application data folder: LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share,
// each only when absolute; none when not even HOME is known.
std::optional<std::string> local_app_data();

// COMPUTERNAME when set, else the host name; none when neither is available.
std::optional<std::string> computer_name();

// The absolute path of the running executable.
support::Result<std::string> executable_path();

}  // namespace platform
