/*
 * Reads typed values out of a `render` command and brings each into its range before the player
 * sees it.
 */
#include "output/link/render_fields.h"

#include <algorithm>

namespace veltaro_output::link {

namespace {

// Upper limit for a play's crossfade; a larger request is cut down to it, not rejected.
constexpr std::uint64_t kMaxCrossfadeMs = 10000;

}  // namespace

std::optional<std::string> text_of(const RenderCommand& command, std::string_view key) {
    return support::json_field<std::string>(command, key);
}

std::uint64_t unsigned_or_zero(const RenderCommand& command, std::string_view key) {
    return support::json_field<std::uint64_t>(command, key).value_or(0);
}

std::chrono::nanoseconds from_ms(std::uint64_t ms) {
    using std::chrono::nanoseconds;
    // The largest whole count of milliseconds that still fits in nanoseconds, 9223372036854 with a
    // 64-bit count; one more would overflow the multiplication below.
    constexpr auto kMaxMs = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000);
    if (ms > kMaxMs) return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(ms) * 1'000'000);
}

player::PlaySettings play_settings(const RenderCommand& command) {
    player::PlaySettings settings;
    settings.token = unsigned_or_zero(command, "token");
    if (auto gain = support::json_field<double>(command, "gain_db")) settings.gain_db = static_cast<float>(*gain);
    // The cap is applied in 64 bits, before the narrowing: 4294967297 becomes 10000, where
    // narrowing first would make it 1.
    settings.crossfade_ms =
        static_cast<std::uint32_t>(std::min(unsigned_or_zero(command, "crossfade_ms"), kMaxCrossfadeMs));
    return settings;
}

// The result refers into `command` or to a static null, so it must not be used after the command
// is gone.
const support::Json& dsp_settings_of(const RenderCommand& command) {
    static const support::Json kAbsent;
    if (!command.is_object()) return kAbsent;
    auto settings = command.find("settings");
    return settings != command.end() ? *settings : kAbsent;
}

}  // namespace veltaro_output::link
