#pragma once
// Least-squares fit of a sine of known frequency to one channel of interleaved 32-bit samples,
// for measuring gains, distortion and stopbands. Header-only, so benchmarks can use it too.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace test {

struct SineFit {
    double amplitude = 0;     // relative to full scale
    double residual_db = 0;   // RMS of what the sine leaves, dB relative to full scale
};

inline SineFit fit_sine(std::span<const std::int32_t> samples, std::size_t channels, std::size_t channel,
                        double freq, double rate, std::size_t begin, std::size_t end) {
    constexpr double kFull = 2147483648.0;
    const auto angle = [&](std::size_t j) { return 2 * std::numbers::pi * freq * static_cast<double>(j) / rate; };
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t j = begin; j < end; ++j) {
        const double s = std::sin(angle(j)), c = std::cos(angle(j)), y = samples[j * channels + channel] / kFull;
        ss += s * s, cc += c * c, sc += s * c, ys += y * s, yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double sum = 0;
    for (std::size_t j = begin; j < end; ++j) {
        const double e = samples[j * channels + channel] / kFull - (a * std::sin(angle(j)) + b * std::cos(angle(j)));
        sum += e * e;
    }
    return {std::hypot(a, b), 10 * std::log10(sum / static_cast<double>(end - begin) + 1e-300)};
}

}  // namespace test
