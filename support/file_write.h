#pragma once
// Writing files with the system's calls: all of a buffer to a descriptor, and a whole file replaced
// atomically through a temporary file beside it.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace support {

// Writes all of `bytes` to `fd`, again after an interrupted call. False when a write fails (errno
// says why; EIO for a write that took nothing).
bool write_all(int fd, std::string_view bytes);

// Where an atomic save stopped.
struct FileWriteError {
    enum class Step {
        Folder,  // the target's folder could not be made
        Write,   // the temporary file could not be written
        Rename,  // the temporary file could not replace the target; it stays behind
    };
    Step step;
    std::filesystem::path path;  // the folder, the temporary file or the target
    std::error_code error;
};

// Writes `bytes` to the target's name with the extension "tmp" (created with `mode`, before the
// umask), flushes it to the disk and renames it over the target, then flushes the folder: readers
// see the old or the new whole file, also after a power loss. Makes the folder when it is missing.
std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode = 0666);

namespace detail {

// The system calls of a save, for a test to see their order.
struct FileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* bytes, std::size_t size);
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};
extern const FileCalls kSystemFileCalls;

std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode, const FileCalls& calls);

}  // namespace detail

}  // namespace support
