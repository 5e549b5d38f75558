#include "support/file_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace support {
namespace fs = std::filesystem;

namespace {

using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t size);

bool write_all_with(WriteCall write, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // a write that takes nothing would be asked again for ever
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Makes the rename itself last. Not every file system can sync a folder, and the new file is in
// place already: a failure here changes nothing for the caller.
void sync_folder(const detail::FileCalls& calls, const fs::path& folder) {
    int fd = calls.open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    calls.fsync(fd);
    calls.close(fd);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) { return write_all_with(::write, fd, bytes); }

std::expected<AtomicSave, FileWriteError> AtomicSave::begin(const fs::path& target, mode_t mode,
                                                         const detail::FileCalls& calls, const SaveWait& wait) {
    using Step = FileWriteError::Step;
    if (!target.has_filename()) {
        return std::unexpected(FileWriteError{Step::Write, target, std::make_error_code(std::errc::is_a_directory)});
    }
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return std::unexpected(FileWriteError{Step::Folder, parent, error});
    }
    fs::path temporary = fs::path(target).replace_extension("tmp");
    const auto started = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        // Never truncated here: another process may be writing it, and the wait below ends only
        // once that save is done. Whether this save made the file decides who may remove it.
        bool created = true;
        int fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = calls.open(temporary.c_str(), O_WRONLY | O_CLOEXEC, mode);
            if (fd < 0 && errno == ENOENT) continue;  // renamed away in between: make it anew
        }
        if (fd < 0) return std::unexpected(FileWriteError{Step::Write, temporary, last_error()});
        auto fail = [&](Step step) {
            auto error = last_error();
            calls.close(fd);
            return std::unexpected(FileWriteError{step, temporary, error});
        };
        int locked;
        while ((locked = calls.flock(fd, LOCK_EX | LOCK_NB)) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) break;
            const auto waited = std::chrono::steady_clock::now() - started;
            if (waited >= wait.timings.give_up_after) {
                errno = ETIMEDOUT;
                return fail(Step::Wait);
            }
            if (!told && waited >= wait.timings.notice_after) {
                told = true;
                if (wait.waiting) wait.waiting(temporary);
            }
            std::this_thread::sleep_for(wait.timings.look_every);
        }
        if (locked != 0) {
            const int error = errno;
            if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) {
                // Nobody can lock it, so nobody else writes it as a save under way: an empty file
                // of our own would only stay behind.
                if (created) ::unlink(temporary.c_str());
                errno = error;
                return fail(Step::Lock);
            }
            errno = error;
            return fail(Step::Write);
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0) return fail(Step::Write);
        if (::stat(temporary.c_str(), &named) == 0) {
            if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                return AtomicSave(target, std::move(temporary), fd, mode, calls);
            }
        } else if (errno != ENOENT) {
            return fail(Step::Write);
        }
        // The save we waited for renamed (or removed) the file we locked: lock the one there now.
        calls.close(fd);
    }
}

AtomicSave::AtomicSave(AtomicSave&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      calls_(other.calls_),
      written_time_(other.written_time_) {}

AtomicSave::~AtomicSave() { abandon(); }

void AtomicSave::abandon() {
    if (fd_ < 0) return;
    // Still locked, so the name is still this save's own: a half-written or empty file goes.
    ::unlink(temporary_.c_str());
    calls_->close(std::exchange(fd_, -1));
}

std::expected<void, FileWriteError> AtomicSave::commit(std::string_view bytes) {
    using Step = FileWriteError::Step;
    if (fd_ < 0) return std::unexpected(FileWriteError{Step::Write, temporary_, std::make_error_code(std::errc::bad_file_descriptor)});
    auto fail = [&] {
        auto error = last_error();
        abandon();
        return std::unexpected(FileWriteError{Step::Write, temporary_, error});
    };
    if (::ftruncate(fd_, 0) != 0) return fail();
    // A temporary file left by an earlier save keeps its old mode through O_CREAT: set it again.
    if (mode_ != 0666 && calls_->fchmod(fd_, mode_) != 0) return fail();
    if (!write_all_with(calls_->write, fd_, bytes)) return fail();
    // Renamed over the target before its bytes are on the disk, a power loss could leave the
    // target empty.
    if (calls_->fsync(fd_) != 0) return fail();
    // The lock is held across the rename, so that no other save truncates the file in between.
    if (calls_->rename(temporary_.c_str(), target_.c_str()) != 0) {
        auto error = last_error();
        calls_->close(std::exchange(fd_, -1));
        return std::unexpected(FileWriteError{Step::Rename, target_, error});
    }
    if (struct stat written {}; ::fstat(fd_, &written) == 0) {
        auto since_epoch = std::chrono::seconds(written.st_mtim.tv_sec) + std::chrono::nanoseconds(written.st_mtim.tv_nsec);
        written_time_ = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
    }
    calls_->close(std::exchange(fd_, -1));
    sync_folder(*calls_, target_.parent_path());
    return {};
}

std::expected<void, FileWriteError> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    return detail::write_file_atomic(target, bytes, mode, detail::kSystemFileCalls);
}

namespace detail {

const FileCalls kSystemFileCalls{
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::write,
    ::fchmod,
    ::fsync,
    ::close,
    ::rename,
    ::flock,
};

std::expected<void, FileWriteError> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                                                      const FileCalls& calls) {
    auto save = AtomicSave::begin(target, mode, calls);
    if (!save) return std::unexpected(save.error());
    return save->commit(bytes);
}

}  // namespace detail

}  // namespace support
