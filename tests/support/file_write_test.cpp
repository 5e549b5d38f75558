#include "support/file_write.h"

#include "tests/common/eventually.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using support::detail::FileCalls;
using support::detail::kSystemFileCalls;
using test::read_file;
using test::write_file;

// The calls of a save in their order, each with the name of its file (the folder by its own name).
std::vector<std::string> recorded_calls;
std::map<int, std::string> open_names;

const FileCalls kRecordingCalls{
    [](const char* path, int flags, mode_t mode) {
        int fd = kSystemFileCalls.open(path, flags, mode);
        open_names[fd] = fs::path(path).filename().string();
        recorded_calls.push_back("open " + open_names[fd]);
        return fd;
    },
    [](int fd, const void* bytes, std::size_t size) {
        recorded_calls.push_back("write " + open_names[fd]);
        return kSystemFileCalls.write(fd, bytes, size);
    },
    [](int fd, mode_t mode) {
        recorded_calls.push_back("fchmod " + open_names[fd]);
        return kSystemFileCalls.fchmod(fd, mode);
    },
    [](int fd) {
        recorded_calls.push_back("fsync " + open_names[fd]);
        return kSystemFileCalls.fsync(fd);
    },
    [](int fd) {
        recorded_calls.push_back("close " + open_names[fd]);
        return kSystemFileCalls.close(fd);
    },
    [](const char* from, const char* to) {
        recorded_calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
        return kSystemFileCalls.rename(from, to);
    },
    kSystemFileCalls.flock,
};

// The temporary file stays locked until it has replaced the target: closed before the rename, a
// second save could truncate it while it still is to become the target.
TEST(WriteFileAtomic, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
    test::TempDir dir;
    fs::create_directory(dir / "data");
    recorded_calls.clear();
    ASSERT_TRUE(support::detail::write_file_atomic(dir / "data" / "core.json", "{}", 0600, kRecordingCalls));
    EXPECT_EQ(recorded_calls, (std::vector<std::string>{"open core.tmp", "fchmod core.tmp", "write core.tmp",
                                                        "fsync core.tmp", "rename core.tmp core.json",
                                                        "close core.tmp", "open data", "fsync data",
                                                        "close data"}));
    EXPECT_EQ(read_file(dir / "data" / "core.json"), "{}");
}

// A write that takes at most two bytes and is interrupted every other time; or, scripted, one that
// takes nothing.
int write_calls = 0;
bool writes_take_nothing = false;

ssize_t stingy_write(int fd, const void* bytes, std::size_t size) {
    if (writes_take_nothing) return 0;
    if (++write_calls % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return kSystemFileCalls.write(fd, bytes, std::min<std::size_t>(size, 2));
}

TEST(WriteFileAtomic, ShortAndInterruptedWritesStillSaveEveryByte) {
    FileCalls calls = kSystemFileCalls;
    calls.write = stingy_write;
    test::TempDir dir;
    write_file(dir / "entry.desktop", "old");

    writes_take_nothing = false;
    ASSERT_TRUE(support::detail::write_file_atomic(dir / "entry.desktop", "[Desktop Entry]\n", 0666, calls));
    EXPECT_EQ(read_file(dir / "entry.desktop"), "[Desktop Entry]\n");

    // A write that takes nothing is a failure, not a loop, and the target keeps its bytes.
    writes_take_nothing = true;
    auto saved = support::detail::write_file_atomic(dir / "entry.desktop", "new", 0666, calls);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().step, support::FileWriteError::Step::Write);
    EXPECT_EQ(saved.error().path, dir / "entry.tmp");
    EXPECT_EQ(saved.error().error, std::errc::io_error);
    EXPECT_EQ(read_file(dir / "entry.desktop"), "[Desktop Entry]\n");
}

// A save that fails on the way reports it, leaves the target as it was and leaves no temporary
// file behind (a full disk would otherwise keep an empty one).
TEST(WriteFileAtomic, AFailedStepKeepsTheTargetAndRemovesTheTemporaryFile) {
    struct Case {
        std::string name;
        FileCalls calls;
        std::errc error;
    };
    FileCalls full_disk = kSystemFileCalls;
    full_disk.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    FileCalls failing_flush = kSystemFileCalls;
    failing_flush.fsync = [](int) {
        errno = EIO;
        return -1;
    };
    FileCalls refused_mode = kSystemFileCalls;
    refused_mode.fchmod = [](int, mode_t) {
        errno = EPERM;
        return -1;
    };
    const Case cases[] = {
        {"the disk is full", full_disk, std::errc::no_space_on_device},
        {"the flush to the disk fails", failing_flush, std::errc::io_error},
        {"the mode cannot be set", refused_mode, std::errc::operation_not_permitted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        write_file(dir / "identity.json", "old");
        auto saved = support::detail::write_file_atomic(dir / "identity.json", "new", 0600, c.calls);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().step, support::FileWriteError::Step::Write);
        EXPECT_EQ(saved.error().path, dir / "identity.tmp");
        EXPECT_EQ(saved.error().error, c.error);
        EXPECT_EQ(read_file(dir / "identity.json"), "old");
        EXPECT_FALSE(fs::exists(dir / "identity.tmp"));
    }
}

// Where the file system has no locks the save fails rather than run unguarded, and removes the
// temporary file only when it made it: one that was there already may be another save's.
TEST(AtomicSave, AFileSystemWithoutLocksLeavesNoTemporaryOfItsOwn) {
    static int lock_error = 0;
    FileCalls no_locks = kSystemFileCalls;
    no_locks.flock = [](int, int) {
        errno = lock_error;
        return -1;
    };
    for (const int error : {ENOLCK, EOPNOTSUPP, EINVAL}) {
        SCOPED_TRACE(error);
        lock_error = error;
        for (const bool left_before : {false, true}) {
            test::TempDir dir;
            write_file(dir / "output.json", "old");
            if (left_before) write_file(dir / "output.tmp", "earlier");
            auto save = support::AtomicSave::begin(dir / "output.json", 0666, no_locks);
            ASSERT_FALSE(save);
            EXPECT_EQ(save.error().step, support::FileWriteError::Step::Lock);
            EXPECT_EQ(save.error().path, dir / "output.tmp");
            EXPECT_EQ(save.error().error.value(), error);
            EXPECT_EQ(read_file(dir / "output.json"), "old");
            EXPECT_EQ(fs::exists(dir / "output.tmp"), left_before);
            if (left_before) {
                EXPECT_EQ(read_file(dir / "output.tmp"), "earlier");
            }
        }
    }
}

// A waiting save is told once, after notice_after, of the file it waits for, and gives up at
// give_up_after. A wide gap between the two, so that no pause of a loaded machine between two
// looks at the lock passes over the notice.
TEST(AtomicSave, AWaitIsToldOnceAndEndsAtItsLimit) {
    test::TempDir dir;
    auto holder = support::AtomicSave::begin(dir / "core.json");
    ASSERT_TRUE(holder);
    std::vector<fs::path> told;
    std::chrono::steady_clock::duration told_after{};
    const auto start = std::chrono::steady_clock::now();
    const support::SaveWait wait{{std::chrono::milliseconds(100), std::chrono::milliseconds(1000), std::chrono::milliseconds(5)},
                                 [&](const fs::path& temporary) {
                                     told.push_back(temporary);
                                     told_after = std::chrono::steady_clock::now() - start;
                                 }};
    auto waiter = support::AtomicSave::begin(dir / "core.json", 0666, kSystemFileCalls, wait);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_FALSE(waiter);
    EXPECT_EQ(waiter.error().step, support::FileWriteError::Step::Wait);
    EXPECT_EQ(waiter.error().error, std::errc::timed_out);
    EXPECT_EQ(told, std::vector<fs::path>{dir / "core.tmp"});
    EXPECT_GE(told_after, std::chrono::milliseconds(100));
    EXPECT_TRUE(holder->commit("{}"));
}

// The stamp a commit reports is the one the file's readers see.
TEST(AtomicSave, WrittenTimeIsTheFilesStamp) {
    test::TempDir dir;
    auto save = support::AtomicSave::begin(dir / "core.json");
    ASSERT_TRUE(save);
    ASSERT_TRUE(save->commit("{}"));
    EXPECT_EQ(save->written_time(), fs::last_write_time(dir / "core.json"));
}

// A save that waits for another and wakes to find the file it waited on renamed away locks and
// writes the new temporary file, never the target it became.
TEST(AtomicSave, ASaveThatWaitedNeverWritesTheFileItWaitedOn) {
    test::TempDir dir;
    auto first = support::AtomicSave::begin(dir / "output.json");
    ASSERT_TRUE(first);
    std::optional<std::expected<void, support::FileWriteError>> second_done;
    // Told at its first look at the held lock: by then it has opened the file it waits on.
    std::atomic<bool> second_waits = false;
    const support::SaveWait wait{{.notice_after = std::chrono::milliseconds(0)}, [&](const fs::path&) { second_waits = true; }};
    std::thread second([&] {
        auto save = support::AtomicSave::begin(dir / "output.json", 0666, kSystemFileCalls, wait);
        second_done = save ? save->commit("second") : std::unexpected(save.error());
    });
    const bool waited = test::eventually([&] { return second_waits.load(); });
    ASSERT_TRUE(first->commit("first"));
    second.join();
    EXPECT_TRUE(waited);
    ASSERT_TRUE(second_done && *second_done);
    EXPECT_EQ(read_file(dir / "output.json"), "second");
    EXPECT_FALSE(fs::exists(dir / "output.tmp"));
}

}  // namespace
