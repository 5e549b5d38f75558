#include "support/file_write.h"

#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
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
};

TEST(WriteFileAtomic, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
    test::TempDir dir;
    fs::create_directory(dir / "data");
    recorded_calls.clear();
    ASSERT_TRUE(support::detail::write_file_atomic(dir / "data" / "core.json", "{}", 0600, kRecordingCalls));
    EXPECT_EQ(recorded_calls, (std::vector<std::string>{"open core.tmp", "fchmod core.tmp", "write core.tmp",
                                                        "fsync core.tmp", "close core.tmp",
                                                        "rename core.tmp core.json", "open data", "fsync data",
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

}  // namespace
