#pragma once
// Opens players on synthetic tracks and the pull output, and waits for what the decoder thread
// does in its own time.

#include "pull_output.h"
#include "ramp_tracks.h"

#include "engine/dsp/settings.h"
#include "engine/player/player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace test {

// Waits up to 10 s for the condition; the decoder thread runs at its own pace.
inline bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct PlayerFixture {
    RampLibrary tracks;
    std::shared_ptr<PlayerPull> output = std::make_shared<PlayerPull>();
    std::shared_ptr<engine::DspShared> dsp = engine::DspShared::create();
    OutputScript script;
    bool exclusive = true;
    engine::player::PlayerOptions options;

    std::expected<engine::player::Player, engine::player::PlayerError> open(engine::player::TrackRequest request) {
        return engine::player::Player::open(std::move(request), std::make_unique<PlayerOutput>(script, output), exclusive,
                                            dsp, options, tracks.openers());
    }

    engine::player::Player open_ok(engine::player::TrackRequest request) {
        auto player = open(std::move(request));
        if (!player) ADD_FAILURE() << player.error().display();
        return std::move(*player);
    }
};

// The frames of a ramp track as the player should deliver them.
inline std::vector<std::int32_t> ramp(std::uint32_t track, std::uint64_t first, std::uint64_t count,
                                      std::uint16_t channels = 2) {
    std::vector<std::int32_t> samples;
    samples.reserve(count * channels);
    for (std::uint64_t f = first; f < first + count; ++f) {
        for (std::uint16_t c = 0; c < channels; ++c) samples.push_back(ramp_sample(track, f, c));
    }
    return samples;
}

}  // namespace test
