/*
 * Owns one file descriptor whose flock lock lives as long as it stays open; -1 marks a moved-from
 * object with nothing to close.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path) {
    // Close-on-exec keeps a program started from here from inheriting the descriptor, and with it
    // the lock.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return LockFile(fd);
}

std::error_code LockFile::try_lock_exclusive() {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere comes back at once as EWOULDBLOCK.
        if (errno != EINTR) return {errno, std::system_category()};
    }
    return {};
}

}  // namespace platform
