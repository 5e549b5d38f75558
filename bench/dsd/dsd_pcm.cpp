// Two halves of bench-dsd.sh, not a test.
//   dsd_pcm decode IN.dsf RATE OUT.raw: decodes a DSD file to PCM at RATE as the player does and
//     writes the interleaved 32-bit little-endian samples, a process of its own to time against
//     another program's.
//   dsd_pcm level FILE.raw RATE CHANNELS TONE: prints the level in dB full scale of the tone TONE in
//     channel 0 of such a file, away from its edges where filters ring.

#include "engine/decode/decoder.h"
#include "tests/common/sine_fit.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

int decode(const char* in, std::uint32_t rate, const char* out_path) {
    engine::DecodeOptions options;
    options.pcm_rate = rate;
    auto decoder = engine::open_decoder(engine::MediaLocation{engine::MediaLocation::File{in}}, options);
    if (!decoder) {
        std::fprintf(stderr, "%s\n", decoder.error().display().c_str());
        return 1;
    }
    std::FILE* out = std::fopen(out_path, "wb");
    if (!out) return 1;
    for (;;) {
        auto block = decoder->next_block();
        if (!block) {
            std::fprintf(stderr, "%s\n", block.error().display().c_str());
            return 1;
        }
        if (!*block) break;
        const auto& samples = **block;
        // The samples are already in the machine's (little-endian) order.
        std::fwrite(samples.data(), sizeof(std::int32_t), samples.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

int level(const char* path, double rate, std::size_t channels, double tone) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::int32_t> samples(bytes.size() / sizeof(std::int32_t));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * sizeof(std::int32_t)),
              reinterpret_cast<char*>(samples.data()));
    const std::size_t frames = samples.size() / channels;
    if (frames < 10) {
        std::fprintf(stderr, "%s holds no audio\n", path);
        return 1;
    }
    const auto fit = test::fit_sine(samples, channels, 0, tone, rate, frames / 10, frames - frames / 10);
    std::printf("%.3f\n", 20 * std::log10(fit.amplitude));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "decode" && argc == 5) return decode(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4]);
    if (mode == "level" && argc == 6) {
        return level(argv[2], std::strtod(argv[3], nullptr), std::strtoul(argv[4], nullptr, 10), std::strtod(argv[5], nullptr));
    }
    std::fprintf(stderr, "usage: dsd_pcm decode IN.dsf RATE OUT.raw | dsd_pcm level FILE.raw RATE CHANNELS TONE\n");
    return 2;
}
