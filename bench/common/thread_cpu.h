#pragma once

#include <ctime>

namespace bench {

// Processor time of the calling thread, in seconds: on a shared machine wall time says more about
// the neighbours than about the code measured.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace bench
