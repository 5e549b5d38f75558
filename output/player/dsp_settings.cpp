// The Core's sound settings as the engine's.

#include "output/player/dsp_settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro_output::player {
namespace {

std::optional<double> json_number(const support::Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    // A number sent as a string, such as "3", counts as missing, so the caller's fallback applies.
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

float clamped(const support::Json& object, std::string_view key, float low, float high, float fallback) {
    auto value = json_number(object, key);
    // The fallback is clamped too, so it can't leave the range either.
    return std::clamp(value ? static_cast<float>(*value) : fallback, low, high);
}

std::optional<engine::Crossfeed> crossfeed_for(const support::Json& settings) {
    auto preset = support::json_field<std::string>(settings, "crossfeed");
    // An absent preset compares unequal to each name and, like an unknown one, ends as no
    // crossfeed.
    if (preset == "light") return engine::Crossfeed{650.0f, 9.5f};
    if (preset == "medium") return engine::Crossfeed{700.0f, 6.0f};
    if (preset == "strong") return engine::Crossfeed{700.0f, 4.5f};
    return std::nullopt;
}

}  // namespace

engine::DspSettings dsp_settings_from_json(const support::Json& settings) {
    constexpr std::size_t kMaxBands = 32;
    engine::DspSettings out;
    if (settings.is_object()) {
        auto bands = settings.find("bands");
        if (bands != settings.end() && bands->is_array()) {
            // Borrows the array from settings without copying it; the span below views the same
            // elements.
            const auto& elements = bands->get_ref<const support::Json::array_t&>();
            // first() must not be asked for more than there is, hence the minimum: 40 elements
            // give 32 bands, 5 give 5.
            out.bands = parse_eq_bands(std::span(elements).first(std::min(elements.size(), kMaxBands)));
        }
    }
    out.crossfeed = crossfeed_for(settings);
    out.eq_enabled = support::json_field_or<bool>(settings, "eqEnabled", false);
    out.preamp_db = clamped(settings, "preampDb", -30.0f, 12.0f, 0.0f);
    auto normalize = support::json_field<std::string>(settings, "normalize");
    // Any string except "off" turns this on; a missing key leaves it off.
    out.normalize = normalize && *normalize != "off";
    out.balance_db = clamped(settings, "balanceDb", -10.0f, 10.0f, 0.0f);
    out.headroom_db = clamped(settings, "headroomDb", -12.0f, 0.0f, 0.0f);
    return out;
}

std::vector<engine::EqBand> parse_eq_bands(std::span<const support::Json> elements) {
    std::vector<engine::EqBand> bands;
    bands.reserve(elements.size());
    for (const support::Json& element : elements) {
        engine::EqBand band;
        auto kind = support::json_field<std::string>(element, "kind");
        // An unknown or missing kind becomes a peaking band instead of being skipped, so bands
        // keep the positions of their elements.
        band.kind = kind == "lowshelf" ? engine::kLowShelf : kind == "highshelf" ? engine::kHighShelf : engine::kPeaking;
        // A missing frequency falls back to 0, which the clamp raises to 10.
        band.freq = clamped(element, "freq", 10.0f, 24000.0f, 0.0f);
        band.gain_db = clamped(element, "gainDb", -24.0f, 24.0f, 0.0f);
        auto q = json_number(element, "q");
        // Zero, negative and missing values take the default instead of the lower limit: 0 gives
        // 1.41, while 0.05 gives 0.1.
        band.q = q && static_cast<float>(*q) > 0 ? std::clamp(static_cast<float>(*q), 0.1f, 20.0f) : 1.41f;
        bands.push_back(band);
    }
    return bands;
}

}  // namespace veltaro_output::player
