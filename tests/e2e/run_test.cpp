// `veltaro-output run` end to end: registered with the test Core, commanded over its session,
// downloading from it and playing on a sound device that takes samples at its real-time rate.

#include "tests/e2e/renderer.h"
#include "tests/e2e/test_core.h"

#include "support/json.h"
#include "tests/common/eventually.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using support::Json;
using test::DeviceRun;
using test::monotonic_now;

constexpr std::size_t kFrame = 8;  // stereo 32-bit float

class RunE2e : public ::testing::Test {
protected:
    void SetUp() override {
        renderer_ = std::make_unique<test::Renderer>(core_);
        ASSERT_TRUE(core_.wait_ready()) << "no session came up";
    }

    void TearDown() override {
        // Whatever happened, the session token stayed out of the log.
        const auto log = renderer_->log();
        EXPECT_FALSE(log.empty());
        EXPECT_EQ(log.find(core_.token()), std::string::npos) << log;
    }

    // Serves `file` as `id` (with the given spec keys) among what was served before.
    void serve(const std::string& id, const std::filesystem::path& file, Json spec = Json::object()) {
        spec["file"] = file.string();
        audio_["tracks"][id] = spec;
        core_.set_audio(audio_);
    }

    // Sends a `render` command; returns when it was sent.
    double render(Json command) {
        command["type"] = "render";
        const double t = monotonic_now();
        core_.send(command);
        return t;
    }

    std::optional<Json> status_after(double t, const std::function<bool(const Json&)>& match,
                                     std::chrono::milliseconds limit = 20s) {
        auto entry = core_.wait_status(t, match, limit);
        if (!entry) return std::nullopt;
        return (*entry)["in"];
    }

    static std::function<bool(const Json&)> state_is(const std::string& state, std::uint64_t token) {
        return [=](const Json& s) { return s.value("state", "") == state && s.value("token", 0ull) == token; };
    }

    // The device's opening number `n` (from 0), once it exists.
    DeviceRun device(std::size_t n = 0) {
        std::vector<DeviceRun> runs;
        test::eventually([&] { return (runs = renderer_->devices()).size() > n; }, 20s, 20ms);
        return runs.size() > n ? runs[n] : DeviceRun{};
    }

    // Waits until opening `n` has played `bytes` bytes after its first audible one.
    DeviceRun device_played(std::size_t bytes, std::size_t n = 0) {
        DeviceRun run;
        test::eventually(
            [&] {
                run = device(n);
                return run.audible && run.bytes.size() >= run.audible_offset + bytes;
            },
            30s, 20ms);
        return run;
    }

    test::TestCore core_;
    std::unique_ptr<test::Renderer> renderer_;
    Json audio_ = Json{{"tracks", Json::object()}};
};

// What the device played from its first audible byte on, `size` bytes of it.
std::string heard(const DeviceRun& run, std::size_t size) {
    if (run.bytes.size() < run.audible_offset) return {};
    return run.bytes.substr(run.audible_offset, size);
}

// Where two float streams first differ, for a failure message.
std::string first_difference(const std::string& got, const std::string& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i + kFrame <= n; i += kFrame) {
        if (std::memcmp(got.data() + i, want.data() + i, kFrame) != 0) {
            float g[2], w[2];
            std::memcpy(g, got.data() + i, kFrame);
            std::memcpy(w, want.data() + i, kFrame);
            return fmt::format("frame {} of {}: got {} {}, want {} {}", i / kFrame, want.size() / kFrame, g[0], g[1],
                               w[0], w[1]);
        }
    }
    return fmt::format("equal over {} bytes (sizes {} and {})", n, got.size(), want.size());
}

TEST_F(RunE2e, PlaysTracksBitForBitAndGaplessly) {
    const auto first = test::make_track(renderer_->media(), "first.flac", 1.0);
    const auto second = test::make_track(renderer_->media(), "second.flac", 1.0);
    serve("t1", first, {{"content_type", "audio/flac"}});
    serve("t2", second, {{"content_type", "audio/flac"}});
    const auto expected = test::decode_float(first) + test::decode_float(second);

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 11}});
    render({{"cmd", "next"}, {"track_id", "t2"}, {"token", 12}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 11)));

    const auto run = device_played(expected.size());
    EXPECT_EQ(run.format, "FLOAT_LE");
    EXPECT_EQ(run.rate, 44100u);
    EXPECT_EQ(run.channels, 2u);
    ASSERT_GE(run.bytes.size(), run.audible_offset + expected.size());
    EXPECT_TRUE(heard(run, expected.size()) == expected) << first_difference(heard(run, expected.size()), expected);

    EXPECT_TRUE(status_after(sent, state_is("playing", 12)));
    EXPECT_TRUE(status_after(sent, state_is("finished", 12)));
    EXPECT_EQ(renderer_->devices().size(), 1u) << "the second track reopened the device";
}

}  // namespace
