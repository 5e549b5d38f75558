// The real program while the disk holds its cache writes: the cache folder is a file system of the
// test's own (ext4 in a file, on a loop device), frozen with fsfreeze while a track downloads into
// it, so the program's next write into the cache really blocks in the kernel until the thaw. The
// session must go on meanwhile: pongs, commands, status and a dropped connection.

#include "tests/e2e/run_fixture.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace {

using namespace test::e2e;

// Whether a thread of process `pid` sleeps uninterruptibly (state D), as one blocked in a write to
// a frozen file system does.
bool has_thread_in_disk_sleep(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    bool found = false;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command name, which is in parentheses and may hold blanks.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'D') found = true;
    }
    ::closedir(dir);
    return found;
}

class HeldDiskE2e : public RunE2e {
protected:
    void SetUp() override {
        RunE2e::SetUp();
        if (HasFatalFailure()) return;
        // The program made its cache folder at its start; the file system is laid over it.
        cache_ = renderer_->data() / "cache";
        const auto image = image_dir_.path() / "cache.img";
        auto made = test::run_process({"/usr/bin/truncate", "-s", "96M", image.string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        made = test::run_process({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        made = test::run_process({"/usr/bin/mount", "-o", "loop,noatime", image.string(), cache_.string()});
        if (made.exit_code != 0) GTEST_SKIP() << "no loop-device mount here: " << made.err;
        mounted_ = true;
    }

    void TearDown() override {
        // Thawed before anything else: a program held in a frozen write cannot even be killed.
        thaw();
        RunE2e::TearDown();
        if (mounted_) (void)test::run_process({"/usr/bin/umount", "-l", cache_.string()});
    }

    void freeze() {
        auto frozen = test::run_process({"/usr/sbin/fsfreeze", "-f", cache_.string()});
        ASSERT_EQ(frozen.exit_code, 0) << frozen.err;
        frozen_ = true;
    }
    void thaw() {
        if (frozen_) (void)test::run_process({"/usr/sbin/fsfreeze", "-u", cache_.string()});
        frozen_ = false;
    }

    // The Core's record of the session events named `event` after `t`.
    std::optional<Json> event_after(const std::string& event, double t, std::chrono::milliseconds limit) {
        std::optional<Json> found;
        test::eventually(
            [&] {
                for (const auto& entry : core_.session_log())
                    if (entry.value("event", "") == event && entry["t"].get<double>() > t) found = entry;
                return found.has_value();
            },
            limit, 10ms);
        return found;
    }

    test::TempDir image_dir_;
    std::filesystem::path cache_;
    bool mounted_ = false;
    bool frozen_ = false;
};

TEST_F(HeldDiskE2e, TheSessionGoesOnWhileACacheWriteIsHeld) {
    // A long track arriving at 1 MB/s: the player is well ahead when the disk stops taking writes.
    const auto track = test::make_track(renderer_->media(), "long.flac", 90.0);
    serve("long", track, {{"content_type", "audio/flac"}, {"rate", 1'000'000}});
    const double sent = render({{"cmd", "play"}, {"track_id", "long"}, {"token", 501}});
    ASSERT_TRUE(status_after(sent, state_is("playing", 501))) << "the track never played";
    device_played(span(1.0));

    freeze();
    ASSERT_TRUE(test::eventually([&] { return has_thread_in_disk_sleep(renderer_->pid()); }, 20s, 5ms))
        << "no cache write was held";
    const double held = monotonic_now();
    // Each limit is far beyond what the answer takes and short of what the hold would take: a
    // runtime held with the write would answer only after the thaw.
    constexpr auto kWithinHold = 6s;

    core_.ping();
    auto pong = event_after("pong", held, kWithinHold);
    ASSERT_TRUE(pong) << "no pong while the write was held";
    const double pong_after = (*pong)["t"].get<double>() - held;

    // The position goes on being reported, a second apart, while the write is held.
    const auto statuses_since = [this](double t) {
        std::vector<double> times;
        for (const auto& entry : core_.received("render_status"))
            if (entry["t"].get<double>() > t) times.push_back(entry["t"].get<double>());
        return times;
    };
    ASSERT_TRUE(test::eventually([&] { return statuses_since(held).size() >= 3; }, kWithinHold, 10ms))
        << "no status every second while the write was held";
    const auto reported = statuses_since(held);

    const double paused_at = render({{"cmd", "pause"}});
    auto paused = core_.wait_status(paused_at, [](const Json& s) { return s.value("state", "") == "paused"; },
                                    kWithinHold);
    ASSERT_TRUE(paused) << "the pause was not obeyed while the write was held";
    const double pause_after = (*paused)["t"].get<double>() - paused_at;

    const double dropped = monotonic_now();
    core_.drop_session();
    ASSERT_TRUE(core_.wait_ready(2, 10s)) << "the dropped session was not noticed while the write was held";
    const double back_after = monotonic_now() - dropped;
    EXPECT_TRUE(has_thread_in_disk_sleep(renderer_->pid())) << "the write was not held throughout";
    std::fprintf(stderr, "held write: pong after %.3f s, statuses %.3f s apart, pause obeyed after %.3f s, "
                 "a new session %.3f s after the drop\n", pong_after, reported[2] - reported[1], pause_after,
                 back_after);
    thaw();

    // Released, the download goes on to its end and the file holds every byte.
    auto end = download_end("long", 60s);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["how"], "complete") << *end;
    std::optional<std::filesystem::path> cached;
    for (const auto& entry : std::filesystem::directory_iterator(cache_))
        if (entry.path().extension() == ".flac") cached = entry.path();
    ASSERT_TRUE(cached);
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::file_size(*cached) == std::filesystem::file_size(track); },
                                 10s, 10ms));
}

}  // namespace
