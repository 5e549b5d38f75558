#pragma once
// The keys of a `render` command as the commands read them: a key that is absent or of another
// type takes its fallback, and no value from the Core wraps around or leaves its range.

#include "output/player/player_handle.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro_output::link {

// A `render` message from the Core: `cmd` and, by command, its other keys.
using RenderCommand = support::Json;

std::optional<std::string> text_of(const RenderCommand& command, std::string_view key);
// A non-negative integer; 0 for anything else.
std::uint64_t unsigned_or_zero(const RenderCommand& command, std::string_view key);
// Saturates: a Core's far-off position stays far off, it never wraps around to a negative one.
std::chrono::nanoseconds from_ms(std::uint64_t ms);

// `token`, `gain_db` and `crossfade_ms` of a `play` or `next`.
player::PlaySettings play_settings(const RenderCommand& command);

// The `settings` of a `dsp` command, in place; null when absent.
const support::Json& dsp_settings_of(const RenderCommand& command);

}  // namespace veltaro_output::link
