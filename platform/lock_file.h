#pragma once
// An exclusive lock on an open file, taken without waiting; held until the object goes away.

#include "support/error.h"

#include <filesystem>
#include <system_error>

namespace platform {

class LockFile {
public:
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    // Opens `path` for writing, creating it when missing and never truncating it.
    static std::expected<LockFile, std::error_code> open(const std::filesystem::path& path);

    // Locks the whole file exclusively; fails at once when another open file description holds
    // it (flock, not fcntl: a second open in the same process conflicts too).
    std::error_code try_lock_exclusive();

private:
    explicit LockFile(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform
