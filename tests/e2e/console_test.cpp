// The real program under `run` with its standard error on a pipe that nobody reads, as a
// terminal held with Ctrl-S: the session goes on as if the console took every line.

#include "tests/e2e/run_fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace test::e2e;

class HeldConsoleE2e : public RunE2e {
protected:
    std::optional<std::filesystem::path> console() override {
        const auto fifo = scratch_.path() / "console";
        if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // Open and never read: the pipe fills with the program's first few lines.
        reader_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0 || fcntl(reader_, F_SETPIPE_SZ, kPipeBytes) < 0) throw std::runtime_error("no console pipe");
        return fifo;
    }
    void TearDown() override {
        RunE2e::TearDown();
        renderer_.reset();
        if (reader_ >= 0) close(reader_);
    }

    int queued_on_console() const {
        int queued = 0;
        ioctl(reader_, FIONREAD, &queued);
        return queued;
    }

    static constexpr int kPipeBytes = 4096;
    test::TempDir scratch_;
    int reader_ = -1;
};

TEST_F(HeldConsoleE2e, AConsoleNobodyReadsHoldsNoReportAndNoPong) {
    // Each failed play logs its line: a few dozen fill the console many times over.
    constexpr int kPlays = 80;
    std::uint64_t token = 100;
    for (int i = 0; i < kPlays; ++i) {
        ++token;
        const double sent = render({{"cmd", "play"}, {"track_id", "unknown"}, {"token", token}});
        auto report = status_after(sent, [&](const Json& s) { return s.contains("error") && s["token"] == token; });
        ASSERT_TRUE(report) << "no report of play " << i << " with " << queued_on_console()
                            << " bytes waiting on the console";
    }
    EXPECT_GE(queued_on_console(), kPipeBytes - 256) << "the console was never full";

    const double pinged = monotonic_now();
    core_.ping();
    EXPECT_TRUE(test::eventually(
        [&] {
            for (const auto& entry : core_.session_log())
                if (entry.value("event", "") == "pong" && entry.value("t", 0.0) >= pinged) return true;
            return false;
        },
        10s, 20ms))
        << "no pong";

    // The file has every line the console could not take.
    const std::string line = "재생 오류: 음원을 받을 수 없어요 (404)";
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto log = renderer_->log();
            int lines = 0;
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
            return lines == kPlays;
        },
        10s, 20ms));
}

}  // namespace
