// The single-instance lock of the data folder (output.lock).
#include "platform/lock_file.h"

#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

namespace {

// The lock has to belong to the opened file: one kept per process, as POSIX fcntl record locks
// are, would let the second open in.
TEST(LockFile, SecondHolderIsRefusedEvenInTheSameProcess) {
    test::TempDir dir;
    auto path = dir / "output.lock";
    test::write_file(path, "kept");
    auto first = platform::LockFile::open(path);
    ASSERT_TRUE(first);
    // The result is an error code, so false means the lock was obtained.
    EXPECT_FALSE(first->try_lock_exclusive());
    EXPECT_EQ(test::read_file(path), "kept");  // opened for writing, never truncated

    auto second = platform::LockFile::open(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->try_lock_exclusive(), std::errc::resource_unavailable_try_again);

    first = platform::LockFile::open(dir / "other.lock");  // the first holder goes away
    EXPECT_FALSE(second->try_lock_exclusive());
}

TEST(LockFile, OpenFailureCarriesTheSystemError) {
    test::TempDir dir;
    // The folder "no" does not exist, and open must report that instead of creating it.
    auto missing_folder = platform::LockFile::open(dir / "no" / "output.lock");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
