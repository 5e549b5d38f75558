// cpu_time COMMAND [ARGS...]: runs the command and prints the processor time (user + system) the
// kernel accounted to it and its children, in seconds, from getrusage's microseconds: finer than
// the clock ticks `time` reads, so short runs are not rounded to a tick. Exits with the
// command's failure when it fails. A tool for the benchmark scripts.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cpu_time COMMAND [ARGS...]\n");
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[1]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    std::printf("%.6f\n", seconds(usage.ru_utime) + seconds(usage.ru_stime));
    return 0;
}
