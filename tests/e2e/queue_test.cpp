// The Core's queue end to end where downloads meet it: a stream reached by a gapless change and
// then followed by a `next`, a burst of `next`s, and a play whose open waits for a stalled download.

#include "tests/e2e/run_fixture.h"

#include <algorithm>
#include <map>
#include <thread>

namespace {

using namespace test::e2e;

class QueueE2e : public RunE2e {
protected:
    // A live MP3 station: the file again and again, at its own pace, until the client leaves.
    void serve_station(const std::string& id) {
        const auto track = test::make_track(renderer_->media(), "station.flac", 2.0);
        const auto station = renderer_->media() / "station.mp3";
        auto encoded = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", track.string(),
                                          "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version",
                                          "0", station.string()});
        ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
        serve(id, station, {{"content_type", "audio/mpeg"}, {"framing", "close"}, {"loop", true}, {"rate", 16000}});
    }

    // The downloads of `ids` the test Core has started and not ended.
    std::size_t downloads_open(const std::string& prefix) {
        std::map<std::string, int> open;
        for (const auto& entry : core_.audio_log()) {
            const std::string id = entry["id"];
            if (!id.starts_with(prefix)) continue;
            open[id] += entry["event"] == "start" ? 1 : -1;
        }
        return static_cast<std::size_t>(std::ranges::count_if(open, [](const auto& item) { return item.second > 0; }));
    }
};

TEST_F(QueueE2e, AStreamReachedByAGaplessChangeGoesOnPastTheNextNext) {
    const auto first = test::make_track(renderer_->media(), "first.flac", 0.5);
    const auto later = test::make_track(renderer_->media(), "later.flac", 1.0);
    serve("t1", first, {{"content_type", "audio/flac"}});
    serve_station("webradio:7");
    serve("t3", later, {{"content_type", "audio/flac"}});

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 401}});
    render({{"cmd", "next"}, {"track_id", "webradio:7"}, {"token", 402}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 402))) << "the station never followed gaplessly";
    // The Core queues what follows the station: the station is still the track heard.
    const double queued = render({{"cmd", "next"}, {"track_id", "t3"}, {"token", 403}});
    std::this_thread::sleep_for(3s);
    for (const auto& entry : core_.audio_log()) {
        if (entry["id"] == "webradio:7" && entry["event"] == "end")
            ADD_FAILURE() << "the station's download ended " << entry["t"].get<double>() - queued << " s after the next";
    }
    const auto heard = core_.received("render_status").back()["in"];
    EXPECT_EQ(heard["token"], 402) << heard;
    EXPECT_EQ(heard["state"], "playing") << heard;

    // Once the listener stops, the station is no longer reached, and its download ends.
    const double stopped = render({{"cmd", "stop"}});
    const auto ended = download_end("webradio:7", 10s);
    ASSERT_TRUE(ended);
    EXPECT_GT((*ended)["t"].get<double>(), stopped);
}

TEST_F(QueueE2e, ABurstOfNextsLeavesOnlyTheQueuedTracksDownloadRunning) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 4.0);
    const auto skipped = test::make_track(renderer_->media(), "skipped.flac", 3.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    // Slow downloads: each would run for a minute unless the program lets it go.
    const double rate = static_cast<double>(std::filesystem::file_size(skipped)) / 60.0;
    constexpr int kNexts = 30;
    for (int n = 0; n < kNexts; ++n)
        serve(fmt::format("n{}", n), skipped, {{"content_type", "audio/flac"}, {"rate", rate}});

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 501}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 501)));
    for (int n = 0; n < kNexts; ++n) render({{"cmd", "next"}, {"track_id", fmt::format("n{}", n)}, {"token", 510 + n}});

    // The last one is queued; every one it overtook lets its download go (the watch looks twice a
    // second) or never starts one.
    const std::string last = fmt::format("n{}", kNexts - 1);
    auto last_open = [&] {
        bool open = false;
        for (const auto& entry : core_.audio_log())
            if (entry["id"] == last) open = entry["event"] == "start";
        return open;
    };
    EXPECT_TRUE(test::eventually([&] { return last_open() && downloads_open("n") == 1; }, 10s, 50ms))
        << downloads_open("n") << " downloads still open; the queued track's " << (last_open() ? "" : "not ")
        << "among them";
    std::size_t started = 0;
    for (const auto& entry : core_.audio_log())
        started += entry["event"] == "start" && entry["id"].get<std::string>().starts_with("n");
    RecordProperty("downloads_started", static_cast<int>(started));
    RecordProperty("downloads_open", static_cast<int>(downloads_open("n")));
}

TEST_F(QueueE2e, APlayWhoseOpenWaitsReportsTheStoppedTrackOnce) {
    const auto track = test::make_track(renderer_->media(), "track.flac", 6.0);
    serve("t1", track, {{"content_type", "audio/flac"}});
    // Its head and 30 bytes, then nothing: the open waits for the download's 30 s limit.
    serve("stuck", track, {{"content_type", "audio/flac"}, {"stall_after", 30}});

    const double sent = render({{"cmd", "play"}, {"track_id", "t1"}, {"token", 601}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 601)));
    const double stuck = render({{"cmd", "play"}, {"track_id", "stuck"}, {"token", 602}});
    // The old track stopped with the start: the Core hears it well before the open gives up.
    auto stopped = core_.wait_status(stuck, state_is("stopped", 0), 10s);
    ASSERT_TRUE(stopped) << "the Core still thinks the old track plays";
    RecordProperty("stopped_reported_after_ms", static_cast<int>(((*stopped)["t"].get<double>() - stuck) * 1000));
    std::this_thread::sleep_for(1s);
    int reports = 0;
    for (const auto& entry : core_.received("render_status"))
        reports += entry["t"].get<double>() > stuck && entry["in"]["state"] == "stopped";
    EXPECT_EQ(reports, 1);
    render({{"cmd", "stop"}});
}

}  // namespace
