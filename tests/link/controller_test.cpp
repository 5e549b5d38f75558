/*
 * Exercises a playback controller with no Core session behind it, plus the table of calls that
 * wait for a reply. The controller tests each build a new controller over the fixture's temporary
 * folder and runtime, then check its start, its sending and its giving up through its public
 * fields. The pending-call test needs no controller: its io_context never runs, because results
 * are taken with try_pop instead of being awaited.
 */
#include "output/link/controller.h"

#include "output/net/async_queue.h"
#include "output/net/runtime.h"
#include "tests/common/temp_dir.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

namespace {

using namespace veltaro_output;

// The fixed seed gives the same identity on every call, so the two calls in make() yield a device
// id and an identity that belong together.
config::Identity test_identity() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    return config::Identity::from_seed("out-00112233445566778899aabbccddeeff", seed);
}

class ControllerTest : public ::testing::Test {
protected:
    // Uses data_ as it stands, so files a test wants the controller to find at its start must be
    // written before this call.
    std::shared_ptr<link::PlaybackController> make() {
        config::CoreRecord record;
        record.core_id = "core-1";
        record.host = "127.0.0.1";
        record.port = 47320;
        record.fingerprint = std::string(64, 'a');
        return link::controller_new(*runtime_, data_.path(), record, std::nullopt, test_identity().device_id(),
                                    test_identity(), player::player_handle_new(data_.path()));
    }

    // Declared before runtime_, so it is destroyed after it: the folder outlasts the runtime.
    test::TempDir data_;
    std::unique_ptr<net::Runtime> runtime_ = std::move(net::build_runtime().value());
};

TEST_F(ControllerTest, StartsWithoutEarlierTracksAndWithItsCounters) {
    // The program's tracks go; what a user keeps in a folder of that name stays.
    const auto cache = data_.path() / "cache";
    std::filesystem::create_directories(cache / "photos");
    std::ofstream(cache / "photos" / "a.jpg") << "x";
    std::ofstream(cache / "notes.txt") << "x";
    std::ofstream(cache / "track-1-1700000000123.flac") << "x";
    std::ofstream(cache / "webradio1-1000000000000.bin") << "x";
    auto controller = make();
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    EXPECT_TRUE(std::filesystem::exists(cache / "photos" / "a.jpg"));
    EXPECT_TRUE(std::filesystem::exists(cache / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(cache / "track-1-1700000000123.flac"));
    EXPECT_FALSE(std::filesystem::exists(cache / "webradio1-1000000000000.bin"));
    EXPECT_EQ(controller->cache_dir, data_.path() / "cache");
    // fetch_add returns the value before the addition, so the first call id is 1.
    EXPECT_EQ(controller->call_id_counter.fetch_add(1), 1u);
    EXPECT_EQ(controller->play_generation.load(), 0u);
    EXPECT_EQ(controller->prefetch_generation.load(), 0u);
    EXPECT_FALSE(controller->session_token);
    EXPECT_FALSE(controller->current_address);
}

TEST_F(ControllerTest, SendsOnlyWhileASessionIsUp) {
    auto controller = make();
    EXPECT_FALSE(link::send_to_core(*controller, {{"type", "render_status"}}));

    auto queue = std::make_shared<link::OutgoingQueue>(runtime_->io().get_executor());
    controller->outgoing = queue;
    EXPECT_TRUE(link::send_to_core(*controller, {{"type", "call"}, {"id", 1}, {"b", {{"z", 1}, {"a", "é"}}}}));
    // Keys come out sorted at each level whatever order they were given in, and "é" stays as UTF-8
    // instead of an escape.
    EXPECT_EQ(queue->try_pop(), R"({"b":{"a":"é","z":1},"id":1,"type":"call"})");

    // The writer has ended: its queue is closed.
    queue->close();
    EXPECT_FALSE(link::send_to_core(*controller, {{"type", "render_status"}}));
    controller->outgoing.reset();
    EXPECT_FALSE(link::send_to_core(*controller, {{"type", "render_status"}}));
}

TEST_F(ControllerTest, GivingUpKeepsTheQueuedCommandsButTakesNoMore) {
    auto controller = make();
    // Keeps its own handle on the queue, since giving up clears command_sender and the push after
    // it still needs the queue.
    auto queue = controller->command_sender;
    ASSERT_TRUE(queue);
    // The command loop still runs what was queued before the close: these sound settings apply.
    queue->push({0, {{"cmd", "dsp"}, {"settings", {{"eqEnabled", true}}}}});
    link::give_up_controller(*controller);
    EXPECT_TRUE(controller->closed);
    EXPECT_FALSE(controller->command_sender);
    EXPECT_FALSE(queue->push({2, {{"cmd", "stop"}}}));
    // The settings are applied on another thread, so the test polls every 5 ms and gives up after
    // 10 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto applied = [&] { return controller->player_handle.dsp_shared->snapshot().eq_enabled; };
    while (!applied() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(applied());
}

TEST(PendingCalls, DeliversOneReplyPerCallAndFailsTheRest) {
    boost::asio::io_context io;
    link::PendingCalls calls;
    auto first = std::make_shared<link::CallSlot>(io.get_executor());
    auto second = std::make_shared<link::CallSlot>(io.get_executor());
    calls.insert(1, first);
    calls.insert(2, second);
    EXPECT_FALSE(calls.complete(3, support::Json(nullptr)));
    EXPECT_TRUE(calls.complete(1, support::Json{{"zoneId", "z1"}}));
    // The first completion used up id 1, so a second reply finds no call, just like the unknown id
    // 3.
    EXPECT_FALSE(calls.complete(1, support::Json(nullptr)));
    // Only id 2 is still waiting here; the reply already delivered to the first slot stays as it
    // is.
    calls.fail_all("Core와 연결이 끊겼어요");
    auto reply = first->try_pop();
    // Two layers: the outer one tells whether the slot held anything, the inner one whether that
    // is a reply or an error.
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ((**reply)["zoneId"], "z1");
    auto failed = second->try_pop();
    ASSERT_TRUE(failed && !failed->has_value());
    EXPECT_EQ(failed->error().text, "Core와 연결이 끊겼어요");
    EXPECT_TRUE(first->closed() && second->closed());
}

}  // namespace
