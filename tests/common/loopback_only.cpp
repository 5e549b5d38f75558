// Linked into a test executable whose tests start the real program, the test Core or a
// discovery: the whole process runs in a network of its own (see loopback_network.h), entered
// before main starts any thread. Where it cannot be made, the run ends before the first test with
// the reason and exit code 77, which CTest counts as skipped (SKIP_RETURN_CODE); listing the
// tests still works.

#include "tests/common/loopback_network.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class EndWithoutLoopbackOnly final : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        const auto& why = test::loopback_only_network();
        if (!why) return;
        std::fprintf(stderr, "[  SKIPPED ] every test: %s\n", why->c_str());
        std::fflush(nullptr);
        std::_Exit(77);
    }
};

[[maybe_unused]] const bool registered = [] {
    (void)test::loopback_only_network();
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutLoopbackOnly);
    return true;
}();

}  // namespace
