// Status reports: the message forms byte for byte, when a report is worth sending, and the reporter.

#include "output/link/status.h"

#include "output/net/async.h"
#include "output/net/async_queue.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wav_file.h"
#include "tests/link/link_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using namespace veltaro_output;
using support::Json;

TEST(RenderStatus, FormsByteForByte) {
    player::PlayerStatus playing{"playing", 7, 61'234'999'999ns, 245'000'500'000ns, std::nullopt, std::nullopt};
    EXPECT_EQ(link::render_status(playing).dump(),
              R"({"duration_ms":245000,"error":null,"position_ms":61234,"state":"playing","token":7,"type":"render_status"})");
    player::PlayerStatus finished{"finished", 18446744073709551615u, 0ns, std::nullopt, "장치가 사라졌어요", std::nullopt};
    EXPECT_EQ(link::render_status(finished).dump(),
              R"({"duration_ms":null,"error":"장치가 사라졌어요","position_ms":0,"state":"finished","token":18446744073709551615,"type":"render_status"})");
    EXPECT_EQ(link::render_status(std::nullopt).dump(), R"({"state":"stopped","token":0,"type":"render_status"})");
    EXPECT_EQ(link::failed_command_status("Spotify 곡은 Veltaro PC 앱에서만 재생돼요", 3).dump(),
              R"({"error":"Spotify 곡은 Veltaro PC 앱에서만 재생돼요","state":"stopped","token":3,"type":"render_status"})");
}

TEST(StatusWorthSending, ChangesJumpsAndTheOnceASecondPosition) {
    const auto t0 = std::chrono::steady_clock::now();
    auto at = [](std::uint64_t position_ms, const char* state = "playing") {
        player::PlayerStatus status{state, 1, std::chrono::milliseconds(position_ms), 10s, std::nullopt, std::nullopt};
        return link::render_status(status);
    };
    const link::SentStatus last{at(1000), t0};
    struct Case {
        const char* what;
        Json message;
        std::chrono::milliseconds after;
        bool send;
    };
    const Case cases[] = {
        {"unchanged", at(1000), 3000ms, false},
        {"paused and still", at(1000, "paused"), 0ms, true},
        {"moving, under a second", at(1250), 250ms, false},
        {"moving, a second on", at(2000), 1000ms, true},
        {"moving, 999 ms", at(1999), 999ms, false},
        {"jump beyond time plus 1.5 s", at(2751), 250ms, true},
        {"jump within time plus 1.5 s", at(2750), 250ms, false},
        {"jump backwards", at(0), 0ms, false},
        {"jump far backwards", at(0), 0ms, false},
        {"stopped", link::render_status(std::nullopt), 0ms, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link::status_worth_sending(c.message, last, t0 + c.after), c.send) << c.what;
    EXPECT_TRUE(link::status_worth_sending(at(1000), std::nullopt, t0));
    const link::SentStatus far{at(5000), t0};
    EXPECT_TRUE(link::status_worth_sending(at(3000), far, t0 + 100ms));  // 2 s back in 0.1 s
}

class StatusReporterTest : public test::LinkFixture {
protected:
    // The reporter runs on the fixture's runtime; its status jobs go to `jobs`' blocking pool.
    std::future<void> start(net::Runtime* jobs = nullptr, std::chrono::milliseconds tick = 20ms) {
        link::StatusTimings timings;
        timings.tick = tick;
        return boost::asio::co_spawn(runtime_->io(),
                                     link::status_reporter(jobs ? *jobs : *runtime_, controller_, timings),
                                     boost::asio::use_future);
    }
    void session_up() {
        std::lock_guard lock(controller_->outgoing_mutex);
        controller_->outgoing = outgoing_;
    }
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto text = outgoing_->try_pop()) out.push_back(*text);
        return out;
    }
    // The first reports to go out, waiting up to `limit` for them.
    std::vector<std::string> first_sent(std::chrono::milliseconds limit) {
        std::vector<std::string> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.empty() && std::chrono::steady_clock::now() < end) {
            out = sent();
            std::this_thread::sleep_for(10ms);
        }
        return out;
    }
    std::shared_ptr<link::OutgoingQueue> outgoing_ =
        std::make_shared<link::OutgoingQueue>(runtime_->io().get_executor());
};

TEST_F(StatusReporterTest, ReportsOncePerSessionAndOnResendUntilClosed) {
    const std::string stopped = R"({"state":"stopped","token":0,"type":"render_status"})";
    auto done = start();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sent().empty());  // no session: nothing

    session_up();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sent(), std::vector<std::string>{stopped});  // once, not every tick

    controller_->status_resend = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent(), std::vector<std::string>{stopped});

    {
        std::lock_guard lock(controller_->outgoing_mutex);
        controller_->outgoing.reset();
    }
    std::this_thread::sleep_for(100ms);
    session_up();  // a new session hears the state again
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent(), std::vector<std::string>{stopped});

    controller_->closed = true;
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(StatusReporterTest, AFailedSendIsTriedAgain) {
    outgoing_->close();  // the writer has ended: every send fails
    session_up();
    auto done = start();
    std::this_thread::sleep_for(100ms);
    auto fresh = std::make_shared<link::OutgoingQueue>(runtime_->io().get_executor());
    {
        std::lock_guard lock(controller_->outgoing_mutex);
        controller_->outgoing = fresh;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fresh->try_pop(), R"({"state":"stopped","token":0,"type":"render_status"})");
    controller_->closed = true;
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(StatusReporterTest, WithoutAPlayerReportsWithoutAJobOnTheBlockingPool) {
    // Every thread of this pool is kept busy: a report that needed a job from it would never come.
    net::Runtime busy(1, 1);
    std::promise<void> release;
    boost::asio::post(busy.blocking_pool(), [held = release.get_future()] { held.wait(); });
    session_up();
    auto done = start(&busy);
    EXPECT_EQ(first_sent(2s), std::vector<std::string>{R"({"state":"stopped","token":0,"type":"render_status"})"});
    release.set_value();
    controller_->closed = true;
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(StatusReporterTest, WithAPlayerInAFreeSlotReportsWithoutAJobOnTheBlockingPool) {
    // Between commands the slot is free: the tick reads the player itself, waking no pool thread
    // (whose every thread is kept busy here).
    test::TempDir media;
    const auto track = media.path() / "one.wav";
    test::write_wav(track, 3.0);
    ASSERT_TRUE(veltaro_output::player::start_playback(controller_->player_handle, {track, {}}));
    net::Runtime busy(1, 1);
    std::promise<void> release;
    boost::asio::post(busy.blocking_pool(), [held = release.get_future()] { held.wait(); });
    session_up();
    auto done = start(&busy);
    const auto reports = first_sent(2s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(R"("state":"playing")"), std::string::npos) << reports[0];
    release.set_value();
    controller_->closed = true;
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(StatusReporterTest, SaysStoppedOnceOnlyWhenAnOpenLingers) {
    // A start has stopped the previous player and opens its track: a quick open shows no "stopped"
    // between two tracks, one that waits (for a stalled download) is reported as stopped, once.
    // Ticks long enough that a busy machine's slip stays well inside the limit: the rule says
    // stopped at the fourth tick, the wait allows twenty.
    constexpr auto tick = 50ms;
    controller_->player_handle.player_slot->starting = true;
    session_up();
    auto done = start(nullptr, tick);
    std::this_thread::sleep_for(tick);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(first_sent(20 * tick), std::vector<std::string>{R"({"state":"stopped","token":0,"type":"render_status"})"});
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sent().empty()) << "said twice";
    controller_->player_handle.player_slot->starting = false;
    controller_->closed = true;
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
