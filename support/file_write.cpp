#include "support/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Writes the whole buffer to a newly created or truncated file with the given mode, and flushes it
// to the disk: renamed over the target before its bytes are there, a power loss could leave the
// target empty.
std::error_code write_new_file(const detail::FileCalls& calls, const fs::path& path, std::string_view bytes,
                               mode_t mode) {
    int fd = calls.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return last_error();
    auto fail = [&] {
        auto error = last_error();
        calls.close(fd);
        return error;
    };
    // A temporary file left by an earlier save keeps its old mode through O_CREAT: set it again.
    if (mode != 0666 && calls.fchmod(fd, mode) != 0) return fail();
    if (!write_all_with(calls.write, fd, bytes)) return fail();
    if (calls.fsync(fd) != 0) return fail();
    if (calls.close(fd) != 0) return last_error();
    return {};
}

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
};

std::expected<void, FileWriteError> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                                                      const FileCalls& calls) {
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
    if (auto error = write_new_file(calls, temporary, bytes, mode)) {
        return std::unexpected(FileWriteError{Step::Write, temporary, error});
    }
    if (calls.rename(temporary.c_str(), target.c_str()) != 0) {
        return std::unexpected(FileWriteError{Step::Rename, target, last_error()});
    }
    sync_folder(calls, parent);
    return {};
}

}  // namespace detail

}  // namespace support
