#pragma once
// A network of this test process's own: a fresh network namespace in which only loopback is up
// (with multicast routed to it), so that nothing the process or its children send, the program's
// multicast DNS included, leaves the machine. Making one takes root, or without it a user namespace
// of the process's own where the kernel allows those; where neither works the caller skips.

#include <optional>
#include <string>

namespace test {

// Moves this process into the namespace on the first call and gives nullopt once it is there, or
// why it could not be made. Call it before the process starts threads: a namespace is a thread's,
// and only threads started afterwards (and children) share it.
const std::optional<std::string>& loopback_only_network();

}  // namespace test

// Skips the test when the process cannot have a network of its own.
#define SKIP_WITHOUT_LOOPBACK_ONLY_NETWORK()                                         \
    do {                                                                             \
        if (const auto& why = ::test::loopback_only_network()) GTEST_SKIP() << *why; \
    } while (false)
