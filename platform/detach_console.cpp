#include "platform/detach_console.h"

#include "support/file_write.h"
#include "support/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace platform {
namespace {

// The child's report: one byte, the failure's text after kFailed.
constexpr char kStarted = '0';
constexpr char kFailed = '1';

// The parent's side: the child's report, else its exit status. Never returns.
[[noreturn]] void wait_for_child(pid_t child, int from_child) {
    std::string report;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(from_child, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
        if (report.front() == kStarted) _exit(0);  // the child goes on; its end of the pipe stays open
    }
    if (!report.empty() && report.front() == kFailed) {
        // The child's standard error is /dev/null: its reason is shown here.
        report.push_back('\n');
        support::write_all(STDERR_FILENO, std::string_view(report).substr(1));
        _exit(1);
    }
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

void DetachedStart::report(char outcome, std::string_view text) {
    if (fd_ < 0) return;
    // A reader that is gone: nobody is left to tell.
    support::write_all(fd_, std::string(1, outcome).append(text));
    ::close(fd_);
    fd_ = -1;
}

void DetachedStart::report_started() { report(kStarted, {}); }

void DetachedStart::report_failed(std::string_view text) { report(kFailed, text); }

support::Result<DetachedStart> detach_console() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return support::fail(std::system_category().message(errno));
    // Lines still queued would be lost with the log's threads, which the child does not have.
    support::flush_log();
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

bool console_is_ours() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return false;
    // `run > file` on a terminal would ask into the file and wait for an answer to nothing shown.
    struct stat in {};
    struct stat out {};
    if (::fstat(STDIN_FILENO, &in) != 0 || ::fstat(STDOUT_FILENO, &out) != 0 || in.st_rdev != out.st_rdev) return false;
    return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

}  // namespace platform
