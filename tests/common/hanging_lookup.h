#pragma once
// A name whose lookup never answers, for the time limits around name resolution: while a
// HangingLookup lives, the system resolver's lookup of kName blocks (at most 10 s, so a test of a
// limit that does not hold fails instead of hanging). Other names resolve as usual.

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

}  // namespace test
