// Writes a stereo DSF file of a 1 kHz tone at 40 % of full modulation, made by a second-order
// sigma-delta modulator, so that DSD decoders can be compared on music-like bits rather than noise.
// usage: make_dsf OUT.dsf DSD_RATE SECONDS. A tool for bench-dsd.sh, not a test.

#include "support/numeric.h"
#include "tests/dsd/dsd_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

constexpr double kTone = 1000;
constexpr double kLevel = 0.4;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_dsf OUT.dsf DSD_RATE SECONDS\n");
        return 2;
    }
    const auto rate = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    // Seconds may be a fraction (a short file for start-up); whole bytes of samples.
    const double seconds = std::strtod(argv[3], nullptr);
    const std::uint64_t samples = support::saturating_cast<std::uint64_t>(static_cast<double>(rate) * seconds) / 8 * 8;

    // The file holds each byte least significant bit first; both channels carry the tone.
    auto bytes = dsd_test::dsd_tone(kTone, kLevel, rate, samples / 8);
    std::ranges::transform(bytes, bytes.begin(), dsd_test::reversed);
    const auto file = dsd_test::dsf_file({bytes, bytes}, {.rate = rate, .samples = samples});

    std::ofstream out(argv[1], std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}
