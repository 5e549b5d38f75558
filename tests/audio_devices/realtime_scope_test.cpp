// Real-time scheduling of a render thread: raised for the scope, put back when it ends.

#include "platform/realtime_scope.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace {

int policy_of_this_thread() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy & ~SCHED_RESET_ON_FORK;
}

TEST(RealtimeScope, RaisesTheThreadAndRevertsOrSaysWhyNot) {
    // On a thread of its own, so a refusal or a fault cannot leave the test runner raised.
    std::thread([] {
        const int before = policy_of_this_thread();
        {
            auto scope = platform::RealtimeScope::enter("Pro Audio");
            if (!scope) {
                EXPECT_FALSE(scope.error().text.empty());
                EXPECT_EQ(policy_of_this_thread(), before);
                return;
            }
            EXPECT_TRUE(scope->active());
            EXPECT_EQ(policy_of_this_thread(), SCHED_FIFO);
        }
        EXPECT_EQ(policy_of_this_thread(), before);
    }).join();
}

}  // namespace
