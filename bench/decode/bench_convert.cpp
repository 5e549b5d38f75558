// Float-to-sample conversion, in processor time per sample: the block conversion against the rule
// applied one sample at a time (each float copied out of the bytes and converted alone, as the
// fall-back decoder did), both in this process on one thread, on the same blocks, each output
// checked against the other's. Least of a few alternating rounds. A tool for bench-decode.sh, not
// a test.

#include "bench/common/thread_cpu.h"
#include "support/sample_conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using support::FloatRounding;

// What an AAC frame of stereo decodes to: the block the fall-back reader hands out.
constexpr std::size_t kBlock = 2048;
constexpr std::size_t kBlocks = 64;  // 512 KB of input, turned over and over
constexpr int kPasses = 400;         // 52 million samples a round

// Keeps the compiler from dropping a conversion whose output nobody reads.
inline void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

template <FloatRounding rounding>
void one_at_a_time(const std::uint8_t* bytes, std::int32_t* out) {
    for (std::size_t i = 0; i < kBlock; ++i) {
        float value;
        std::memcpy(&value, bytes + i * sizeof value, sizeof value);
        out[i] = support::float_to_sample<rounding>(value);
    }
}

template <FloatRounding rounding>
void as_block(const std::uint8_t* bytes, std::int32_t* out) {
    support::floats_to_samples<rounding>(bytes, kBlock, out);
}

// Processor seconds per sample of one round of `convert` over every block.
template <typename Convert>
double round_of(const std::vector<std::uint8_t>& bytes, std::vector<std::int32_t>& out, Convert convert) {
    const double start = bench::thread_cpu_seconds();
    for (int pass = 0; pass < kPasses; ++pass) {
        for (std::size_t b = 0; b < kBlocks; ++b) {
            convert(bytes.data() + b * kBlock * sizeof(float), out.data() + b * kBlock);
            keep(out.data() + b * kBlock);
        }
    }
    return (bench::thread_cpu_seconds() - start) / (static_cast<double>(kPasses) * kBlocks * kBlock);
}

template <FloatRounding rounding>
bool compare(const char* label, const std::vector<std::uint8_t>& bytes, int rounds) {
    std::vector<std::int32_t> before(kBlocks * kBlock), after(kBlocks * kBlock);
    double best_before = 1e300, best_after = 1e300;
    for (int round = 0; round < rounds; ++round) {
        best_before = std::min(best_before, round_of(bytes, before, one_at_a_time<rounding>));
        best_after = std::min(best_after, round_of(bytes, after, as_block<rounding>));
    }
    const bool agree = before == after;
    std::printf("%s: one at a time %.2f ns a sample, as a block %.2f ns, %.2fx as fast; both in this process on one "
                "thread, blocks of %zu; outputs %s (%zu samples)\n",
                label, best_before * 1e9, best_after * 1e9, best_before / best_after, kBlock,
                agree ? "agree bit for bit" : "DIFFER", before.size());
    return agree;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Decoded audio: mostly within full scale, some beyond it (clipped), now and then a NaN.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spread(-1.1f, 1.1f);
    std::vector<float> floats(kBlocks * kBlock);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = i % 997 == 0 ? std::nanf("") : spread(random);
    std::vector<std::uint8_t> bytes(floats.size() * sizeof(float));
    std::memcpy(bytes.data(), floats.data(), bytes.size());

    bool agree = compare<FloatRounding::HalfAwayFromZero>("float samples rounded (the decoders, the fall-back decoder)",
                                                          bytes, rounds);
    agree = compare<FloatRounding::TowardZero>("float samples truncated (WavPack, APE)", bytes, rounds) && agree;
    return agree ? 0 : 1;
}
