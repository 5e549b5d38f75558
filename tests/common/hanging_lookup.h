#pragma once
// A name whose lookup never answers, for the time limits around name resolution: while a
// HangingLookup lives, the system resolver's lookup of kName blocks (at most 10 s, so a test of a
// limit that does not hold fails instead of hanging). Other names resolve as usual.

#include <chrono>
#include <functional>

namespace test {

class HangingLookup {
public:
    static constexpr const char* kName = "never-answers.test";

    HangingLookup();
    // Lets a blocked lookup go (it then fails).
    ~HangingLookup();
    HangingLookup(const HangingLookup&) = delete;
    HangingLookup& operator=(const HangingLookup&) = delete;

    // Whether a lookup of kName is blocked right now.
    static bool blocked();
};

// Runs `attempt` with a limit of 300 ms, then 1 s, 3 s and 9 s, each beside a HangingLookup of its
// own, until one attempt comes back while a lookup of kName hangs: on a loaded machine the
// resolver thread may reach the lookup only after a short limit has ended, or never, once the
// limit cancelled it, and such an attempt shows nothing. Gives whether one attempt came back so.
bool returns_while_a_lookup_hangs(const std::function<void(std::chrono::milliseconds limit)>& attempt);

}  // namespace test
