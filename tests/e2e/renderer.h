#pragma once
// The real program under `run` for the end-to-end tests and the benchmark: paired with a test Core
// into a data folder of its own and playing on a sound device of its own, so no sound card is
// needed. The device is ALSA's `default` PCM, defined (ALSA_CONFIG_PATH) as the `file` plugin over
// the null PCM, piping what reaches it into e2e-device-sink, which takes it at its real-time rate.

#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/e2e/test_core.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

// CLOCK_MONOTONIC in seconds: the clock of the test Core's and the device's records.
double monotonic_now();

// One opening of the sound device: what reached it, and when.
struct DeviceRun {
    std::string format;  // ALSA's name of the sample format, as FLOAT_LE
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned bits = 0;
    double opened = 0;
    std::optional<double> audible;  // when the first byte that is not zero was played
    std::size_t audible_offset = 0;
    std::optional<double> ended;    // when the program closed the device
    std::string bytes;              // everything it played
};

class Renderer {
public:
    // Pairs a new data folder with `core` (`veltaro-output pair`), applies each setting
    // (`veltaro-output set KEY VALUE`) and starts `run` on it, with `-v` when `verbose`, and on one
    // processor when `one_core`, as on a single-core board: its threads then take turns. Its
    // standard error is ours, or the file (a pipe) at `console` when given.
    explicit Renderer(const TestCore& core, const std::vector<std::pair<std::string, std::string>>& settings = {},
                      bool verbose = false, bool one_core = false,
                      const std::optional<std::filesystem::path>& console = std::nullopt);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Every opening of the device so far, in order; without what they played unless `bytes`.
    std::vector<DeviceRun> devices(bool bytes = true) const;
    // The program's log file (logs/output.log of its data folder).
    std::string log() const;
    // The log file once `ready` holds for it, or as it is after `limit`: the program's log thread
    // writes a line a moment after what the line tells has happened.
    std::string log_when(const std::function<bool(const std::string&)>& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Whether the log file comes to hold `text`.
    bool logged(const std::string& text) const;
    const std::filesystem::path& data() const { return data_.path(); }
    // A folder for the test's tracks, removed with the object.
    const std::filesystem::path& media() const { return media_.path(); }
    // The program's process, for a benchmark's look at its threads.
    pid_t pid() const { return program_->pid(); }

private:
    TempDir data_;
    TempDir device_;
    TempDir media_;
    std::unique_ptr<Child> program_;
};

// Writes `folder`/asound.conf, which makes ALSA's `default` PCM the tests' real-time device recording
// into `folder` (see e2e-device-sink), and gives its path for ALSA_CONFIG_PATH.
std::filesystem::path write_device_config(const std::filesystem::path& folder);
// Every opening of the device recording into `folder` so far, in order; without what they played
// unless `bytes`.
std::vector<DeviceRun> device_runs(const std::filesystem::path& folder, bool bytes = true);

// A track of noise (no sample run of silence, so what the device played can be lined up with it)
// made by sox, in the format its name's extension says: `seconds` long, at `rate` Hz, `bits` bits,
// stereo.
std::filesystem::path make_track(const std::filesystem::path& folder, const std::string& name, double seconds,
                                 unsigned rate = 44100, unsigned bits = 16);
// What ffmpeg decodes from the file, as interleaved samples in ffmpeg's raw `format` (f32le,
// s16le...) at the file's own rate and channel count.
std::string decode(const std::filesystem::path& track, const std::string& format = "f32le");

}  // namespace test
