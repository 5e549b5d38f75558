// The Core's `settings` object of a `dsp` command read into the engine's sound settings.

#include "output/player/dsp_settings.h"

#include <gtest/gtest.h>

namespace {

using support::Json;
using veltaro_output::player::dsp_settings_from_json;

TEST(DspSettingsFromJson, NothingGivenIsNoProcessing) {
    // The Core's own volume and convolution are no business of the device's.
    const Json cores_own = {{"volumeDb", -20}, {"volume", -20}, {"convolution", {{"name", "room"}, {"enabled", true}}}};
    // Settings that are no object at all (null, an array, a bare string) must give the same
    // defaults as an empty object, so a malformed command changes nothing in the sound.
    for (const Json& settings : {Json(nullptr), Json::object(), Json::array(), Json("eq"), cores_own}) {
        auto out = dsp_settings_from_json(settings);
        EXPECT_TRUE(out.bands.empty());
        EXPECT_FALSE(out.crossfeed);
        EXPECT_FALSE(out.eq_enabled);
        EXPECT_FALSE(out.normalize);
        EXPECT_EQ(out.preamp_db, 0.0f);
        EXPECT_EQ(out.balance_db, 0.0f);
        EXPECT_EQ(out.headroom_db, 0.0f);
        EXPECT_EQ(out.volume_db, 0.0f);
        EXPECT_FALSE(out.convolution);
    }
}

TEST(DspSettingsFromJson, LevelsAreClamped) {
    struct Case {
        const char* key;
        Json value;
        float want;
        // A pointer to member lets one table check different fields: each row names the JSON key
        // and the float it must land in.
        float engine::DspSettings::*field;
    };
    // Preamp is held to -30..12 dB and headroom to -12..0 dB, so a headroom of 3 becomes 0. The
    // text "6" is not parsed as a number and leaves the default 0. Integers, an unsigned 3u and
    // fractions are all read as numbers.
    const Case cases[] = {
        {"preampDb", 20, 12.0f, &engine::DspSettings::preamp_db},
        {"preampDb", -40.5, -30.0f, &engine::DspSettings::preamp_db},
        {"preampDb", -2.5, -2.5f, &engine::DspSettings::preamp_db},
        {"preampDb", "6", 0.0f, &engine::DspSettings::preamp_db},
        {"balanceDb", -15, -10.0f, &engine::DspSettings::balance_db},
        {"balanceDb", 3u, 3.0f, &engine::DspSettings::balance_db},
        {"headroomDb", 3, 0.0f, &engine::DspSettings::headroom_db},
        {"headroomDb", -20, -12.0f, &engine::DspSettings::headroom_db},
    };
    for (const auto& c : cases) {
        auto out = dsp_settings_from_json(Json{{c.key, c.value}});
        EXPECT_EQ(out.*c.field, c.want) << c.key << " " << c.value.dump();
    }
}

TEST(DspSettingsFromJson, CrossfeedPresets) {
    struct Case {
        Json value;
        std::optional<std::pair<float, float>> want;
    };
    // Preset names match by exact case, and a number is not taken as an index into the presets:
    // "Medium" and 2 both leave crossfeed unset, just as "off" does.
    const Case cases[] = {
        {"light", std::pair{650.0f, 9.5f}},
        {"medium", std::pair{700.0f, 6.0f}},
        {"strong", std::pair{700.0f, 4.5f}},
        {"Medium", std::nullopt},
        {"off", std::nullopt},
        {2, std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = dsp_settings_from_json(Json{{"crossfeed", c.value}});
        // Stops the test on a mismatch, since the checks below dereference the optional, which is
        // undefined when it is empty.
        ASSERT_EQ(out.crossfeed.has_value(), c.want.has_value()) << c.value.dump();
        if (c.want) {
            EXPECT_EQ(out.crossfeed->cutoff_hz, c.want->first);
            EXPECT_EQ(out.crossfeed->level_db, c.want->second);
        }
    }
}

TEST(DspSettingsFromJson, NormalizeIsOnForEveryTextButOff) {
    // Only the exact text "off" disables it, so "OFF" and even the empty text turn it on. Values
    // that are not text, true included, leave it off.
    const std::pair<Json, bool> cases[] = {
        {"off", false}, {"track", true}, {"", true}, {"OFF", true}, {true, false}, {1, false},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(dsp_settings_from_json(Json{{"normalize", value}}).normalize, want) << value.dump();
    EXPECT_FALSE(dsp_settings_from_json(Json::object()).normalize);
    EXPECT_TRUE(dsp_settings_from_json(Json{{"eqEnabled", true}}).eq_enabled);
    // Only a JSON boolean counts here; the number 1 is not taken as true.
    EXPECT_FALSE(dsp_settings_from_json(Json{{"eqEnabled", 1}}).eq_enabled);
}

TEST(DspSettingsFromJson, BandsByTheirRules) {
    // A q of 0 or below falls back to 1.41, while a positive one is clamped to 0.1..20, so -1
    // gives 1.41 but 0.01 gives 0.1. A frequency given as text is not parsed: "1000" ends at 10,
    // the same value the too low 5 is raised to.
    Json bands = Json::array({
        Json{{"kind", "lowshelf"}, {"freq", 100}, {"gainDb", 30}, {"q", 0.7}},
        Json{{"kind", "highshelf"}, {"freq", 30000.0}, {"gainDb", -30}, {"q", 50}},
        Json{{"kind", "LowShelf"}, {"freq", "1000"}, {"q", 0}},
        Json{{"q", -1}, {"freq", 5}},
        Json(42),
        Json{{"q", 0.01}},
    });
    auto out = dsp_settings_from_json(Json{{"bands", bands}}).bands;
    // Bad elements are not dropped, so output indexes match input indexes; the checks below rely
    // on all six being there.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].kind, engine::kLowShelf);
    EXPECT_EQ(out[0].freq, 100.0f);
    EXPECT_EQ(out[0].gain_db, 24.0f);
    EXPECT_FLOAT_EQ(out[0].q, 0.7f);
    EXPECT_EQ(out[1].kind, engine::kHighShelf);
    EXPECT_EQ(out[1].freq, 24000.0f);
    EXPECT_EQ(out[1].gain_db, -24.0f);
    EXPECT_EQ(out[1].q, 20.0f);
    EXPECT_EQ(out[2].kind, engine::kPeaking);
    EXPECT_EQ(out[2].freq, 10.0f);
    EXPECT_FLOAT_EQ(out[2].q, 1.41f);
    EXPECT_FLOAT_EQ(out[3].q, 1.41f);
    EXPECT_EQ(out[3].freq, 10.0f);
    // An element that is no object is a band of its fallbacks.
    EXPECT_EQ(out[4].kind, engine::kPeaking);
    EXPECT_EQ(out[4].freq, 10.0f);
    EXPECT_EQ(out[4].gain_db, 0.0f);
    EXPECT_FLOAT_EQ(out[4].q, 1.41f);
    EXPECT_FLOAT_EQ(out[5].q, 0.1f);
}

TEST(DspSettingsFromJson, OnlyTheFirst32BandsAreRead) {
    Json bands = Json::array();
    // Each band gets its own frequency, so the last one kept shows which were read: 100 + 31 = 131
    // means the first 32, where the last 32 would end at 139.
    for (int i = 0; i < 40; ++i) bands.push_back(Json{{"freq", 100 + i}});
    auto out = dsp_settings_from_json(Json{{"bands", bands}}).bands;
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out.back().freq, 131.0f);
    // A lone band object in place of the array is not taken as a list of one.
    EXPECT_TRUE(dsp_settings_from_json(Json{{"bands", Json{{"freq", 100}}}}).bands.empty());
}

}  // namespace
