#include "platform/detach_console.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform {
namespace {

constexpr char kStarted = '0';

// The parent's side: the child's report, else its exit status. Never returns.
[[noreturn]] void wait_for_child(pid_t child, int from_child) {
    char report = 0;
    ssize_t n;
    while ((n = ::read(from_child, &report, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && report == kStarted) _exit(0);
    // The child closed its end without a report: it is ending, its status is the answer.
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) _exit(1);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

DetachedStart::DetachedStart(DetachedStart&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DetachedStart& DetachedStart::operator=(DetachedStart&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DetachedStart::~DetachedStart() {
    if (fd_ >= 0) ::close(fd_);
}

void DetachedStart::report_started() {
    if (fd_ < 0) return;
    // A parent that is gone already makes this fail with EPIPE; nothing is left to tell.
    while (::write(fd_, &kStarted, 1) < 0 && errno == EINTR) {
    }
    ::close(fd_);
    fd_ = -1;
}

support::Result<DetachedStart> detach_console() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return support::fail(std::system_category().message(errno));
    pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return support::fail(std::system_category().message(error));
    }
    if (child > 0) {
        ::close(ends[1]);
        wait_for_child(child, ends[0]);
    }
    ::close(ends[0]);
    setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    return DetachedStart(ends[1]);
}

}  // namespace platform
