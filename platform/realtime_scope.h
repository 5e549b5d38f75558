#pragma once
// Real-time scheduling for one audio render thread, held for the life of the scope and reverted
// when it ends. The scope belongs to the thread that entered it and must end on that thread.

#include "support/error.h"

#include <string_view>

namespace platform {

class RealtimeScope {
public:
    // An empty scope: nothing to revert.
    RealtimeScope() = default;
    RealtimeScope(RealtimeScope&& other) noexcept;
    RealtimeScope& operator=(RealtimeScope&& other) noexcept;
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;
    ~RealtimeScope();

    // Raises the calling thread to real-time priority for the named task (the task names the
    // kind of work; the scheduler here knows only one class). Fails with the system's text when
    // the system refuses.
    static support::Result<RealtimeScope> enter(std::string_view task);

    bool active() const { return active_; }
    // Returns the thread to the scheduling it had before; the scope is empty afterwards.
    void revert() noexcept;

private:
    bool active_ = false;
    int previous_policy_ = 0;
    int previous_priority_ = 0;
};

}  // namespace platform
