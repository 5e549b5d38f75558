#include "tests/e2e/renderer.h"

#include "support/json.h"
#include "tests/common/eventually.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace test {

namespace {

// One of the processors this process may run on; parallel tests spread over them.
int one_of_our_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    // With processors 2, 3 and 6 allowed, pid 1000 gives 1000 % 3 = 1, so processor 3. The choice
    // stays the same for the life of the test process.
    return cpus.empty() ? 0 : cpus[static_cast<std::size_t>(getpid()) % cpus.size()];
}

}  // namespace

// This clock is common to all processes of the machine and is not moved by setting the time of
// day, so stamps from different processes can be compared.
double monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The Core must already be listening and accept 123456, since pairing happens here. A failed step
// throws before the program is started. Returning does not mean the session is up; tests wait for
// that on the Core.
Renderer::Renderer(const TestCore& core, const std::vector<std::pair<std::string, std::string>>& settings,
                   bool verbose, bool one_core, const std::optional<std::filesystem::path>& console) {
    write_file(data_ / "output.json", R"({"name": "부엌 스피커"})");
    auto paired = run_program({"--data", data_.path().string(), "pair", core.address(), "123456"});
    if (paired.exit_code != 0) throw std::runtime_error("pairing with the test Core failed: " + paired.err);
    for (const auto& [key, value] : settings) {
        auto set = run_program({"--data", data_.path().string(), "set", key, value});
        if (set.exit_code != 0) throw std::runtime_error("set " + key + " failed: " + set.err);
    }

    // Built from the outside in: shell, taskset, program. In the shell's command `$0` is the
    // console path and `$@` is everything after it, so the later parts can simply be appended.
    std::vector<std::string> argv;
    // The shell opens the console and executes the program in its own process.
    if (console) argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", console->string()};
    // taskset executes the program in its own process: the child's pid is the program's.
    if (one_core) argv.insert(argv.end(), {"/usr/bin/taskset", "--cpu-list", std::to_string(one_of_our_processors())});
    argv.insert(argv.end(), {VELTARO_PROGRAM, "--data", data_.path().string(), "run"});
    if (verbose) argv.push_back("-v");
    program_ = std::make_unique<Child>(
        argv, std::map<std::string, std::string>{{"ALSA_CONFIG_PATH", write_device_config(device_.path()).string()}});
}

std::filesystem::path write_device_config(const std::filesystem::path& folder) {
    // The file plugin names its pipe's command at each opening, with the stream's own format.
    const auto path = folder / "asound.conf";
    // Doubled braces come out single. fmt leaves the % fields alone; ALSA fills them in with rate,
    // channels, bits and format. The `|` makes the file a pipe to a command, and `exec` puts the
    // sink itself in the shell's place.
    write_file(path, fmt::format("pcm.!default {{\n"
                                 "    type file\n"
                                 "    slave.pcm {{ type null }}\n"
                                 "    format \"raw\"\n"
                                 "    file \"|exec {} {} %r %c %b %f\"\n"
                                 "}}\n",
                                 VELTARO_DEVICE_SINK, folder.string()));
    return path;
}

// The program is ended while its data and device folders still exist, as members are destroyed
// only after this body.
Renderer::~Renderer() { program_->terminate(); }

std::vector<DeviceRun> Renderer::devices(bool bytes) const { return device_runs(device_.path(), bytes); }

std::vector<DeviceRun> device_runs(const std::filesystem::path& folder, bool bytes) {
    std::vector<DeviceRun> runs;
    // Runs are numbered from 1 without gaps; the first missing number ends the search.
    for (int n = 1;; ++n) {
        const auto stem = folder / ("device-" + std::to_string(n));
        if (!std::filesystem::exists(stem.string() + ".jsonl")) break;
        DeviceRun run;
        std::ifstream events(stem.string() + ".jsonl");
        for (std::string line; std::getline(events, line);) {
            auto event = support::parse_json(line);
            // The sink may still be writing: a half-written last line does not parse and is passed
            // over.
            if (!event || !event->is_object()) continue;
            const auto kind = event->value("event", "");
            const double t = event->value("t", 0.0);
            if (kind == "open") {
                run.opened = t;
                run.rate = event->value("rate", 0u);
                run.channels = event->value("channels", 0u);
                run.bits = event->value("bits", 0u);
                run.format = event->value("format", "");
            } else if (kind == "audible") {
                run.audible = t;
                run.audible_offset = event->value("offset", std::size_t{0});
            } else if (kind == "end") {
                run.ended = t;
            }
        }
        // Read only on request, as raw sound is large: ten seconds of 16-bit stereo at 44,100 Hz
        // are 1,764,000 bytes.
        if (bytes) run.bytes = read_file(stem.string() + ".raw");
        runs.push_back(std::move(run));
    }
    return runs;
}

std::string Renderer::log() const {
    const auto path = data_ / "logs" / "output.log";
    // Before the program has made its log this is empty text, not an error, so polling can begin
    // at once.
    return std::filesystem::exists(path) ? read_file(path) : std::string();
}

std::string Renderer::log_when(const std::function<bool(const std::string&)>& ready,
                               std::chrono::milliseconds limit) const {
    std::string text;
    // Each look stores the text it judged, so after a timeout the caller gets the last log read
    // and must check it again.
    eventually([&] { return ready(text = log()); }, limit, std::chrono::milliseconds(20));
    return text;
}

bool Renderer::logged(const std::string& text) const {
    // The second search tells a find from a timeout.
    return log_when([&](const std::string& log) { return log.find(text) != std::string::npos; }).find(text) !=
           std::string::npos;
}

std::filesystem::path make_track(const std::filesystem::path& folder, const std::string& name, double seconds,
                                 unsigned rate, unsigned bits) {
    const auto path = folder / name;
    // -R makes sox's noise repeatable: the same arguments give the same samples. The file type
    // follows from the extension in `name`.
    auto made = run_process({"/usr/bin/sox", "-R", "-n", "-r", std::to_string(rate), "-b", std::to_string(bits), "-c", "2",
                             path.string(), "synth", fmt::format("{}", seconds), "whitenoise", "vol", "0.5"});
    if (made.exit_code != 0) throw std::runtime_error("sox failed: " + made.err);
    return path;
}

std::string decode(const std::filesystem::path& track, const std::string& format) {
    // The samples come back through standard output, so only errors may be logged, and -nostdin
    // keeps ffmpeg off the test's own input.
    auto decoded =
        run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", track.string(), "-f", format, "-"});
    if (decoded.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + decoded.err);
    return decoded.out;
}

}  // namespace test
