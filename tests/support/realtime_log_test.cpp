#include "support/log.h"

#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using support::LogLevel;

TEST(RealtimeLog, QueuedLinesReachTheSinkInOrder) {
    test::LogCapture log;
    support::start_realtime_log();
    std::thread render([] {
        for (int i = 0; i < 50; ++i) support::log_realtime(LogLevel::Warn, "engine::source", "언더런 {}회", i + 1);
    });
    render.join();
    support::flush_realtime_log();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines[0].target, "engine::source");
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_EQ(lines[0].message, "언더런 1회");
    EXPECT_EQ(lines[49].message, "언더런 50회");
}

TEST(RealtimeLog, TheLoggerThreadWritesALineAfterALongQuietSpell) {
    test::LogCapture log;
    support::start_realtime_log();
    support::flush_realtime_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the thread looks seldom by now
    support::log_realtime(LogLevel::Warn, "engine::source", "언더런 {}회", 1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.contains("언더런 1회") && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.contains("언더런 1회"));
}

TEST(RealtimeLog, FullQueueDropsAndLongLinesAreCutAtACharacter) {
    test::LogCapture log;
    // No drain runs between the pushes: more lines than the queue holds.
    support::flush_realtime_log();
    int accepted = 0;
    for (int i = 0; i < 1000; ++i) accepted += support::push_realtime_log(LogLevel::Info, "t", "x") ? 1 : 0;
    // The logger thread may drain meanwhile, but not a thousand lines at once.
    EXPECT_LT(accepted, 1000);
    support::flush_realtime_log();
    // Every line either arrived or is counted in a report of dropped lines.
    const std::string prefix = "실시간 로그 ";
    int arrived = 0;
    int dropped = 0;
    for (const auto& message : log.messages()) {
        if (message == "x") ++arrived;
        if (message.starts_with(prefix)) {
            EXPECT_TRUE(message.ends_with("줄을 버렸어요")) << message;
            dropped += std::stoi(message.substr(prefix.size()));
        }
    }
    EXPECT_EQ(arrived, accepted);
    EXPECT_EQ(dropped, 1000 - accepted);

    // "가" is three bytes: 66 of them fit the 200-byte limit, the 67th would be cut in two.
    std::string korean;
    for (int i = 0; i < 70; ++i) korean += "가";
    support::push_realtime_log(LogLevel::Info, "t", korean);
    support::flush_realtime_log();
    EXPECT_EQ(log.messages().back().size(), 66u * 3);
}

}  // namespace
