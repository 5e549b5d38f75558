#include "output/link/supervisor.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(BackOff, DoublesUpToTenSecondsAndALongSessionStartsOver) {
    veltaro_output::link::BackOff back_off{veltaro_output::link::LinkTimings{}};
    struct Step {
        std::chrono::milliseconds lasted;
        std::chrono::milliseconds pause;
    };
    const Step steps[] = {
        {0ms, 1s}, {2s, 2s}, {0ms, 4s}, {0ms, 8s}, {0ms, 10s}, {0ms, 10s},
        {31s, 1s}, {0ms, 2s}, {30s, 4s},  // exactly 30 s is not longer than 30 s
        {30001ms, 1s},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.lasted.count());
        EXPECT_EQ(back_off.after(step.lasted), step.pause);
    }
}

}  // namespace
