/*
 * Builds Ogg Vorbis fixtures by running sox and then ffmpeg, with a WAV beside the target as the
 * step between them. A tool that exits with anything but 0 becomes an exception carrying its error
 * output.
 */
#include "tests/common/vorbis_file.h"

#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>
#include <string>

namespace test {
namespace {

void run_tool(const std::vector<std::string>& argv) {
    const auto done = run_process(argv);
    if (done.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + done.err);
}

}  // namespace

void write_vorbis(const std::filesystem::path& path, double seconds, unsigned channels) {
    const auto wav = path.string() + ".wav";
    // -R keeps sox's random numbers repeatable, so the noise is the same on every run.
    run_tool({"/usr/bin/sox", "-V1", "-R", "-n", "-r", "44100", "-b", "16", "-c", std::to_string(channels), wav, "synth",
              fmt::format("{}", seconds), "whitenoise", "vol", "0.5"});
    // -f ogg names the container outright, since the path may end in something like ".a".
    run_tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "libvorbis", "-f", "ogg",
              path.string()});
    std::filesystem::remove(wav);
}

void write_failing_chain(const std::filesystem::path& path, double seconds) {
    const auto link = [&](const char* part, double length, unsigned channels) {
        const std::filesystem::path file = path.string() + part;
        write_vorbis(file, length, channels);
        auto bytes = read_file(file);
        std::filesystem::remove(file);
        return bytes;
    };
    // Ogg allows whole streams to be chained by plain concatenation, so joining the bytes is
    // enough.
    write_file(path, link(".a", seconds, 2) + link(".b", 0.3, 10));
}

}  // namespace test
