#pragma once
// The fixture of the end-to-end tests: the real program under `run`, registered with the test Core,
// commanded over its session and playing on a sound device that takes samples at its real-time
// rate; and the helpers that line up what the device played with an independent decode.

#include "tests/e2e/renderer.h"
#include "tests/e2e/test_core.h"

#include "support/json.h"
#include "tests/common/eventually.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test::e2e {

using namespace std::chrono_literals;
using support::Json;
using test::DeviceRun;
using test::monotonic_now;

constexpr std::size_t kFrame = 8;  // stereo 32-bit float

class RunE2e : public ::testing::Test {
protected:
    void SetUp() override {
        renderer_ = std::make_unique<test::Renderer>(core_, settings(), verbose(), one_core(), console());
        ASSERT_TRUE(core_.wait_ready()) << "no session came up";
    }

    // What `set` changes before the program starts.
    virtual std::vector<std::pair<std::string, std::string>> settings() const { return {}; }
    virtual bool verbose() const { return false; }
    // The program on one processor (see Renderer).
    virtual bool one_core() const { return false; }
    // Where the program's standard error goes when not to the test's (see Renderer).
    virtual std::optional<std::filesystem::path> console() { return std::nullopt; }

    void TearDown() override {
        if (HasFailure()) {
            // What the Core and the device saw, for the failure's reader.
            for (const auto& entry : core_.session_log()) std::fprintf(stderr, "core: %s\n", entry.dump().c_str());
            for (const auto& entry : core_.audio_log()) std::fprintf(stderr, "core audio: %s\n", entry.dump().c_str());
            for (const auto& run : renderer_->devices()) {
                std::fprintf(stderr, "device: opened %.3f, audible %.3f, ended %.3f, %zu bytes\n", run.opened,
                             run.audible.value_or(-1), run.ended.value_or(-1), run.bytes.size());
            }
        }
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

    // The test Core's record of the end of `id`'s download ({"t", "sent", "how"...}), once there is one.
    std::optional<Json> download_end(const std::string& id, std::chrono::milliseconds limit) {
        std::optional<Json> end;
        test::eventually(
            [&] {
                for (const auto& entry : core_.audio_log())
                    if (entry["id"] == id && entry["event"] == "end") end = entry;
                return end.has_value();
            },
            limit, 50ms);
        return end;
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

// `seconds` of 44.1 kHz stereo float, in bytes.
inline std::size_t span(double seconds) { return static_cast<std::size_t>(seconds * 44100) * kFrame; }

// The bytes with every run of at least 32 frames of silence taken out, and the silence they end
// with however short: what was heard, whatever pauses the stream had. (A device read while it
// plays may end inside the silence that pads the last period of a track.)
inline std::string without_silence(const std::string& bytes) {
    static const std::string kSilence(kFrame, '\0');
    std::string out;
    std::size_t i = 0;
    while (i + kFrame <= bytes.size()) {
        std::size_t j = i;
        while (j + kFrame <= bytes.size() && bytes.compare(j, kFrame, kSilence) == 0) j += kFrame;
        const bool more = j + kFrame <= bytes.size();
        if (j - i < 32 * kFrame && more) out.append(bytes, i, j - i);
        if (more) out.append(bytes, j, kFrame);
        i = j + kFrame;
    }
    return out;
}

// The samples of type `T` that `bytes` holds: a device run's, or ffmpeg's raw output.
template <typename T>
std::vector<T> samples(std::string_view bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Root mean square of the float samples.
inline double rms(std::string_view bytes) {
    double sum = 0;
    const auto values = samples<float>(bytes);
    for (float v : values) sum += double{v} * v;
    return values.empty() ? 0 : std::sqrt(sum / static_cast<double>(values.size()));
}

// What the device played from its first audible byte on, `size` bytes of it.
inline std::string heard(const DeviceRun& run, std::size_t size) {
    if (run.bytes.size() < run.audible_offset) return {};
    return run.bytes.substr(run.audible_offset, size);
}

// Where two float streams first differ, for a failure message.
inline std::string first_difference(const std::string& got, const std::string& want) {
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

// How many whole frames two float streams share from their start.
inline std::size_t common_frames(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i + kFrame <= std::min(a.size(), b.size()) && a.compare(i, kFrame, b, i, kFrame) == 0) i += kFrame;
    return i / kFrame;
}

}  // namespace test::e2e
