// The session between the real program under `run` and the test Core, as the Core sees it: the
// device's side of the WebSocket, and what becomes of a message no Core should send.

#include "tests/e2e/run_fixture.h"

#include <string>

namespace {

using namespace test::e2e;

class SessionE2e : public RunE2e {
protected:
    // The events of the Core's record named `event`.
    std::vector<Json> events(const std::string& event) const {
        std::vector<Json> out;
        for (auto& entry : core_.session_log()) {
            if (entry.value("event", "") == event) out.push_back(std::move(entry));
        }
        return out;
    }
};

TEST_F(SessionE2e, TheDeviceMasksEveryFrameAndNamesTheFixedServerAsHost) {
    // The session carried the device's auth, its attach call and a status by now.
    ASSERT_TRUE(test::eventually([&] { return !core_.received("render_status").empty(); }, 20s, 20ms));
    const auto opened = events("open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["host"], "core.veltaro.local:" + std::to_string(core_.port()));
    EXPECT_EQ(events("violation"), std::vector<Json>{});
}

TEST_F(SessionE2e, AMessageNestedTooDeeplyIsIgnoredAndTheNextTrackPlays) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 0.5);
    serve("t1", track, {{"content_type", "audio/flac"}});

    // As text: a value this deep could be neither held nor written by the test either.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    core_.send_text(R"({"type":"result","id":1,"ok":)" + nested(100'000) + "}");
    core_.send_text(R"({"type":"render","cmd":"dsp","settings":{"bands":)" + nested(100'000) + "}}");
    core_.send_text(R"({"type":"render","cmd":"stop","unused":)" + nested(1'000'000) + "}");
    const double sent = test::monotonic_now();
    render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 31}});

    auto finished = core_.wait_status(sent, state_is("finished", 31));
    ASSERT_TRUE(finished) << "the track was not played to its end";
    EXPECT_EQ((*finished)["session"], 1) << "the session did not stay up";
    const auto runs = renderer_->devices(false);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].audible);

    const std::string warning = "Core가 보낸 메시지가 너무 깊게 중첩돼 있어 무시해요 (64단계 초과)";
    auto warnings_in = [&](const std::string& log) {
        std::size_t warnings = 0;
        for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
        return warnings;
    };
    const auto log = renderer_->log_when([&](const std::string& log) { return warnings_in(log) >= 3; });
    EXPECT_EQ(warnings_in(log), 3u) << log;
}

}  // namespace
