// The session loop of the run supervisor against an in-process Core, with time limits in
// milliseconds: what it logs, and when it gives the controller back.

#include "output/link/supervisor.h"

#include "output/link/session.h"
#include "output/net/runtime.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/link/fake_core.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
