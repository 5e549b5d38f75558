// Track fetch against the test Core: cache reuse, file names, framings, failures and pruning.

#include "output/link/fetch.h"

#include "engine/media.h"
#include "output/net/async.h"
#include "tests/common/eventually.h"
#include "tests/common/log_capture.h"
#include "tests/common/wav_file.h"
#include "tests/e2e/test_core.h"
#include "tests/link/link_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace veltaro_output;
namespace fs = std::filesystem;

class FetchTest : public test::LinkFixture {
protected:
    FetchTest() { connect_to(core_); }

    // Serves `tracks` (id -> track) with `body` written to a fixture file.
    void serve(support::Json tracks) {
        for (auto& [id, track] : tracks.items())
            if (!track.contains("file")) track["file"] = body_file().string();
        core_.set_audio(support::Json{{"token", test::kToken}, {"tracks", tracks}});
    }
    fs::path body_file() {
        auto path = fixtures_ / "body.bin";
        if (!fs::exists(path)) test::write_file(path, body());
        return path;
    }
    static std::string body() {
        std::string out;
        for (int i = 0; i < 100000; ++i) out.push_back(static_cast<char>(i * 7 % 251));
        return out;
    }
    // For a play of the current generation unless `claim` says otherwise.
    support::Result<fs::path> fetch(std::string id, std::string rev = "", net::NetTimings timings = {},
                                    std::optional<link::FetchClaim> claim = std::nullopt) {
        if (!claim) claim = link::FetchClaim{controller_->play_generation.load(), {}, {}};
        return net::block_on(*runtime_,
                             link::fetch_track(controller_, std::move(*claim), std::move(id), std::move(rev), timings));
    }
    std::size_t audio_requests() const {
        auto requests = core_.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [](const auto& r) { return r["path"].template get<std::string>().starts_with("/api/audio/"); }));
    }

    test::TestCore core_;
    test::TempDir fixtures_;
};

TEST_F(FetchTest, DownloadsIntoANamedFileAndReusesItByIdAndRev) {
    serve({{"album 1/track:7", {{"content_type", "audio/flac"}}}});
    auto first = fetch("album 1/track:7", "r1");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->parent_path(), controller_->cache_dir);
    const std::string name = first->filename().string();
    EXPECT_TRUE(name.starts_with("album1track7-")) << name;
    EXPECT_TRUE(name.ends_with(".flac")) << name;
    auto state = wait_finished(*first);
    EXPECT_FALSE(state->error());
    EXPECT_EQ(test::read_file(*first), body());

    EXPECT_EQ(fetch("album 1/track:7", "r1"), first);
    EXPECT_EQ(fetch("album 1/track:7", ""), first);
    EXPECT_EQ(audio_requests(), 1u);
    // The request carried the id and the token percent-encoded.
    EXPECT_EQ(core_.requests().back()["path"], "/api/audio/album%201%2Ftrack%3A7?t=" + std::string(test::kTokenEncoded));

    std::this_thread::sleep_for(2ms);  // a new name needs a new millisecond
    auto other = fetch("album 1/track:7", "r2");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);
    EXPECT_EQ(audio_requests(), 2u);
}

TEST_F(FetchTest, WebRadioDownloadsEveryTimeAndIsNeverCached) {
    serve({{"webradio:fm", {{"content_type", "audio/mpeg"}}}});
    auto first = fetch("webradio:fm");
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(2ms);
    auto second = fetch("webradio:fm");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(audio_requests(), 2u);
    std::lock_guard lock(controller_->track_cache_mutex);
    EXPECT_TRUE(controller_->track_cache.empty());
}

TEST_F(FetchTest, ARadioDownloadEndsOnceItsTrackIsNoLongerInUse) {
    // Live streams that send a little and then hold the connection, and a song that does the same.
    serve({{"webradio:fm", {{"framing", "close"}, {"stall_after", 5000}}},
           {"webradio:am", {{"framing", "chunked"}, {"stall_after", 5000}}},
           {"song", {{"stall_after", 5000}}}});
    // The song stands for a track that stays queued throughout: its download goes on whatever
    // becomes of the radios.
    std::optional<fs::path> song;
    auto set_in_use = [this, &song](std::vector<fs::path> files) {
        if (song) files.push_back(*song);
        std::lock_guard lock(controller_->in_use_files_mutex);
        controller_->in_use_files = std::move(files);
    };
    auto state_of = [](const fs::path& path) { return engine::StreamRegistry::global().find(path); };

    // A play of the radio and a next of the song put both in use; a later play moves on from both.
    controller_->play_generation += 1;
    auto radio = fetch("webradio:fm");
    ASSERT_TRUE(radio);
    set_in_use({*radio});
    controller_->prefetch_generation += 1;
    song = fetch("song").value();
    set_in_use({*radio});
    controller_->play_generation += 1;
    auto later = fetch("webradio:am");
    ASSERT_TRUE(later);
    EXPECT_FALSE(state_of(*radio)->finished());  // still in use
    set_in_use({*later});

    auto ended = wait_finished(*radio);
    EXPECT_TRUE(ended->finished());
    EXPECT_FALSE(ended->error());
    // The queued song goes on; the new radio is in use.
    EXPECT_FALSE(state_of(*song)->finished());
    EXPECT_FALSE(state_of(*later)->finished());

    // A stop empties the files in use.
    controller_->play_generation += 1;
    set_in_use({});
    EXPECT_TRUE(wait_finished(*later)->finished());

    // A radio whose play was overtaken before it came into use.
    controller_->play_generation += 1;
    auto overtaken = fetch("webradio:fm");
    ASSERT_TRUE(overtaken);
    controller_->play_generation += 1;
    EXPECT_TRUE(wait_finished(*overtaken)->finished());
    EXPECT_FALSE(state_of(*song)->finished());

    // A radio whose command is done with it without putting it in use (a play the player refused),
    // and one fetched for a next that a newer next replaced before it was queued.
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto refused = fetch("webradio:fm", "", {}, link::FetchClaim{controller_->play_generation.load(), {}, running});
    ASSERT_TRUE(refused);
    running->store(false);
    EXPECT_TRUE(wait_finished(*refused)->finished());
    const std::uint64_t ticket = ++controller_->prefetch_generation;
    auto prefetched = fetch("webradio:fm", "", {},
                            link::FetchClaim{controller_->play_generation.load(), ticket,
                                             std::make_shared<std::atomic<bool>>(true)});
    ASSERT_TRUE(prefetched);
    controller_->prefetch_generation += 1;
    EXPECT_TRUE(wait_finished(*prefetched)->finished());
    EXPECT_FALSE(state_of(*song)->finished());

    // A radio in use by a player that has played all it will.
    auto played = fetch("webradio:am");
    ASSERT_TRUE(played);
    set_in_use({*played});
    const auto short_track = fixtures_ / "short.wav";
    test::write_wav(short_track, 0.2);
    ASSERT_TRUE(player::start_playback(controller_->player_handle, player::PlayRequest{short_track, {}, 0ns, false}));
    EXPECT_TRUE(wait_finished(*played)->finished());
    EXPECT_FALSE(state_of(*song)->finished());

    // A radio in use when the controller is given up.
    auto last = fetch("webradio:fm");
    ASSERT_TRUE(last);
    set_in_use({*last});
    controller_->closed = true;
    EXPECT_TRUE(wait_finished(*last)->finished());
}

TEST_F(FetchTest, AnOvertakenTrackDownloadEndsUnlessAPlayerMayReachIt) {
    // Downloads that send a little and then hold the connection until the client leaves.
    serve({{"a", {{"stall_after", 5000}}}, {"b", {{"stall_after", 5000}}}, {"c", {{"stall_after", 5000}}}});
    auto state_of = [](const fs::path& path) { return engine::StreamRegistry::global().find(path); };
    auto next_claim = [this] {
        return link::FetchClaim{controller_->play_generation.load(), ++controller_->prefetch_generation,
                                std::make_shared<std::atomic<bool>>(false)};
    };

    // A play done with its track and not overtaken keeps downloading; so does a next's queued
    // track once it is in use.
    auto played = fetch("a");
    ASSERT_TRUE(played);
    auto queued = fetch("b", "", {}, next_claim());
    ASSERT_TRUE(queued);
    {
        std::lock_guard lock(controller_->in_use_files_mutex);
        controller_->in_use_files = {*queued};
    }
    // A next overtaken by a newer one before it was queued.
    auto skipped = fetch("c", "", {}, next_claim());
    ASSERT_TRUE(skipped);
    next_claim();
    auto ended = wait_finished(*skipped);
    EXPECT_EQ(ended->error(), "새 명령이 와서 음원 받기를 그만뒀어요");
    EXPECT_FALSE(state_of(*played)->finished());
    EXPECT_FALSE(state_of(*queued)->finished());
    // Its partial file is never taken for the track: its entry goes once its download task has
    // ended, a moment after the watch ended the download itself.
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(controller_->track_cache_mutex);
        return !controller_->track_cache.contains("c");
    }));

    // A newer play overtakes the first play: its track ends, the one still in use goes on.
    controller_->play_generation += 1;
    EXPECT_TRUE(wait_finished(*played)->error());
    EXPECT_FALSE(state_of(*queued)->finished());

    // A fetch already overtaken asks for nothing.
    const auto asked = audio_requests();
    auto stale = fetch("c", "", {}, link::FetchClaim{controller_->play_generation.load() - 1, {}, {}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text, "새 명령이 와서 음원 받기를 그만뒀어요");
    EXPECT_EQ(audio_requests(), asked);
}

TEST_F(FetchTest, ACacheFileRemovedOrCutFromOutsideIsFetchedAgain) {
    serve({{"t", support::Json::object()}});
    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"removed", [](const fs::path& path) { fs::remove(path); }},
        {"emptied", [](const fs::path& path) { fs::resize_file(path, 0); }},
        {"cut", [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) - 1); }},
    };
    std::size_t requests = 0;
    for (const auto& [what, change] : changes) {
        auto first = fetch("t");
        ASSERT_TRUE(first) << what;
        wait_finished(*first);
        requests = audio_requests();
        change(*first);
        std::this_thread::sleep_for(2ms);  // a new name needs a new millisecond
        auto again = fetch("t");
        ASSERT_TRUE(again) << what << ": " << again.error().text;
        EXPECT_NE(*again, *first) << what;
        wait_finished(*again);
        EXPECT_TRUE(test::read_file(*again) == body()) << what << ": the download again is not the track";
        EXPECT_EQ(audio_requests(), requests + 1) << what;
    }
}

TEST_F(FetchTest, AFetchReusingADownloadAsItsWatchEndsItDownloadsAnew) {
    serve({{"s", {{"stall_after", 5000}}}});
    auto state_of = [](const fs::path& path) { return engine::StreamRegistry::global().find(path); };
    auto first = fetch("s");
    ASSERT_TRUE(first);
    const auto first_state = state_of(*first);
    // The fetch's play overtaken: the watch's next look ends the download. Held at that look (the
    // files in use are what it reads last), the watch has decided while the reuse comes.
    std::unique_lock in_use(controller_->in_use_files_mutex);
    controller_->play_generation += 1;
    // The watch decides under the claims' lock, which a reuse takes for its claim.
    ASSERT_TRUE(test::eventually(
        [&] {
            if (!controller_->fetch_claims_mutex.try_lock()) return true;
            controller_->fetch_claims_mutex.unlock();
            return false;
        },
        5s, 1ms))
        << "the watch ends the download outside the claims' lock";
    auto reuse = std::async(std::launch::async, [this] { return fetch("s"); });
    in_use.unlock();
    auto reused = reuse.get();
    ASSERT_TRUE(reused) << reused.error().text;
    EXPECT_NE(*reused, *first) << "the fetch was handed the download that its watch was ending";
    EXPECT_TRUE(test::eventually([&] { return first_state->error().has_value(); }, 10s, 5ms));
    EXPECT_FALSE(state_of(*reused)->error());
    controller_->play_generation += 1;
}

TEST_F(FetchTest, ALiveStreamKeepsItsDiskSpaceBoundedAndItsOffsetsValid) {
    // An hour of a 320 kbit/s station, as fast as the network takes it, read as it comes.
    constexpr std::uint64_t kHour = 320'000 / 8 * 3600;
    serve({{"webradio:fast", {{"framing", "close"}, {"loop", true}, {"chunk", 65536}}}});
    auto at_work = std::make_shared<std::atomic<bool>>(true);
    auto path = fetch("webradio:fast", "", {}, link::FetchClaim{controller_->play_generation.load(), {}, at_work});
    ASSERT_TRUE(path);
    auto state = engine::StreamRegistry::global().find(*path);
    auto reader = engine::GrowingFileReader::open(*path, state);
    ASSERT_TRUE(reader);
    const std::string looped = body();
    std::vector<std::byte> piece(1 << 20);
    std::uint64_t most_on_disk = 0;
    while (reader->stream_position() < kHour) {
        const std::uint64_t at = reader->stream_position();
        auto got = reader->read(piece);
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_GT(*got, 0u);
        // Every byte where the reader expects it.
        for (std::size_t i = 0; i < *got; i += 4099) {
            ASSERT_EQ(static_cast<char>(piece[i]), looped[(at + i) % looped.size()]) << "at " << at + i;
        }
        struct stat info {};
        ASSERT_EQ(::stat(path->c_str(), &info), 0);
        most_on_disk = std::max<std::uint64_t>(most_on_disk, static_cast<std::uint64_t>(info.st_blocks) * 512);
    }
    std::fprintf(stderr, "an hour of 320 kbit/s read: %.1f MB written, at most %.1f MB on disk\n",
                 static_cast<double>(state->written()) / 1e6, static_cast<double>(most_on_disk) / 1e6);
    EXPECT_LT(most_on_disk, 16u << 20);
    // The head stays for a decoder that opens the stream again.
    std::vector<std::byte> head(4096);
    ASSERT_TRUE(reader->seek(engine::SeekFrom::Start, 0));
    ASSERT_TRUE(reader->read_exact(head));
    EXPECT_EQ(static_cast<char>(head[4095]), looped[4095]);
    at_work->store(false);
    EXPECT_TRUE(wait_finished(*path)->finished());
}

// Connections of this process (and any other) from 127.0.0.1 to `port` that are still established.
int established_to(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "01")
            ++count;
    }
    return count;
}

TEST_F(FetchTest, AnOvertakenFetchStopsWaitingForTheHeadAndLeavesNothingBehind) {
    // A Core that takes the request and then sends nothing, not even the head, with the head's own
    // time limit far beyond the test's waits.
    serve({{"silent", {{"stall_head", true}}}});
    net::NetTimings timings;
    timings.head_read = 60s;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a newer play or stop", [this] { controller_->play_generation += 1; }},
        {"the controller given up", [this] { controller_->closed = true; }},
    };
    for (const auto& [name, overtake] : cases) {
        SCOPED_TRACE(name);
        const auto asked = audio_requests();
        auto fetched = std::async(std::launch::async, [&] { return fetch("silent", "", timings); });
        ASSERT_TRUE(test::eventually([&] { return audio_requests() > asked; }));
        ASSERT_TRUE(test::eventually([&] { return established_to(core_.port()) == 1; }));

        const auto overtaken_at = std::chrono::steady_clock::now();
        overtake();
        ASSERT_EQ(fetched.wait_for(10s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - overtaken_at;
        RecordProperty(std::string("took_ms ") + name,
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        auto result = fetched.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "새 명령이 와서 음원 받기를 그만뒀어요");
        // No cache file, no cache entry, and the connection closed.
        EXPECT_TRUE(fs::is_empty(controller_->cache_dir));
        {
            std::lock_guard lock(controller_->track_cache_mutex);
            EXPECT_TRUE(controller_->track_cache.empty());
        }
        EXPECT_TRUE(test::eventually([&] { return established_to(core_.port()) == 0; }));
    }
}

TEST_F(FetchTest, EveryFramingEndsCleanly) {
    serve({{"chunked", {{"framing", "chunked"}, {"chunk", 7000}}},
           {"close", {{"framing", "close"}}},
           {"plus", {{"framing", "length"}, {"content_type", "audio/ogg; codecs=opus"}}}});
    for (std::string id : {"chunked", "close", "plus"}) {
        auto path = fetch(id);
        ASSERT_TRUE(path) << id << ": " << path.error().text;
        auto state = wait_finished(*path);
        EXPECT_FALSE(state->error()) << id << ": " << state->error().value_or("");
        EXPECT_EQ(test::read_file(*path), body()) << id;
    }
    EXPECT_TRUE(fetch("close")->filename().string().ends_with(".bin"));
}

TEST_F(FetchTest, ABrokenDownloadIsStoredForThePlayerAndItsFileKeptOnlyWhileAPlayerMayReachIt) {
    test::LogCapture log;
    net::NetTimings timings;
    timings.body_read = 300ms;
    serve({{"short", {{"length", 900}, {"send", 800}}}, {"stall", {{"stall_after", 5000}}}});

    struct Case {
        const char* id;
        const char* text;   // what the player and the Core get
        const char* cause;  // what the log says of it, once
    } cases[] = {
        {"short", "음원을 끝까지 받지 못했어요", "900바이트 중 800바이트에서 연결이 끝났어요"},
        {"stall", "음원 받기가 멈췄어요", "음원 받기가 멈췄어요"},
    };
    for (const auto& [id, text, cause] : cases) {
        // A command still at work on the file (a next waiting to queue it) keeps it.
        auto at_work = std::make_shared<std::atomic<bool>>(true);
        auto path = fetch(id, "", timings, link::FetchClaim{controller_->play_generation.load(), {}, at_work});
        ASSERT_TRUE(path) << id;
        auto state = wait_finished(*path);
        EXPECT_EQ(state->error(), text) << id;
        EXPECT_TRUE(log.contains(fmt::format("음원을 끝까지 받지 못함 ({}): {}", path->filename().string(), cause))) << id;
        // The reader of the growing file meets the same text.
        auto reader = engine::GrowingFileReader::open(*path, state);
        ASSERT_TRUE(reader);
        std::vector<std::byte> all;
        auto read = reader->read_to_end(all);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, text);
        std::lock_guard lock(controller_->track_cache_mutex);
        EXPECT_FALSE(controller_->track_cache.contains(id)) << id;
    }

    // With no player to reach it, the file that can never be played is deleted: it would take a
    // slot of the cache from one that can.
    auto unreached = fetch("short", "", timings);
    ASSERT_TRUE(unreached);
    wait_finished(*unreached);
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(*unreached); }, 10s, 5ms));
    EXPECT_FALSE(engine::StreamRegistry::global().find(*unreached));
}

TEST_F(FetchTest, FailuresBeforeTheBodyAreTheFetchsError) {
    serve({{"gone", {{"status", 404}}}});
    auto refused = fetch("gone");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "음원을 받을 수 없어요 (404)");
    auto unknown = fetch("nothing-here");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "음원을 받을 수 없어요 (404)");

    // Without a session only cached tracks can be had.
    serve({{"kept", support::Json::object()}});
    auto kept = fetch("kept");
    ASSERT_TRUE(kept);
    {
        std::lock_guard lock(controller_->session_token_mutex);
        controller_->session_token.reset();
    }
    EXPECT_EQ(fetch("kept"), kept);
    auto offline = fetch("other");
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().text, "Core에 연결되어 있지 않아요");
}

TEST_F(FetchTest, ATokenNeverReachesTheLog) {
    test::LogCapture log;
    serve({{"short", {{"length", 900}, {"send", 100}}}});
    auto path = fetch("short");
    ASSERT_TRUE(path);
    wait_finished(*path);
    ASSERT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find(test::kToken), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(test::kTokenEncoded), std::string::npos) << line.message;
    }
}

TEST(CacheFileName, KeepsNameCharactersAndCountsMilliseconds) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    EXPECT_EQ(link::cache_file_name("track:42/ä", "audio/flac", at), "track42-1700000000123.flac");
    EXPECT_EQ(link::cache_file_name("::", std::nullopt, at), "-1700000000123.bin");
    EXPECT_EQ(link::cache_file_name(std::string(100, 'a'), "audio/wav", at), std::string(64, 'a') + "-1700000000123.wav");
    EXPECT_EQ(link::cache_file_name("q", "text/html", at), "q-1700000000123.bin");
    EXPECT_EQ(link::cache_file_name("x", std::nullopt, std::chrono::system_clock::time_point(-5s)), "x-1000000000000.bin");
    EXPECT_EQ(link::cache_file_name("x", std::nullopt, std::chrono::system_clock::time_point(5s)), "x-1000000000000.bin");
}

TEST(CacheFileName, OnlyItsOwnShapeCountsAsACacheFile) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    const std::string ids[] = {"track:42/ä", "::", "a-b-c", std::string(100, 'a')};
    for (const auto& id : ids) {
        for (const auto type : {"audio/flac", "audio/x-wavpack", "text/html"}) {
            EXPECT_TRUE(link::is_cache_file_name(link::cache_file_name(id, type, at))) << id << " " << type;
        }
    }
    // A user's own files may end in digits too: only the stamp the program writes counts.
    const std::string others[] = {"photo-1700000000123.jpg", "notes.flac", "a-.flac", "a-12x.flac",
                                  "a b-1700000000123.flac", std::string(65, 'a') + "-1700000000123.flac",
                                  "a-1700000000123.flac.part", "-1.", "Live-2019.flac", "take-0001700000000.flac",
                                  "mix-17000000001234.flac", "a-+700000000123.flac", "Intro-0.mp3", "Track-0.flac"};
    for (const auto& name : others) EXPECT_FALSE(link::is_cache_file_name(name)) << name;
}

class PruneTest : public test::LinkFixture {
protected:
    // 25 files, f00 the newest and f24 the oldest.
    void SetUp() override {
        const auto now = fs::file_time_type::clock::now();
        for (int i = 0; i < 25; ++i) {
            auto path = file(i);
            test::write_file(path, "x");
            fs::last_write_time(path, now - std::chrono::minutes(i));
        }
    }
    fs::path file(int i) const { return controller_->cache_dir / fmt::format("f{:02}-1700000000{:03}.flac", i, i); }
};

TEST_F(PruneTest, KeepsTheNewest20AndSparesDownloadingInUseAndEnded) {
    auto downloading = engine::StreamState::create(100);
    engine::StreamRegistry::global().insert(file(21), downloading);
    auto done = engine::StreamState::create(1);
    done->fail();
    engine::StreamRegistry::global().insert(file(23), done);
    {
        std::lock_guard lock(controller_->in_use_files_mutex);
        controller_->in_use_files = {file(0), file(22)};
    }
    {
        std::lock_guard lock(controller_->track_cache_mutex);
        controller_->track_cache["old"] = link::CachedTrack{file(23), ""};
        controller_->track_cache["new"] = link::CachedTrack{file(3), ""};
    }

    link::prune_cache(*controller_, file(20));

    for (int i = 0; i < 25; ++i) {
        const bool kept = i <= 22;
        EXPECT_EQ(fs::exists(file(i)), kept) << i;
    }
    EXPECT_FALSE(engine::StreamRegistry::global().find(file(23)));
    EXPECT_TRUE(engine::StreamRegistry::global().find(file(21)));
    std::lock_guard lock(controller_->track_cache_mutex);
    EXPECT_FALSE(controller_->track_cache.contains("old"));
    EXPECT_TRUE(controller_->track_cache.contains("new"));
    engine::StreamRegistry::global().remove(file(21));
}

TEST_F(PruneTest, SparesAFileWhoseCommandIsStillAtWork) {
    // A next that fetched its track (f24, whose download has ended) and waits for the play before
    // it to open: the file is not in use yet, but will be.
    auto state = engine::StreamState::create(1);
    state->fail();
    engine::StreamRegistry::global().insert(file(24), state);
    auto at_work = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard lock(controller_->fetch_claims_mutex);
        controller_->fetch_claims.emplace(file(24), link::FetchClaim{controller_->play_generation.load(), {}, at_work});
    }
    link::prune_cache(*controller_, file(0));
    for (int i = 0; i < 25; ++i) EXPECT_EQ(fs::exists(file(i)), i < 20 || i == 24) << i;
    EXPECT_TRUE(engine::StreamRegistry::global().find(file(24)));

    // Done with it without putting it in use: pruned at the next download's end.
    at_work->store(false);
    link::prune_cache(*controller_, file(0));
    EXPECT_FALSE(fs::exists(file(24)));
    EXPECT_FALSE(engine::StreamRegistry::global().find(file(24)));
}

TEST_F(PruneTest, LeavesWhatTheProgramDidNotNameAlone) {
    // The oldest of all: pruning would take them first.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    const fs::path theirs[] = {controller_->cache_dir / "notes.txt", controller_->cache_dir / "photos",
                               controller_->cache_dir / "empty-1700000000000.flac"};
    test::write_file(theirs[0], "x");
    fs::create_directories(theirs[2]);  // a folder, even one of a cache file's name
    fs::create_directories(theirs[1]);
    for (const auto& path : theirs) fs::last_write_time(path, long_ago);
    link::prune_cache(*controller_, file(0));
    for (const auto& path : theirs) EXPECT_TRUE(fs::exists(path)) << path;
    for (int i = 0; i < 25; ++i) EXPECT_EQ(fs::exists(file(i)), i < 20) << i;
}

TEST_F(PruneTest, TwentyOrFewerStayUntouched) {
    for (int i = 20; i < 25; ++i) fs::remove(file(i));
    link::prune_cache(*controller_, file(0));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(file(i))) << i;
}

}  // namespace

// An overtaken fetch reaches nothing: counted at the socket, below the HTTP requests the test Core
// sees, so a connection opened and left before the request counts too.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

// A loopback TCP listener that counts the connections it accepts and closes each at once.
class CountingListener {
public:
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 10) <= 0) continue;
                const int accepted = ::accept(fd_, nullptr, nullptr);
                if (accepted < 0) continue;
                accepted_.fetch_add(1);
                ::close(accepted);
            }
        });
    }
    ~CountingListener() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST_F(FetchTest, AFetchOvertakenBeforeItStartsOpensNoConnection) {
    CountingListener listener;
    {
        std::lock_guard lock(controller_->record_mutex);
        controller_->record.port = listener.port();
    }
    auto stale = fetch("c", "", {}, link::FetchClaim{controller_->play_generation.load() - 1, {}, {}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text, "새 명령이 와서 음원 받기를 그만뒀어요");
    // A connection the fetch made would have been accepted and closed before its TLS start failed.
    EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace
