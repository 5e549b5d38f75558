// Processor time of one thread wake-up on this machine: a thread that does nothing but sleep to
// a deadline every 10 ms. Prints microseconds per wake-up. A tool for bench-program.sh, not a test.

#include "bench/common/thread_cpu.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    constexpr int wakeups = 300;
    double used = 0;
    std::thread sleeper([&] {
        const double before = bench::thread_cpu_seconds();
        auto deadline = std::chrono::steady_clock::now();
        for (int i = 0; i < wakeups; ++i) {
            deadline += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(deadline);
        }
        used = bench::thread_cpu_seconds() - before;
    });
    sleeper.join();
    std::printf("%.1f\n", used * 1e6 / wakeups);
    return 0;
}
