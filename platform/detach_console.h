#pragma once
// Leaving the console so the program keeps running in the background.

#include "support/error.h"

#include <string_view>

namespace platform {

// The background process's line back to the process that started it on the console. That process
// waits until it hears how the start-up went (a success, or a failure with its text, which it
// shows), or until the background process ends without a report and then exits with its exit
// status: a start that fails is never reported as a success.
class DetachedStart {
public:
    DetachedStart() = default;  // not detached: reporting does nothing
    DetachedStart(DetachedStart&& other) noexcept;
    DetachedStart& operator=(DetachedStart&& other) noexcept;
    DetachedStart(const DetachedStart&) = delete;
    DetachedStart& operator=(const DetachedStart&) = delete;
    // Without a report, the waiting process takes this process's exit status.
    ~DetachedStart();

    // The start-up is done, nothing of it can fail any more: the waiting process exits with 0.
    void report_started();
    // The start-up failed: the waiting process writes `text` and a line feed to its standard
    // error and exits with 1.
    void report_failed(std::string_view text);

private:
    explicit DetachedStart(int fd) noexcept : fd_(fd) {}
    void report(char outcome, std::string_view text);
    friend support::Result<DetachedStart> detach_console();
    int fd_ = -1;
};

// Whether a dialogue may take place on the console: standard input and standard output are the
// same terminal and this process is in its foreground process group. A background job (`run &`) that read it would be stopped by the system
// while it holds its locks.
bool console_is_ours();

// Forks. The parent waits on a pipe (see DetachedStart) and exits; only the child returns, in a
// new session with its standard streams on /dev/null. Call before any thread exists.
support::Result<DetachedStart> detach_console();

}  // namespace platform
