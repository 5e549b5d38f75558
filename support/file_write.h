#pragma once
// Writing files with the system's calls: all of a buffer to a descriptor, and a whole file replaced
// atomically through a temporary file beside it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

namespace support {

// Writes all of `bytes` to `fd`, again after an interrupted call. False when a write fails (errno
// says why; EIO for a write that took nothing).
bool write_all(int fd, std::string_view bytes);

// Where an atomic save stopped.
struct FileWriteError {
    enum class Step {
        Folder,  // the target's folder could not be made
        Write,   // the temporary file could not be opened or written; one this save opened is removed
        Lock,    // the file system has no locks (ENOLCK, EOPNOTSUPP, EINVAL); a temporary file this
                 // save created is removed, one that was there already is left alone
        Wait,    // another save held the temporary file past the limit (ETIMEDOUT); left alone
        Rename,  // the temporary file could not replace the target; it stays behind
    };
    Step step;
    std::filesystem::path path;  // the folder, the temporary file or the target
    std::error_code error;
};

namespace detail {

// The system calls of a save, for a test to see their order or make one fail.
struct FileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* bytes, std::size_t size);
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*flock)(int fd, int operation);
};
extern const FileCalls kSystemFileCalls;

}  // namespace detail

// How long a save waits for another process's save of the same file. A save takes milliseconds: one
// that holds the file for seconds is stopped (Ctrl+Z, a debugger) or stuck on its disk.
struct SaveTimings {
    std::chrono::milliseconds notice_after{1000};    // then the waiter is told once
    std::chrono::milliseconds give_up_after{10000};  // then the save fails with Step::Wait
    std::chrono::milliseconds look_every{20};        // how often the lock is tried meanwhile
};

// What a save does while it waits: the limits, and whom it tells after notice_after (given the
// temporary file it waits for).
struct SaveWait {
    SaveTimings timings;
    std::function<void(const std::filesystem::path& temporary)> waiting;
};

// One save of a whole file, atomic and never mixed with another process's save of the same file.
// The temporary file beside the target (its name with the extension "tmp") is opened and locked
// exclusively (flock) before anything is read or written, and stays locked until it has been
// renamed over the target: whatever its holder reads from the target in between sees every earlier
// save and no later one. Going away uncommitted removes the temporary.
// While another save holds the temporary file, begin tries the lock again every look_every, tells
// `wait.waiting` after notice_after and fails after give_up_after (Step::Wait): the other save's
// file, and the target, are left as they are. A file system without locks (NFS without its lock
// service) cannot keep two saves apart: begin fails (Step::Lock) instead of saving unguarded, and
// removes the temporary file when it created it.
class AtomicSave {
public:
    // Makes the target's folder when it is missing, creates the temporary file with `mode` (before
    // the umask) and locks it.
    static std::expected<AtomicSave, FileWriteError> begin(const std::filesystem::path& target, mode_t mode = 0666,
                                                           const detail::FileCalls& calls = detail::kSystemFileCalls,
                                                           const SaveWait& wait = {});

    AtomicSave(AtomicSave&& other) noexcept;
    AtomicSave& operator=(AtomicSave&&) = delete;
    AtomicSave(const AtomicSave&) = delete;
    AtomicSave& operator=(const AtomicSave&) = delete;
    ~AtomicSave();

    // Writes `bytes` to the temporary file, flushes it to the disk, renames it over the target and
    // flushes the folder: readers see the old or the new whole file, also after a power loss. Once.
    std::expected<void, FileWriteError> commit(std::string_view bytes);
    // After a commit: the last-write time of the file it put in place, read before anyone else
    // could replace it.
    std::filesystem::file_time_type written_time() const { return written_time_; }

private:
    AtomicSave(std::filesystem::path target, std::filesystem::path temporary, int fd, mode_t mode,
               const detail::FileCalls& calls)
        : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), mode_(mode), calls_(&calls) {}
    void abandon();

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    mode_t mode_ = 0666;
    const detail::FileCalls* calls_;
    std::filesystem::file_time_type written_time_{};
};

// begin and commit in one.
std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode = 0666);

namespace detail {

std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode, const FileCalls& calls);

}  // namespace detail

}  // namespace support
