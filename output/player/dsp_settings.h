#pragma once
// The Core's sound settings (the `settings` object of a `dsp` command) read as the engine's:
// lenient, every key optional, every number held to its range.

#include "engine/dsp/settings.h"
#include "support/json.h"

#include <span>
#include <vector>

namespace veltaro_output::player {

engine::DspSettings dsp_settings_from_json(const support::Json& settings);
// One band per element (the caller cuts the list to 32).
std::vector<engine::EqBand> parse_eq_bands(std::span<const support::Json> elements);

}  // namespace veltaro_output::player
