#pragma once
// Waits for what another thread does in its own time: true once the condition holds, false after
// the limit (wide, so that a loaded machine does not fail a test that would pass).

#include <chrono>
#include <functional>
#include <thread>

namespace test {

// `step`: the pause between looks, longer for a condition that is costly to test.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace test
