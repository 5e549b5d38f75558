#include "engine/resample/sync_converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace engine::detail {

namespace {

// Largest block the converter accepts, per side: about 1 s at the highest standard rates, far
// beyond anything a base block of 1024 frames needs between real rates.
constexpr std::uint64_t kMaxBlock = std::uint64_t{1} << 21;

double window_at(double u, ConverterWindow window) {
    // 4-term Blackman-Harris over u in [-1, 1], peak at 0.
    const double a = std::numbers::pi * u;
    const double w = 0.35875 + 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) + 0.01168 * std::cos(3 * a);
    return window == ConverterWindow::BlackmanHarrisSquared ? w * w : w;
}

// e^(i 2 pi n / length), n reduced first so the angle stays small.
Complex turn(std::uint64_t n, std::uint64_t length) {
    const double angle = 2 * std::numbers::pi * static_cast<double>(n % length) / static_cast<double>(length);
    return {std::cos(angle), std::sin(angle)};
}

// The most interleaved parts a real transform of `length` points splits into, each of an even
// length that still holds bins 0 to `band`, and as many as a block of `block` frames holds whole.
std::uint64_t split_of(std::uint64_t length, std::uint64_t band, std::uint64_t block) {
    std::uint64_t best = 1;
    for (std::uint64_t d = 2; d * 2 * band <= length; ++d) {
        if (length % d == 0 && (length / d) % 2 == 0 && block % d == 0) best = d;
    }
    return best;
}

// z[k] = x[k] h[k] (plain products: std::complex's operator* takes a slow path for infinities).
// `zs` may be `xs`.
void multiply_one_by_one(const Complex* xs, const Complex* hs, Complex* zs, std::uint64_t count) {
    const auto* x = reinterpret_cast<const double*>(xs);
    const auto* h = reinterpret_cast<const double*>(hs);
    auto* z = reinterpret_cast<double*>(zs);
    for (std::uint64_t k = 0; k < count; ++k) {
        const double re = x[2 * k] * h[2 * k] - x[2 * k + 1] * h[2 * k + 1];
        const double im = x[2 * k] * h[2 * k + 1] + x[2 * k + 1] * h[2 * k];
        z[2 * k] = re;
        z[2 * k + 1] = im;
    }
}

// The same products a vector at a time, two bins (four doubles) a step: x.re h + x.im (h turned
// round, its real part negated).
template <typename Vector>
[[gnu::always_inline]] inline void multiply_vectors(const Complex* xs, const Complex* hs, Complex* zs,
                                                    std::uint64_t count) {
    constexpr std::size_t w = sizeof(Vector) / sizeof(double);
    constexpr std::size_t vectors = 4 / w;
    const auto* x = reinterpret_cast<const double*>(xs);
    const auto* h = reinterpret_cast<const double*>(hs);
    auto* z = reinterpret_cast<double*>(zs);
    Vector real_negated;
    for (std::size_t l = 0; l < w; ++l) real_negated[l] = l % 2 ? 1.0 : -1.0;
    const std::uint64_t pairs = count / 2;
    for (std::uint64_t p = 0; p < pairs; ++p) {
        for (std::size_t v = 0; v < vectors; ++v) {
            const std::uint64_t i = 4 * p + v * w;
            Vector a, b;
            std::memcpy(&a, x + i, sizeof a);
            std::memcpy(&b, h + i, sizeof b);
            Vector re, im, swapped;
            if constexpr (w == 2) {
                re = __builtin_shufflevector(a, a, 0, 0);
                im = __builtin_shufflevector(a, a, 1, 1);
                swapped = __builtin_shufflevector(b, b, 1, 0);
            } else {
                re = __builtin_shufflevector(a, a, 0, 0, 2, 2);
                im = __builtin_shufflevector(a, a, 1, 1, 3, 3);
                swapped = __builtin_shufflevector(b, b, 1, 0, 3, 2);
            }
            const Vector product = re * b + im * (swapped * real_negated);
            std::memcpy(z + i, &product, sizeof product);
        }
    }
    // The last odd bin, if any.
    multiply_one_by_one(xs + 2 * pairs, hs + 2 * pairs, zs + 2 * pairs, count - 2 * pairs);
}

using Pair = double __attribute__((vector_size(16)));

void multiply_pairs(const Complex* xs, const Complex* hs, Complex* zs, std::uint64_t count) {
    multiply_vectors<Pair>(xs, hs, zs, count);
}

#if defined(__x86_64__)
using Quad = double __attribute__((vector_size(32)));

[[gnu::target("avx2")]] void multiply_quads(const Complex* xs, const Complex* hs, Complex* zs, std::uint64_t count) {
    multiply_vectors<Quad>(xs, hs, zs, count);
}
#endif

// out[a x parts + q] = rows[q x stride + a] for a in [first, end): the split parts interleaved.
// With `Parts` fixed, a vector from each part at a time, turned round so that each frame's
// samples are stored together; the rest one sample at a time.
template <typename Vector, std::uint64_t Parts>
[[gnu::always_inline]] inline void interleave_vectors(const double* rows, std::uint64_t stride, std::uint64_t first,
                                                      std::uint64_t end, double* out, std::uint64_t parts) {
    constexpr std::size_t w = sizeof(Vector) / sizeof(double);
    std::uint64_t a = first;
    if constexpr (Parts != 0) {
        const auto load = [&](std::uint64_t q, Vector& v) { std::memcpy(&v, rows + q * stride + a, sizeof v); };
        const auto store = [&](std::uint64_t frame, std::uint64_t q, const Vector& v) {
            std::memcpy(out + frame * Parts + q, &v, sizeof v);
        };
        for (; a + w <= end; a += w) {
            if constexpr (Parts < w) {
                // Two parts in vectors of four.
                Vector r0, r1;
                load(0, r0);
                load(1, r1);
                store(a, 0, __builtin_shufflevector(r0, r1, 0, 4, 1, 5));
                store(a + 2, 0, __builtin_shufflevector(r0, r1, 2, 6, 3, 7));
            } else if constexpr (w == 2) {
                for (std::uint64_t q = 0; q < Parts; q += 2) {
                    Vector r0, r1;
                    load(q, r0);
                    load(q + 1, r1);
                    store(a, q, __builtin_shufflevector(r0, r1, 0, 2));
                    store(a + 1, q, __builtin_shufflevector(r0, r1, 1, 3));
                }
            } else {
                for (std::uint64_t q = 0; q < Parts; q += 4) {
                    Vector r0, r1, r2, r3;
                    load(q, r0);
                    load(q + 1, r1);
                    load(q + 2, r2);
                    load(q + 3, r3);
                    const Vector t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
                    const Vector t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
                    const Vector t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
                    const Vector t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
                    store(a, q, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
                    store(a + 1, q, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
                    store(a + 2, q, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
                    store(a + 3, q, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
                }
            }
        }
    }
    for (; a < end; ++a) {
        for (std::uint64_t q = 0; q < parts; ++q) out[a * parts + q] = rows[q * stride + a];
    }
}

template <typename Vector>
[[gnu::always_inline]] inline void interleave_parts(const double* rows, std::uint64_t stride, std::uint64_t first,
                                                    std::uint64_t end, double* out, std::uint64_t parts) {
    switch (parts) {
        case 2: interleave_vectors<Vector, 2>(rows, stride, first, end, out, parts); break;
        case 4: interleave_vectors<Vector, 4>(rows, stride, first, end, out, parts); break;
        case 8: interleave_vectors<Vector, 8>(rows, stride, first, end, out, parts); break;
        default: interleave_vectors<Vector, 0>(rows, stride, first, end, out, parts); break;
    }
}

void interleave_pairs(const double* rows, std::uint64_t stride, std::uint64_t first, std::uint64_t end, double* out,
                      std::uint64_t parts) {
    interleave_parts<Pair>(rows, stride, first, end, out, parts);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void interleave_quads(const double* rows, std::uint64_t stride, std::uint64_t first,
                                              std::uint64_t end, double* out, std::uint64_t parts) {
    interleave_parts<Quad>(rows, stride, first, end, out, parts);
}
#endif

double sinc(double x) {
    if (std::fabs(x) < 1e-12) return 1;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

}  // namespace

support::Result<SyncConverter> SyncConverter::create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                     std::uint64_t in_frames, std::uint64_t channels,
                                                     ConverterWindow window, ResampleKernel kernel) {
    if (from_rate == 0 || to_rate == 0 || channels == 0 || in_frames < 2 || in_frames % 2 != 0) {
        return support::fail(fmt::format("변환할 수 없는 설정이에요 (입력 묶음 {}프레임)", in_frames));
    }
    if (in_frames > kMaxBlock) return support::fail(fmt::format("입력 묶음이 너무 커요 ({}프레임)", in_frames));
    const unsigned __int128 scaled = static_cast<unsigned __int128>(in_frames) * to_rate;
    if (scaled % from_rate != 0) {
        return support::fail(fmt::format("{}프레임 묶음은 정수 개의 출력 프레임이 되지 않아요", in_frames));
    }
    const auto wide_out = scaled / from_rate;
    if (wide_out > kMaxBlock || wide_out < 2 || wide_out % 2 != 0) {
        return support::fail(fmt::format("출력 묶음 크기를 쓸 수 없어요 ({}프레임)", static_cast<std::uint64_t>(wide_out)));
    }
    const std::uint64_t out_frames = static_cast<std::uint64_t>(wide_out);

    // Estimated plans: measured ones (FFTW's 20 ms limit a plan) ran no faster here, measured to
    // the end they take 0.5 to 1 s a plan, holding the planner all the while.
    constexpr std::uint64_t slots = kSlots;
    auto in_fft = RealFft::create(slots * in_frames, FftPlanning::Estimate);
    if (!in_fft) return support::fail(in_fft.error().text);
    // Measured here: with four-block segments even two parts beat one long inverse transform.
    const bool plain = kernel == ResampleKernel::Reference;
    std::uint64_t out_split =
        !plain && out_frames > in_frames ? split_of(slots * out_frames, slots * in_frames / 2, out_frames) : 1;
    auto out_fft = RealFft::create(slots * out_frames / out_split, FftPlanning::Estimate);
    if (!out_fft) return support::fail(out_fft.error().text);

    SyncConverter conv(std::move(*in_fft), std::move(*out_fft));
    conv.in_frames_ = in_frames;
    conv.out_frames_ = out_frames;
    conv.out_split_ = out_split;
    switch (kernel) {
        case ResampleKernel::Reference: conv.multiply_ = multiply_one_by_one; break;
        case ResampleKernel::Portable:
            conv.multiply_ = multiply_pairs;
            conv.interleave_ = interleave_pairs;
            break;
        case ResampleKernel::Avx2:
#if defined(__x86_64__)
            conv.multiply_ = multiply_quads;
            conv.interleave_ = interleave_quads;
#else
            conv.multiply_ = multiply_pairs;
            conv.interleave_ = interleave_pairs;
#endif
            break;
    }
    const std::uint64_t in_bins = slots * in_frames / 2 + 1;
    conv.shared_bins_ = slots * std::min(in_frames, out_frames) / 2 + 1;
    conv.spectrum_ = FftwBuffer<Complex>(slots * std::max(in_frames, out_frames) / 2 + 1);
    conv.response_ = FftwBuffer<Complex>(in_bins);
    for (std::uint64_t c = 0; c < channels; ++c) {
        conv.segments_.emplace_back(slots * in_frames);
        conv.outputs_.emplace_back(slots * out_frames);
    }

    // Windowed-sinc low-pass in input samples, centred half a block back and spanning one block,
    // so no output of the blocks after the first in a segment wraps round the transform.
    // The stopband starts at the lower Nyquist frequency; the window's main lobe sets the width
    // of the transition below it.
    const double half = static_cast<double>(in_frames) / 2;
    const double nyquist = 0.5 * std::min<double>(from_rate, to_rate) / from_rate;  // cycles per input sample
    const double lobe = (window == ConverterWindow::BlackmanHarrisSquared ? 8.0 : 4.0) / static_cast<double>(in_frames);
    const double fc = nyquist - lobe;
    FftwBuffer<double> taps(slots * in_frames);
    for (std::uint64_t n = 0; n <= in_frames; ++n) {
        const double t = static_cast<double>(n) - half;
        taps[n] = 2 * fc * sinc(2 * fc * t) * window_at(t / half, window);
    }
    conv.in_fft_.forward(taps.data(), conv.response_.data());
    // The forward transform is unnormalised; fold 1 / (its length) into the response.
    const double scale = 1.0 / static_cast<double>(slots * in_frames);
    for (std::uint64_t k = 0; k < in_bins; ++k) conv.response_[k] *= scale;
    if (out_split > 1) {
        const std::uint64_t part = slots * out_frames / out_split;
        // Parts a power of two long would sit at the same cache sets and evict each other while
        // interleaved: each starts a cache line further on, on a 64-byte boundary as the plans'
        // own buffers do.
        conv.part_stride_ = (part + 8 + 7) / 8 * 8;
        conv.parts_ = FftwBuffer<double>(out_split * conv.part_stride_);
        conv.part_spectrum_ = FftwBuffer<Complex>(part / 2 + 1);
        for (std::uint64_t q = 0; q < out_split; ++q) {
            FftwBuffer<Complex> shifted(in_bins);
            for (std::uint64_t k = 0; k < in_bins; ++k) shifted[k] = conv.response_[k] * turn(k * q, slots * out_frames);
            conv.shifted_responses_.push_back(std::move(shifted));
        }
    }
    return conv;
}

// The inverse transform as `out_split` shorter ones, one per output phase q (outputs q,
// q + out_split, ...): y[s a + q] is the inverse transform of X[k] H[k] e^(i 2 pi k q / length)
// at a. Only the blocks this transform makes are kept.
void SyncConverter::run_split_output(const Complex* freq, double* out) {
    const std::uint64_t part = out_fft_.size();
    const std::uint64_t nyquist = part / 2;
    const std::uint64_t first = (kSlots - made_blocks_) * out_frames_ / out_split_;
    Complex* z = part_spectrum_.data();
    for (std::uint64_t q = 0; q < out_split_; ++q) {
        multiply_(freq, shifted_responses_[q].data(), z, shared_bins_);
        for (std::uint64_t k = shared_bins_; k <= nyquist; ++k) z[k] = 0;
        // A bin on the part's Nyquist bin is an inner bin of the whole transform: it stands for
        // itself and its mirror image.
        if (shared_bins_ == nyquist + 1) z[nyquist] = 2 * z[nyquist].real();
        out_fft_.inverse(z, parts_.data() + q * part_stride_);
    }
    // Interleaved a frame at a time from every part in turn: each part is read in order and the
    // output written in order (a store per part and frame a whole part apart misses the cache).
    interleave_(parts_.data(), part_stride_, first, part, out, out_split_);
}

void SyncConverter::transform() {
    const std::uint64_t bins_out = kSlots * out_frames_ / 2 + 1;
    for (std::size_t c = 0; c < segments_.size(); ++c) {
        double* seg = segments_[c].data();
        Complex* freq = spectrum_.data();
        in_fft_.forward(seg, freq);
        if (out_split_ > 1) {
            run_split_output(freq, outputs_[c].data());
        } else {
            multiply_(freq, response_.data(), freq, shared_bins_);
            for (std::uint64_t k = shared_bins_; k < bins_out; ++k) freq[k] = 0;
            out_fft_.inverse(freq, outputs_[c].data());
        }
        // The last block is the next segment's block before.
        std::memcpy(seg, seg + (kSlots - 1) * in_frames_, sizeof(double) * in_frames_);
    }
}

std::uint64_t SyncConverter::run() {
    ++pending_blocks_;
    if (next_slot_ + 1 < kSlots) {
        ++next_slot_;
        return 0;
    }
    made_blocks_ = pending_blocks_;
    pending_blocks_ = 0;
    transform();
    next_slot_ = 1;
    return made_blocks_ * out_frames_;
}

void SyncConverter::reset() {
    for (auto& seg : segments_) std::fill(seg.data(), seg.data() + seg.size(), 0.0);
    next_slot_ = kSlots - 1;
    pending_blocks_ = 0;
    made_blocks_ = 0;
}

}  // namespace engine::detail
