// Processor time of one thread wake-up on this machine: a thread that does nothing but sleep to
// a deadline every 10 ms. Prints microseconds per wake-up. A tool for bench-program.sh, not a test.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

}  // namespace

int main() {
    constexpr int wakeups = 300;
    double used = 0;
    std::thread sleeper([&] {
        const double before = cpu_seconds();
        auto deadline = std::chrono::steady_clock::now();
        for (int i = 0; i < wakeups; ++i) {
            deadline += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(deadline);
        }
        used = cpu_seconds() - before;
    });
    sleeper.join();
    std::printf("%.1f\n", used * 1e6 / wakeups);
    return 0;
}
