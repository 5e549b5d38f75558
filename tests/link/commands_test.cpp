// Renderer commands against the test Core and the silent output.

#include "output/link/commands.h"

#include "engine/media.h"
#include "output/link/status.h"
#include "output/net/async.h"
#include "output/net/async_queue.h"
#include "tests/common/eventually.h"
#include "tests/common/log_capture.h"
#include "tests/common/wav_file.h"
#include "tests/link/link_fixture.h"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

namespace {

using namespace std::chrono_literals;
using namespace veltaro_output;
using support::Json;

TEST(PlaySettings, ReadsTokenGainAndCrossFade) {
    struct Case {
        Json command;
        player::PlaySettings want;
    };
    const Case cases[] = {
        {Json{{"token", 5}, {"gain_db", -6.5}, {"crossfade_ms", 3000}}, {5, -6.5f, 3000}},
        {Json{{"token", -1}, {"gain_db", "loud"}, {"crossfade_ms", 20000}}, {0, std::nullopt, 10000}},
        {Json{{"token", 1.5}, {"gain_db", 2}, {"crossfade_ms", -5}}, {0, 2.0f, 0}},
        {Json::object(), {0, std::nullopt, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(link::play_settings(c.command), c.want) << c.command.dump();
}

class CommandTest : public test::LinkFixture {
protected:
    CommandTest() {
        connect_to(core_);
        Json tracks;
        for (const char* id : {"one", "two", "three"}) {
            auto path = fixtures_ / (std::string(id) + ".wav");
            test::write_wav(path, 3.0);
            tracks[id] = {{"file", path.string()}, {"content_type", "audio/wav"}};
        }
        // The head and the first bytes, then nothing while the connection stays open: an open of
        // this track waits for bytes that do not come.
        tracks["stalled"] = {{"file", (fixtures_ / "one.wav").string()}, {"content_type", "audio/wav"},
                             {"stall_after", 100}};
        // Not even the head comes.
        tracks["silent"] = {{"file", (fixtures_ / "one.wav").string()}, {"stall_head", true}};
        // Downloads whole, but is no audio: the player refuses it.
        const auto noise = fixtures_ / "noise.wav";
        test::write_file(noise, std::string(4096, 'x'));
        tracks["noise"] = {{"file", noise.string()}, {"content_type", "audio/wav"}};
        core_.set_audio(Json{{"token", test::kToken}, {"tracks", tracks}});
    }

    support::Status run(const Json& command, std::optional<std::uint64_t> generation = std::nullopt) {
        const std::string cmd = support::json_field_or<std::string>(command, "cmd", "");
        if (!generation) {
            if (cmd == "play" || cmd == "stop") generation = controller_->play_generation.fetch_add(1) + 1;
            else generation = controller_->play_generation.load();
        }
        return net::block_on(*runtime_, link::execute_command(*runtime_, controller_, *generation, command, cmd));
    }
    std::vector<std::string> in_use() {
        std::lock_guard lock(controller_->in_use_files_mutex);
        std::vector<std::string> names;
        for (const auto& path : controller_->in_use_files) names.push_back(path.filename().string().substr(0, 3));
        return names;
    }
    std::optional<player::PlayerStatus> status() { return player::player_status(controller_->player_handle); }
    std::size_t audio_requests() const {
        auto requests = core_.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [](const auto& r) { return r["path"].template get<std::string>().starts_with("/api/audio/"); }));
    }

    // What the session does with a `render` message: a `play` or `stop` raises the generation.
    void deliver(const std::shared_ptr<link::CommandQueue>& commands, Json command) {
        const std::string cmd = support::json_field_or<std::string>(command, "cmd", "");
        const std::uint64_t generation = cmd == "play" || cmd == "stop" ? controller_->play_generation.fetch_add(1) + 1
                                                                        : controller_->play_generation.load();
        commands->push({generation, std::move(command)});
    }
    // Waits (at most 20 s) until `play` has named its file.
    bool wait_in_use() {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (in_use().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return !in_use().empty();
    }

    // A download of a short track that the test holds: only its first bytes are there, and
    // the track is cached under `track_id`, so a play of it opens this file and waits for the rest.
    struct HeldDownload {
        std::filesystem::path path;
        std::string rest;
        std::shared_ptr<engine::StreamState> state;

        void go_on() {
            std::ofstream(path, std::ios::binary | std::ios::app) << rest;
            state->raise_written(state->total_len());
            state->fail();
        }
        ~HeldDownload() { engine::StreamRegistry::global().remove(path); }
    };
    std::unique_ptr<HeldDownload> hold_download(const std::string& track_id, double seconds = 2.0) {
        const auto whole = fixtures_ / (track_id + "-whole.wav");
        test::write_wav(whole, seconds);
        std::ifstream in(whole, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto held = std::make_unique<HeldDownload>();
        held->path = fixtures_ / (track_id + ".wav");
        held->rest = bytes.substr(20);
        held->state = engine::StreamState::create(bytes.size());
        test::write_file(held->path, bytes.substr(0, 20));
        held->state->raise_written(20);
        engine::StreamRegistry::global().insert(held->path, held->state);
        std::lock_guard lock(controller_->track_cache_mutex);
        controller_->track_cache[track_id] = link::CachedTrack{held->path, ""};
        return held;
    }

    test::TestCore core_;
    test::TempDir fixtures_;
};

TEST_F(CommandTest, PlayNextAndTheControls) {
    ASSERT_TRUE(run(Json{{"cmd", "play"}, {"track_id", "one"}, {"token", 11}, {"start_ms", 1000}, {"paused", true}}));
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->state, "paused");
    EXPECT_EQ(status()->token, 11u);
    EXPECT_EQ(in_use(), (std::vector<std::string>{"one"}));

    ASSERT_TRUE(run(Json{{"cmd", "next"}, {"track_id", "two"}, {"token", 12}}));
    EXPECT_EQ(in_use(), (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(run(Json{{"cmd", "next"}, {"track_id", "three"}, {"token", 13}}));
    EXPECT_EQ(in_use(), (std::vector<std::string>{"one", "thr"}));
    // Not a text, or a Spotify id: the successor is cleared and nothing is fetched.
    const auto fetched = audio_requests();
    ASSERT_TRUE(run(Json{{"cmd", "next"}, {"track_id", 5}}));
    ASSERT_TRUE(run(Json{{"cmd", "next"}, {"track_id", "spotify:track:1"}}));
    EXPECT_EQ(audio_requests(), fetched);
    // The cleared successor's file is no longer in use (a live stream's download would end).
    EXPECT_EQ(in_use(), (std::vector<std::string>{"one"}));

    ASSERT_TRUE(run(Json{{"cmd", "resume"}}));
    EXPECT_EQ(status()->state, "playing");
    ASSERT_TRUE(run(Json{{"cmd", "pause"}}));
    EXPECT_EQ(status()->state, "paused");
    ASSERT_TRUE(run(Json{{"cmd", "seek"}, {"ms", 2500}}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status()->position < 2500ms && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(status()->position), 2500ms);
    // Far past the end (beyond what nanoseconds hold): lands near the end, not back at the start.
    ASSERT_TRUE(run(Json{{"cmd", "seek"}, {"ms", 9'300'000'000'000}}));
    while (status()->position < 2800ms && std::chrono::steady_clock::now() < deadline + 10s)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(status()->position, 2800ms);

    ASSERT_TRUE(run(Json{{"cmd", "dsp"}, {"settings", {{"eqEnabled", true}}}}));
    EXPECT_TRUE(controller_->player_handle.dsp_shared->snapshot().eq_enabled);
    ASSERT_TRUE(run(Json{{"cmd", "dsp"}}));
    EXPECT_FALSE(controller_->player_handle.dsp_shared->snapshot().eq_enabled);

    ASSERT_TRUE(run(Json{{"cmd", "stop"}}));
    EXPECT_FALSE(status());
    EXPECT_TRUE(in_use().empty());
    // Unknown commands, case included, do nothing.
    for (const char* cmd : {"Pause", "pouse", "", "eject"}) EXPECT_TRUE(run(Json{{"cmd", cmd}})) << cmd;
}

TEST_F(CommandTest, PlayOfASpotifyIdIsRefusedAndOvertakenPlaysDoNothing) {
    auto refused = run(Json{{"cmd", "play"}, {"track_id", "spotify:"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Spotify 곡은 Veltaro PC 앱에서만 재생돼요");
    // Seven letters without the colon are an ordinary id (unknown to this Core).
    auto other = run(Json{{"cmd", "play"}, {"track_id", "spotifyx"}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, "음원을 받을 수 없어요 (404)");
    // A track the player refuses is no longer in use.
    ASSERT_FALSE(run(Json{{"cmd", "play"}, {"track_id", "noise"}}));
    EXPECT_EQ(in_use(), std::vector<std::string>{});

    const auto fetched = audio_requests();
    controller_->play_generation = 5;
    EXPECT_TRUE(run(Json{{"cmd", "play"}, {"track_id", "one"}}, 4));
    EXPECT_EQ(audio_requests(), fetched);
    EXPECT_FALSE(status());
}

TEST_F(CommandTest, TheLoopReportsFailuresButNotSupersededPlays) {
    test::LogCapture log;
    auto outgoing = std::make_shared<link::OutgoingQueue>(runtime_->io().get_executor());
    controller_->outgoing = outgoing;
    auto commands = std::make_shared<link::CommandQueue>(runtime_->io().get_executor());
    controller_->play_generation = 2;
    commands->push({1, Json{{"cmd", "play"}, {"track_id", "spotify:x"}, {"token", 3}}});  // superseded
    commands->push({2, Json{{"cmd", "play"}, {"track_id", "spotify:y"}, {"token", 4}}});
    commands->push({2, Json{{"cmd", "play"}, {"track_id", "spotify:z"}, {"token", -4}}});
    commands->push({2, Json{{"cmd", "next"}, {"track_id", "missing"}}});  // logged only
    commands->push({2, Json{{"cmd", 7}}});
    commands->close();
    net::block_on(*runtime_, link::command_loop(*runtime_, controller_, commands));

    std::vector<std::string> sent;
    while (auto text = outgoing->try_pop()) sent.push_back(*text);
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"error":"Spotify 곡은 Veltaro PC 앱에서만 재생돼요","state":"stopped","token":4,"type":"render_status"})",
                        R"({"error":"Spotify 곡은 Veltaro PC 앱에서만 재생돼요","state":"stopped","token":0,"type":"render_status"})",
                    }));
    EXPECT_TRUE(log.contains("재생 오류: Spotify 곡은 Veltaro PC 앱에서만 재생돼요"));
    EXPECT_TRUE(log.contains("다음 곡을 미리 받지 못함: 음원을 받을 수 없어요 (404)"));
}

TEST_F(CommandTest, AStopOrANewerPlayGetsPastAPlayWaitingForAStalledDownload) {
    // A download that stalls after its first bytes holds up the open; one whose Core sends no head
    // holds up the fetch (for as long as its head's 20 s limit, the waits below being 10 s).
    const char* stalled_tracks[] = {"stalled", "silent"};
    const Json overtaking_commands[] = {Json{{"cmd", "stop"}}, Json{{"cmd", "play"}, {"track_id", "one"}, {"token", 22}}};
    for (const char* stalled : stalled_tracks) {
        for (const Json& overtaking : overtaking_commands) {
            SCOPED_TRACE(std::string(stalled) + " " + overtaking.dump());
            test::LogCapture log;
            auto outgoing = std::make_shared<link::OutgoingQueue>(runtime_->io().get_executor());
            controller_->outgoing = outgoing;
            {
                std::lock_guard lock(controller_->in_use_files_mutex);
                controller_->in_use_files.clear();
            }
            auto commands = std::make_shared<link::CommandQueue>(runtime_->io().get_executor());
            auto loop = boost::asio::co_spawn(runtime_->io(), link::command_loop(*runtime_, controller_, commands),
                                              boost::asio::use_future);
            const auto asked = audio_requests();
            deliver(commands, Json{{"cmd", "play"}, {"track_id", stalled}, {"token", 21}});
            // The stalled download is fetched once and then reused from the cache.
            if (std::string_view(stalled) == "stalled") {
                ASSERT_TRUE(wait_in_use());
            } else {
                ASSERT_TRUE(test::eventually([&] { return audio_requests() > asked; }));
            }
            std::this_thread::sleep_for(200ms);  // into the wait, as far as it gets

            // Status polls do not wait for it.
            auto poll = std::async(std::launch::async, [this] { return status(); });
            EXPECT_EQ(poll.wait_for(10s), std::future_status::ready);

            const auto sent_at = std::chrono::steady_clock::now();
            deliver(commands, overtaking);
            commands->close();
            EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
            loop.get();
            const auto took = std::chrono::steady_clock::now() - sent_at;
            RecordProperty(std::string(stalled) + "_" + overtaking["cmd"].get<std::string>() + "_took_ms",
                           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

            // The overtaken play had no effect, nothing was reported for it, and the open it gave
            // up did not pass for a damaged file.
            EXPECT_FALSE(outgoing->try_pop());
            for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("corrupt"), std::string::npos) << line.message;
            if (overtaking["cmd"] == "stop") {
                EXPECT_FALSE(status());
            } else {
                ASSERT_TRUE(status());
                EXPECT_EQ(status()->token, 22u);
            }
            player::stop_playback(controller_->player_handle);
        }
    }
}

// A next sent while a play waits for its download fetches at once, beside the open, and is queued
// to the player the play brings: it follows the play it was sent after. A play that fails or is
// stopped leaves nothing for it to be queued to, and nothing in use.
TEST_F(CommandTest, ANextBehindAStalledOpenFetchesAtOnceAndFollowsThePlay) {
    for (const std::string ending : {"opens", "fails", "stopped"}) {
        SCOPED_TRACE(ending);
        {
            std::lock_guard lock(controller_->track_cache_mutex);
            controller_->track_cache.clear();  // the next track is downloaded in every row
        }
        const auto held = hold_download("held-" + ending);
        auto commands = std::make_shared<link::CommandQueue>(runtime_->io().get_executor());
        auto loop = boost::asio::co_spawn(runtime_->io(), link::command_loop(*runtime_, controller_, commands),
                                          boost::asio::use_future);
        deliver(commands, Json{{"cmd", "play"}, {"track_id", "held-" + ending}, {"token", 21}});
        ASSERT_TRUE(wait_in_use());  // the play has named its file and waits in its open

        const auto asked = audio_requests();
        const auto sent_at = std::chrono::steady_clock::now();
        deliver(commands, Json{{"cmd", "next"}, {"track_id", "two"}, {"token", 22}});
        const auto fetched = [&] { return audio_requests() > asked; };
        EXPECT_TRUE(test::eventually(fetched, 10s)) << "the next's download waited for the play's open";
        EXPECT_FALSE(status());
        if (ending == "opens") held->go_on();
        if (ending == "fails") held->state->fail("음원 받기가 멈췄어요");
        if (ending == "stopped") deliver(commands, Json{{"cmd", "stop"}});
        if (test::eventually(fetched, 10s)) {
            const auto took = std::chrono::steady_clock::now() - sent_at;
            RecordProperty(ending + "_next_request_ms",
                           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        }

        if (ending == "opens") {
            EXPECT_TRUE(test::eventually([&] { return in_use() == std::vector<std::string>{"hel", "two"}; }));
            EXPECT_TRUE(test::eventually([&] {
                const auto now = status();
                return now && now->token == 22;
            })) << "the next did not follow the play";
        }
        commands->close();
        ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
        loop.get();
        if (ending != "opens") {
            EXPECT_FALSE(status());
            EXPECT_EQ(in_use(), std::vector<std::string>{});
        }
        player::stop_playback(controller_->player_handle);
        std::lock_guard lock(controller_->in_use_files_mutex);
        controller_->in_use_files.clear();
    }
}

// A command sent while a play still opens acts on the track that play brings, not on the nothing
// playing meanwhile: the loop holds it until the play has its player (or has none).
TEST_F(CommandTest, ACommandBehindAnOpeningPlayActsOnTheTrackItBrings) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        bool paused;  // the held play's own
        Json command;
        std::function<bool()> took;
    };
    const Case cases[] = {
        {"pause", false, Json{{"cmd", "pause"}}, [this] {
             return test::eventually([&] { return status() && status()->state == "paused"; }) &&
                    status()->position < 1s;
         }},
        {"seek", true, Json{{"cmd", "seek"}, {"ms", 2000}}, [this] {
             return test::eventually([&] {
                 const auto now = status();
                 return now && duration_cast<milliseconds>(now->position) == 2000ms;
             });
         }},
        {"dsp", true, Json{{"cmd", "dsp"}, {"settings", {{"eqEnabled", true}}}},
         [this] { return status() && controller_->player_handle.dsp_shared->snapshot().eq_enabled; }},
        {"stop", false, Json{{"cmd", "stop"}}, [this] { return !status() && in_use().empty(); }},
        // The same track again: the play waits for the first to give up its open, so the file the
        // second plays stays in use.
        {"play", false, Json{{"cmd", "play"}, {"track_id", "held-play"}, {"token", 32}}, [this] {
             return test::eventually([&] { return status() && status()->token == 32; }) &&
                    in_use() == std::vector<std::string>{"hel"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = hold_download(std::string("held-") + c.name, 3.0);
        auto commands = std::make_shared<link::CommandQueue>(runtime_->io().get_executor());
        auto loop = boost::asio::co_spawn(runtime_->io(), link::command_loop(*runtime_, controller_, commands),
                                          boost::asio::use_future);
        deliver(commands, Json{{"cmd", "play"}, {"track_id", std::string("held-") + c.name}, {"token", 31},
                               {"paused", c.paused}});
        ASSERT_TRUE(wait_in_use());  // the play waits in its open
        deliver(commands, c.command);
        std::this_thread::sleep_for(200ms);  // time enough to act at once, were it not held
        held->go_on();
        commands->close();
        ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
        loop.get();
        const bool took = c.took();
        const auto now = status();
        EXPECT_TRUE(took) << (now ? fmt::format("{}, {} ms, token {}", now->state,
                                                 duration_cast<milliseconds>(now->position).count(), now->token)
                                  : std::string("no player"))
                          << ", " << in_use().size() << " file(s) in use";
        player::stop_playback(controller_->player_handle);
        player::apply_dsp_settings(controller_->player_handle, Json::object());
        std::lock_guard lock(controller_->in_use_files_mutex);
        controller_->in_use_files.clear();
    }
}

// Every play the device took gets a report after it: a stop while the track was still opening
// leaves the state as it was reported before (stopped), and is reported again all the same.
TEST_F(CommandTest, AStopDuringAStalledOpenIsReported) {
    auto outgoing = std::make_shared<link::OutgoingQueue>(runtime_->io().get_executor());
    controller_->outgoing = outgoing;
    link::StatusTimings timings;
    timings.tick = 20ms;
    auto reporter = boost::asio::co_spawn(runtime_->io(), link::status_reporter(*runtime_, controller_, timings),
                                          boost::asio::use_future);
    auto commands = std::make_shared<link::CommandQueue>(runtime_->io().get_executor());
    auto loop = boost::asio::co_spawn(runtime_->io(), link::command_loop(*runtime_, controller_, commands),
                                      boost::asio::use_future);
    const auto next_report = [&] {
        std::optional<std::string> text;
        test::eventually([&] { return (text = outgoing->try_pop()).has_value(); }, 10s, 5ms);
        return text;
    };
    const std::string stopped = R"({"state":"stopped","token":0,"type":"render_status"})";
    EXPECT_EQ(next_report(), stopped);  // the session's first report

    deliver(commands, Json{{"cmd", "play"}, {"track_id", "stalled"}, {"token", 21}});
    ASSERT_TRUE(wait_in_use());
    deliver(commands, Json{{"cmd", "stop"}});
    EXPECT_EQ(next_report(), stopped) << "the Core never heard that its play ended";

    commands->close();
    EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
    controller_->closed = true;
    EXPECT_EQ(reporter.wait_for(5s), std::future_status::ready);
}

TEST_F(CommandTest, AGivenUpControllerStillPausesButPlaysAndQueuesNothing) {
    auto outgoing = std::make_shared<link::OutgoingQueue>(runtime_->io().get_executor());
    controller_->outgoing = outgoing;
    ASSERT_TRUE(run(Json{{"cmd", "play"}, {"track_id", "one"}, {"token", 11}}));
    auto commands = controller_->command_sender;
    deliver(commands, Json{{"cmd", "play"}, {"track_id", "three"}, {"token", 13}});
    deliver(commands, Json{{"cmd", "next"}, {"track_id", "two"}, {"token", 12}});
    deliver(commands, Json{{"cmd", "pause"}});
    link::give_up_controller(*controller_);
    net::block_on(*runtime_, link::command_loop(*runtime_, controller_, commands));

    ASSERT_TRUE(status());
    EXPECT_EQ(status()->token, 11u);
    EXPECT_EQ(status()->state, "paused");
    EXPECT_EQ(in_use(), (std::vector<std::string>{"one"}));
    EXPECT_FALSE(outgoing->try_pop());
}

}  // namespace
