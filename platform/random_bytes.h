#pragma once
// The system's random source for keys and identifiers.

#include "support/error.h"

#include <cstdint>
#include <span>

namespace platform {

// Fills `out` entirely or fails with the system's text.
support::Status random_bytes(std::span<std::uint8_t> out);

}  // namespace platform
