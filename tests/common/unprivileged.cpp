/*
 * Runs a callable in a forked child and carries its string back through a pipe. The child gives up
 * root before the work starts; the parent reads to end of file, reaps the child and turns any exit
 * status but 0 into an exception.
 */
#include "tests/common/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace test {
namespace {

// Taken when the test process starts, so that its children agree on it.
const pid_t test_process = getpid();

}  // namespace

// Built from the stored process id, as getpid() in the child would give another: process 1234
// yields 2000001234 on both sides.
uid_t unprivileged_uid() {
    // Above the ids that systems hand out to accounts.
    return geteuid() == 0 ? static_cast<uid_t>(2'000'000'000u + static_cast<unsigned>(test_process)) : geteuid();
}

void drop_root_privileges() {
    if (geteuid() != 0) return;
    const uid_t id = unprivileged_uid();
    // The order matters: once setuid has given up root, the two group calls would be refused.
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
}

std::string run_unprivileged(const std::function<std::string()>& work) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(ends[0]);
        drop_root_privileges();
        const std::string result = work();
        std::size_t written = 0;
        while (written < result.size()) {
            ssize_t n = ::write(ends[1], result.data() + written, result.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(1);
            written += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    ::close(ends[1]);
    // The parent's own write end is closed by now; while it stayed open, read would not report end
    // of file.
    std::string result;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    // Waiting comes after reading, because a result larger than the pipe would leave the child
    // stuck in write.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the unprivileged child failed");
    return result;
}

}  // namespace test
