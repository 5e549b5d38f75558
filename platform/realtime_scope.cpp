/*
 * Switches the calling thread to SCHED_FIFO and keeps the policy and priority it had, so that
 * ending the scope asks for them back. The active flag marks the one object that owes this; a move
 * hands it on.
 */
#include "platform/realtime_scope.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <utility>

namespace platform {
namespace {

// Above ordinary real-time helpers, below the kernel's own threads.
constexpr int kRenderPriority = 40;

}  // namespace

RealtimeScope::RealtimeScope(RealtimeScope&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      previous_policy_(other.previous_policy_),
      previous_priority_(other.previous_priority_) {}

RealtimeScope& RealtimeScope::operator=(RealtimeScope&& other) noexcept {
    if (this != &other) {
        // The scheduling this object still owes is dealt with first, since its saved values are
        // overwritten next.
        revert();
        active_ = std::exchange(other.active_, false);
        previous_policy_ = other.previous_policy_;
        previous_priority_ = other.previous_priority_;
    }
    return *this;
}

RealtimeScope::~RealtimeScope() { revert(); }

support::Result<RealtimeScope> RealtimeScope::enter(std::string_view /*task*/) {
    RealtimeScope scope;
    sched_param previous{};
    if (int rc = pthread_getschedparam(pthread_self(), &scope.previous_policy_, &previous); rc != 0) {
        // pthread calls return the error code rather than set errno.
        return support::fail(std::strerror(rc));
    }
    scope.previous_priority_ = previous.sched_priority;
    sched_param wanted{};
    wanted.sched_priority = kRenderPriority;
    const int max = sched_get_priority_max(SCHED_FIFO);
    if (max > 0 && wanted.sched_priority > max) wanted.sched_priority = max;
    // Children of this thread must not inherit real-time priority.
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &wanted); rc != 0) {
        // The scope is still inactive here, so its destructor changes nothing.
        return support::fail(std::strerror(rc));
    }
    scope.active_ = true;
    return scope;
}

void RealtimeScope::revert() noexcept {
    // Clearing the flag first makes a second call, or one on an empty scope, do nothing.
    if (!std::exchange(active_, false)) return;
    sched_param previous{};
    previous.sched_priority = previous_priority_;
    pthread_setschedparam(pthread_self(), previous_policy_, &previous);
}

}  // namespace platform
