// The run supervisor against an in-process Core, with time limits in milliseconds: what its
// session loop logs and when it gives the controller back, and in which order a pass of its outer
// loop stops the music and writes its lines.

#include "output/link/supervisor.h"

#include "output/link/session.h"
#include "output/main/run_loop.h"
#include "output/net/runtime.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wav_file.h"
#include "tests/link/fake_core.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace {

using namespace std::chrono_literals;
using namespace veltaro_output;
using link::SessionEnd;
using linktest::FakeConnection;
using linktest::FakeCore;
namespace asio = boost::asio;

TEST(BackOff, DoublesUpToTenSecondsAndALongSessionStartsOver) {
    link::BackOff back_off{link::LinkTimings{}};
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

class SessionLoopTest : public ::testing::Test {
protected:
    SessionLoopTest() {
        timings_.silence = 5s;
        timings_.first_back_off = 10ms;
        timings_.max_back_off = 20ms;
        timings_.long_session = 1500ms;
    }

    std::shared_ptr<link::PlaybackController> controller(const config::CoreRecord& record) {
        EXPECT_TRUE(config::save_core_record(data_.path(), record));
        std::array<std::uint8_t, 32> seed{};
        auto identity = config::Identity::from_seed("out-00112233445566778899aabbccddeeff", seed);
        return link::controller_new(*runtime_, data_.path(), record, config::file_stamp(data_.path(), "core.json"),
                                    identity.device_id(), identity, player::player_handle_new(data_.path()));
    }

    // Without a blocking pool the sessions skip the rediscovery.
    SessionEnd run(const std::shared_ptr<link::PlaybackController>& controller) {
        link::SessionEnv env{runtime_->io().get_executor(), nullptr, timings_, {}};
        return asio::co_spawn(asio::make_strand(runtime_->io()), link::session_loop(controller, env), asio::use_future)
            .get();
    }

    std::size_t logged(const std::string& message) const {
        auto lines = log_.messages();
        return static_cast<std::size_t>(std::ranges::count(lines, message));
    }

    test::TempDir data_;
    std::unique_ptr<net::Runtime> runtime_ = std::move(net::build_runtime().value());
    link::LinkTimings timings_ = linktest::short_timings();
    test::LogCapture log_;
};

TEST_F(SessionLoopTest, LogsAReasonOnceUntilASessionOutlastsTheLongSessionLimit) {
    std::atomic<int> connection{0};
    linktest::Seen seen;
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        switch (++connection) {
        case 1:
        case 2:
            c.send(linktest::challenge("core-2"));
            break;
        case 5:
            co_await linktest::authenticate(c, seen);
            co_await c.sleep(2s);  // beyond the long-session limit
            break;
        case 7:
            co_await linktest::authenticate(c, seen);
            c.send({{"type", "error"}, {"code", "revoked"}});
            co_await c.until_closed();
            break;
        default:  // 3, 4, 6: closed right after the authentication
            co_await linktest::authenticate(c, seen);
            break;
        }
    });
    auto controller = this->controller(core.record());
    EXPECT_EQ(run(controller), SessionEnd::refused("Core에서 이 기기의 연결을 해제했어요"));
    EXPECT_EQ(connection.load(), 7);
    EXPECT_EQ(logged("Core 연결: 다른 Core가 응답했어요"), 1u);
    // Sessions 3 and 6; 4 repeats 3, and 5 repeats it too but then clears the memory.
    EXPECT_EQ(logged("Core 연결: Core가 연결을 닫았어요"), 2u);
}

TEST_F(SessionLoopTest, APlainDisconnectAfterAnOutsideChangeOfCoreJsonIsARegistrationChange) {
    linktest::Seen seen;
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        co_await linktest::authenticate(c, seen);
        // The same registration written again from outside: the session goes on with it.
        const auto path = data_.path() / "core.json";
        (void)config::save_core_record(data_.path(), config::load_core_record(data_.path()).value());
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + 1h);
        co_await c.sleep(300ms);
    });
    auto controller = this->controller(core.record());
    EXPECT_EQ(run(controller), SessionEnd::registration_changed());
    EXPECT_EQ(core.connections(), 1);
    EXPECT_EQ(logged("Core 연결: Core가 연결을 닫았어요"), 1u);
}

// The supervisor's lines, each with whether a player was open when it was written. Only these
// lines look at the player: the bridge writes its own while it holds the player's lock.
class SupervisorLines : public support::LogSink {
public:
    explicit SupervisorLines(player::PlayerHandle handle) : handle_(std::move(handle)) {}

    bool enabled(support::LogLevel level, std::string_view) const override {
        return level != support::LogLevel::Trace;
    }
    void write(support::LogLevel, std::string_view, std::string_view message) override {
        const bool watched = message.starts_with("등록한 Core: ") || message.starts_with("Core 연결: ") ||
                             message == "등록 정보가 바뀌어 다시 연결해요" ||
                             message.ends_with("다시 등록해 주세요: veltaro-output pair <6자리 코드>");
        if (!watched) return;
        const bool playing = player::player_status(handle_).has_value();
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message, playing);
    }
    std::vector<std::pair<std::string, bool>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    player::PlayerHandle handle_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, bool>> lines_;
};

// A registration whose Core ends the session in the case's way, while a paused track is open.
TEST(RunLoopPass, StopsTheMusicBetweenTheSessionsLineAndItsOwn) {
    enum class Ending { PlainDisconnectAfterAnEdit, OtherCoreInCoreJson, Revoked };
    struct Case {
        Ending ending;
        std::vector<std::pair<std::string, bool>> after_loaded;  // the lines after "등록한 Core"
    };
    const Case cases[] = {
        // The session loop's reason first, the music still on; then the stop; then the outer line.
        {Ending::PlainDisconnectAfterAnEdit,
         {{"Core 연결: Core가 연결을 닫았어요", true}, {"등록 정보가 바뀌어 다시 연결해요", false}}},
        // Reported by the session itself: no reason line, the music stopped before the line.
        {Ending::OtherCoreInCoreJson, {{"등록 정보가 바뀌어 다시 연결해요", false}}},
        {Ending::Revoked,
         {{"Core에서 이 기기의 연결을 해제했어요 다시 등록해 주세요: veltaro-output pair <6자리 코드>", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        test::TempDir data;
        config::Settings settings;
        settings.device = "null";
        ASSERT_TRUE(config::save_settings(data.path(), settings));
        const auto core_json = data.path() / "core.json";
        // Written from outside: a later modification time than the one the controller recorded.
        auto edited = [&core_json, n = 0]() mutable {
            std::filesystem::last_write_time(core_json, std::filesystem::file_time_type::clock::now() + 1h * ++n);
        };
        linktest::Seen seen;
        FakeCore core([&](FakeConnection& conn) -> asio::awaitable<void> {
            co_await linktest::authenticate(conn, seen);
            switch (c.ending) {
            case Ending::PlainDisconnectAfterAnEdit:
                (void)config::save_core_record(data.path(), config::load_core_record(data.path()).value());
                edited();
                co_await conn.sleep(300ms);
                break;
            case Ending::OtherCoreInCoreJson: {
                auto other = config::load_core_record(data.path()).value();
                other.core_id = "core-2";
                (void)config::save_core_record(data.path(), other);
                edited();
                co_await conn.until_closed();
                break;
            }
            case Ending::Revoked:
                conn.send({{"type", "error"}, {"code", "revoked"}});
                co_await conn.until_closed();
                break;
            }
        });
        ASSERT_TRUE(config::save_core_record(data.path(), core.record("Core")));

        auto handle = player::player_handle_new(data.path());
        test::write_wav(data.path() / "track.wav", 5.0);
        ASSERT_TRUE(player::start_playback(handle, {data.path() / "track.wav", {}, 0ns, true}));
        auto lines = std::make_shared<SupervisorLines>(handle);
        auto previous = support::set_log_sink(lines);

        auto runtime = std::move(net::build_runtime().value());
        auto timings = linktest::short_timings();
        timings.registration_poll = 10ms;
        std::array<std::uint8_t, 32> seed{};
        const auto identity = config::Identity::from_seed("out-00112233445566778899aabbccddeeff", seed);
        main::RunLoopState state;
        auto pass = std::async(std::launch::async, [&] {
            main::run_loop_pass(*runtime, data.path(), identity, handle, timings, state);
        });
        // After a refusal the pass waits for core.json to change.
        while (pass.wait_for(50ms) != std::future_status::ready) {
            if (c.ending == Ending::Revoked && lines->lines().size() == 2) edited();
        }
        pass.get();
        support::set_log_sink(previous);

        auto want = c.after_loaded;
        want.insert(want.begin(), {"등록한 Core: Core (127.0.0.1:" + std::to_string(core.port()) + ")", true});
        EXPECT_EQ(lines->lines(), want);
        EXPECT_EQ(core.connections(), 1);
        player::stop_playback(handle);
    }
}

}  // namespace
