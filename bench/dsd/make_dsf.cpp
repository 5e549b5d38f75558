// Writes a stereo DSF file of a 1 kHz tone at 40 % of full modulation, made by a second-order
// sigma-delta modulator, so that DSD decoders can be compared on music-like bits rather than noise.
// usage: make_dsf OUT.dsf DSD_RATE SECONDS. A tool for bench-dsd.sh, not a test.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kBlock = 4096;  // bytes per channel per block, as the format has it
constexpr double kTone = 1000;
constexpr double kLevel = 0.4;

void put_le(std::string& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_dsf OUT.dsf DSD_RATE SECONDS\n");
        return 2;
    }
    const std::uint64_t rate = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t seconds = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t samples = rate * seconds;
    const std::uint64_t per_channel = (samples / 8 + kBlock - 1) / kBlock * kBlock;
    const std::uint64_t data = per_channel * 2;

    std::string header = "DSD ";
    put_le(header, 28, 8);
    put_le(header, 92 + data, 8);
    put_le(header, 0, 8);
    header += "fmt ";
    put_le(header, 52, 8);
    for (std::uint64_t v : {1, 0, 2, 2}) put_le(header, v, 4);  // version, DSD raw, stereo, 2 channels
    put_le(header, rate, 4);
    put_le(header, 1, 4);  // bits per sample: least significant bit first
    put_le(header, samples, 8);
    put_le(header, kBlock, 4);
    put_le(header, 0, 4);
    header += "data";
    put_le(header, 12 + data, 8);

    // One channel's bytes; the other channel carries the same tone.
    std::vector<unsigned char> bytes(per_channel, 0x69);
    double i1 = 0, i2 = 0, fed_back = -1;
    const double step = 2 * std::numbers::pi * kTone / static_cast<double>(rate);
    for (std::uint64_t n = 0; n < samples; ++n) {
        const double x = kLevel * std::sin(step * static_cast<double>(n));
        i1 += x - fed_back;
        i2 += i1 - fed_back;
        const bool one = i2 >= 0;
        fed_back = one ? 1 : -1;
        const std::uint64_t at = n / 8;
        if (n % 8 == 0) bytes[at] = 0;
        if (one) bytes[at] |= static_cast<unsigned char>(1u << (n % 8));
    }

    std::ofstream out(argv[1], std::ios::binary);
    out << header;
    for (std::uint64_t at = 0; at < per_channel; at += kBlock) {
        for (int channel = 0; channel < 2; ++channel) {
            out.write(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::streamsize>(kBlock));
        }
    }
    return out ? 0 : 1;
}
