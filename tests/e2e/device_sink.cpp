// A sound device for the end-to-end tests: alsa-lib's `file` plugin pipes what the program plays
// into this reader, which takes it at the stream's real-time byte rate (as a DAC would), so that
// the program's output thread runs at its real pace; the null PCM alone would take samples
// infinitely fast.
//
// usage: e2e-device-sink DIR RATE CHANNELS BITS FORMAT
//
// Each run (one opening of the PCM) writes DIR/device-N.raw with the bytes and DIR/device-N.jsonl
// with its events, N counting from 1: {"event": "open", "t", "rate", "channels", "bits", "format"},
// {"event": "audible", "t", "offset"} when the first frame that is not silence arrives,
// {"event": "pipe", "bytes"} with the size of the pipe from the program, and
// {"event": "end", "t", "bytes"} when the PCM is closed. Times are CLOCK_MONOTONIC seconds, the
// clock the test Core records on.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void event(int fd, const std::string& line) {
    const std::string text = line + "\n";
    write_all(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: e2e-device-sink DIR RATE CHANNELS BITS FORMAT\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long rate = std::atol(argv[2]);
    const long channels = std::atol(argv[3]);
    const long bits = std::atol(argv[4]);
    const long frame_bytes = std::max(1L, channels * bits / 8);
    const double byte_rate = static_cast<double>(rate * frame_bytes);
    // What the program had open without close-on-exec came along through alsa-lib's popen; a
    // device holds none of it (a connection the program closes must end).
    close_range(3, ~0U, 0);
    // Nor does it share the program's processor when the program was given only one: a device
    // keeps its own pace whatever the program's threads do.
    cpu_set_t any;
    CPU_ZERO(&any);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &any);
    sched_setaffinity(0, sizeof any, &any);
    // The pipe in front of us is part of the device's buffer: one page, not 64 KiB, when we get
    // here before the program has filled it (a pipe cannot shrink below what it holds). First
    // thing, to be here before the program is.
    fcntl(0, F_SETPIPE_SZ, 4096);

    int raw = -1, events = -1;
    for (int n = 1; raw < 0 && n < 10000; ++n) {
        const std::string stem = dir + "/device-" + std::to_string(n);
        raw = open((stem + ".raw").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (raw >= 0) events = open((stem + ".jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (raw < 0 || events < 0) return 1;
    event(events, "{\"event\": \"open\", \"t\": " + std::to_string(now_seconds()) + ", \"rate\": " +
                      std::to_string(rate) + ", \"channels\": " + std::to_string(channels) +
                      ", \"bits\": " + std::to_string(bits) + ", \"format\": \"" + argv[5] + "\"}");

    std::size_t total = 0;
    bool audible = false;
    auto take = [&](const char* data, std::size_t n) {
        if (!audible) {
            const char* found = std::find_if(data, data + n, [](char c) { return c != 0; });
            if (found != data + n) {
                audible = true;
                const std::size_t offset = total + static_cast<std::size_t>(found - data);
                event(events, "{\"event\": \"audible\", \"t\": " + std::to_string(now_seconds()) +
                                  ", \"offset\": " + std::to_string(offset - offset % frame_bytes) + "}");
            }
        }
        write_all(raw, data, n);
        total += n;
    };

    event(events, "{\"event\": \"pipe\", \"bytes\": " + std::to_string(fcntl(0, F_GETPIPE_SZ)) + "}");

    // About 2 ms of audio per read, whole frames.
    const std::size_t step =
        static_cast<std::size_t>(std::max(1L, static_cast<long>(byte_rate / 500) / frame_bytes) * frame_bytes);
    std::vector<char> buffer(step);
    double due = now_seconds();  // when the device has played what it has taken so far
    for (;;) {
        ssize_t n = read(0, buffer.data(), step);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const double t = now_seconds();
        take(buffer.data(), static_cast<std::size_t>(n));
        // Take no more than real time allows; after a pause in the stream, play on from now.
        due = std::max(due, t) + static_cast<double>(n) / byte_rate;
        const double wait = due - now_seconds();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    event(events, "{\"event\": \"end\", \"t\": " + std::to_string(now_seconds()) + ", \"bytes\": " +
                      std::to_string(total) + "}");
    close(raw);
    close(events);
    return 0;
}
