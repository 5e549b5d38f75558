#pragma once
// Leaving the console so the program keeps running in the background.

#include "support/error.h"

namespace platform {

// Forks; the parent exits with 0 at once and the child continues in a new session with its
// standard streams on /dev/null. Call before any thread exists.
support::Status detach_console();

}  // namespace platform
