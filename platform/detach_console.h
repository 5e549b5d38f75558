#pragma once
// Leaving the console so the program keeps running in the background.

#include "support/error.h"

namespace platform {

// The background process's line back to the process that started it on the console. That process
// waits until it hears of a successful start-up, or until the background process ends without
// one and then exits with its exit status: a start that fails is never reported as a success.
class DetachedStart {
public:
    DetachedStart() = default;  // not detached: reporting does nothing
    DetachedStart(DetachedStart&& other) noexcept;
    DetachedStart& operator=(DetachedStart&& other) noexcept;
    DetachedStart(const DetachedStart&) = delete;
    DetachedStart& operator=(const DetachedStart&) = delete;
    // Without a report, the waiting process takes this process's exit status.
    ~DetachedStart();

    // The start-up checks passed: the waiting process exits with 0.
    void report_started();

private:
    explicit DetachedStart(int fd) noexcept : fd_(fd) {}
    friend support::Result<DetachedStart> detach_console();
    int fd_ = -1;
};

// Forks. The parent waits on a pipe (see DetachedStart) and exits; only the child returns, in a
// new session with its standard streams on /dev/null. Call before any thread exists.
support::Result<DetachedStart> detach_console();

}  // namespace platform
