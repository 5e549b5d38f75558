/*
 * Converts interleaved 32-bit samples between rates on one of two paths chosen at creation: a
 * polyphase filter that answers each input frame at once, or a converter that works on whole
 * blocks. process() appends what is ready to the caller's vector, flush() completes the output for
 * the input so far and prepares for the next stretch, and reset() drops both the pending input and
 * the counts. Both paths compute in doubles, with full scale at 1.0, and add to the same clip
 * counter. fallback_rates stands apart and puts a device's rates in the order to try them.
 */
#include "engine/resample/resample.h"

#include "engine/dsp/fftw.h"
#include "engine/resample/sync_converter.h"
#include "support/cpu.h"
#include "support/numeric.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <variant>

namespace engine {

namespace {

constexpr double kFromSample = 1.0 / 2147483648.0;  // 2^-31
constexpr std::size_t kTaps = 256;                  // per phase of the polyphase filter
constexpr double kMinPhaseCutoff = 0.9686926707991865;
constexpr std::uint64_t kMaxMinimumPhaseRatio = 256;

constexpr const char* kBufferInvariant = "묶음 크기로 만든 버퍼";
constexpr const char* kBlockInvariant = "묶음 크기를 맞춰 넣음";

// The block sizes hold by construction; a breach is a programming error, not a runtime failure.
void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

// round(y x 2^31), halves away from zero, clamped; NaN as 0. Out of range or NaN counts as clipped.
std::int32_t to_sample(double y, std::uint64_t& clipped) {
    const double v = y * 2147483648.0;
    // The lower bound lies a whole step below the smallest sample because -2147483648.4 still
    // rounds to it and is no clip. At the top, 2147483647.6 passes here but rounds to 2147483648
    // and fails the inner check. NaN fails both comparisons.
    if (v > -2147483649.0 && v < 2147483648.0) {
        const std::int64_t i = support::round_half_away<std::int64_t>(v);
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(i);
        }
    }
    ++clipped;
    if (std::isnan(v)) return 0;
    return v < 0 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
}

// to_sample over `count` frames of every channel's outputs, interleaved into `out`, a vector of
// doubles at a time: the same steps lane by lane. Returns how many samples were clipped.
template <std::size_t Lanes> struct SampleLanes;
// __builtin_convertvector needs as many integer lanes as there are doubles, so the integer vector
// is half as wide in bytes.
template <> struct SampleLanes<2> { using type = std::int32_t __attribute__((vector_size(8))); };
template <> struct SampleLanes<4> { using type = std::int32_t __attribute__((vector_size(16))); };

template <typename Vector>
[[gnu::always_inline]] inline std::uint64_t to_samples(const double* const* ys, std::uint64_t channels,
                                                       std::uint64_t count, std::int32_t* out) {
    constexpr std::size_t w = sizeof(Vector) / sizeof(double);
    using Ints = typename SampleLanes<w>::type;
    using Bits = decltype(Vector{} < Vector{});
    const Vector lo = Vector{} - 2147483648.0;
    const Vector hi = Vector{} + 2147483647.0;
    const Vector sign_bit = -Vector{};  // -0.0 in every lane
    // Just under a half: added toward the value's sign before truncating, it rounds halves away
    // from zero and every other value to the nearest, exactly, for all values below 2^52.
    const Vector nearly_half = Vector{} + 0.49999999999999994;
    // One lane's conversion; `kept` counts the lanes that needed no clipping.
    const auto convert = [&](const double* y, Bits& kept) {
        Vector v;
        // The copy allows y to have any alignment, which a direct vector load would not.
        std::memcpy(&v, y, sizeof v);
        v *= 2147483648.0;
        // Held in range first, so the conversion below never overflows; NaN as 0.
        Vector held = v < lo ? lo : v;
        held = held > hi ? hi : held;
        // NaN compares false with both ends and so passes the two holds unchanged. v == v is false
        // in just those lanes, and the mask turns them into 0.
        held = (Vector)((Bits)held & (v == v));
        // Gives the near-half the sign of the held value by combining bits. 2.5 becomes 3.0 and
        // -2.5 becomes -3.0 before truncation, while 0.49999999999999994 stays below 1 and gives
        // 0.
        const Vector bias = (Vector)(((Bits)held & (Bits)sign_bit) | (Bits)nearly_half);
        // Rounded out of range exactly when v is at least a half beyond an end, or NaN.
        kept -= (v > -2147483648.5) & (v < 2147483647.5);
        return __builtin_convertvector(held + bias, Ints);
    };
    Bits kept{};
    std::uint64_t clipped = 0;
    std::uint64_t j = 0;
    if (channels == 2) {
        const double* a = ys[0];
        const double* b = ys[1];
        for (; j + w <= count; j += w) {
            const Ints left = convert(a + j, kept);
            const Ints right = convert(b + j, kept);
            if constexpr (w == 4) {
                // Indices 0 to 3 pick from left and 4 to 7 from right, so the two vectors hold l0
                // r0 l1 r1 and l2 r2 l3 r3, the interleaved order.
                const Ints first = __builtin_shufflevector(left, right, 0, 4, 1, 5);
                const Ints second = __builtin_shufflevector(left, right, 2, 6, 3, 7);
                std::memcpy(out + 2 * j, &first, sizeof first);
                std::memcpy(out + 2 * j + 4, &second, sizeof second);
            } else {
                const Ints pair = __builtin_shufflevector(left, right, 0, 2);
                const Ints next = __builtin_shufflevector(left, right, 1, 3);
                std::memcpy(out + 2 * j, &pair, sizeof pair);
                std::memcpy(out + 2 * j + 2, &next, sizeof next);
            }
        }
        // Counts every sample of the vector part as clipped; the kept lanes are taken off below.
        // Four stereo frames with seven samples in range give 8 - 7 = 1.
        clipped += 2 * j;
    } else {
        for (std::uint64_t c = 0; c < channels; ++c) {
            for (j = 0; j + w <= count; j += w) {
                const Ints samples = convert(ys[c] + j, kept);
                for (std::size_t l = 0; l < w; ++l) out[(j + l) * channels + c] = samples[l];
            }
        }
        clipped += channels * j;
    }
    for (std::size_t l = 0; l < w; ++l) clipped -= static_cast<std::uint64_t>(kept[l]);
    // The frames that do not fill a vector: with 10 frames and four lanes, j stands at 8 and the
    // last two go through to_sample, which counts their clips itself.
    for (; j < count; ++j) {
        for (std::uint64_t c = 0; c < channels; ++c) out[j * channels + c] = to_sample(ys[c][j], clipped);
    }
    return clipped;
}

using Pair = double __attribute__((vector_size(16)));

std::uint64_t to_samples_pairs(const double* const* ys, std::uint64_t channels, std::uint64_t count,
                               std::int32_t* out) {
    return to_samples<Pair>(ys, channels, count, out);
}

#if defined(__x86_64__)
using Quad = double __attribute__((vector_size(32)));

// The attribute also covers the body of to_samples, which is forced inline here. This function may
// therefore run only on a processor with AVX2.
[[gnu::target("avx2")]] std::uint64_t to_samples_quads(const double* const* ys, std::uint64_t channels,
                                                       std::uint64_t count, std::int32_t* out) {
    return to_samples<Quad>(ys, channels, count, out);
}
#endif

// The plain conversion, one sample at a time.
std::uint64_t to_samples_one_by_one(const double* const* ys, std::uint64_t channels, std::uint64_t count,
                                    std::int32_t* out) {
    std::uint64_t clipped = 0;
    for (std::uint64_t c = 0; c < channels; ++c) {
        for (std::uint64_t i = 0; i < count; ++i) out[i * channels + c] = to_sample(ys[c][i], clipped);
    }
    return clipped;
}

using ToSamples = std::uint64_t (*)(const double* const*, std::uint64_t, std::uint64_t, std::int32_t*);

// Reference is the scalar loop. Avx2 falls back to the two-lane version where the build is not for
// x86-64.
ToSamples to_samples_of(ResampleKernel kernel) {
    switch (kernel) {
        case ResampleKernel::Reference: return to_samples_one_by_one;
        case ResampleKernel::Portable: return to_samples_pairs;
        case ResampleKernel::Avx2:
#if defined(__x86_64__)
            return to_samples_quads;
#else
            return to_samples_pairs;
#endif
    }
    return to_samples_one_by_one;
}

std::vector<ResampleKernel> find_kernels() {
    // Portable is present on every machine and comes first; Avx2 joins it only if the processor
    // reports it. Reference is not listed.
    std::vector<ResampleKernel> kernels{ResampleKernel::Portable};
    if (support::cpu_has_avx2()) kernels.push_back(ResampleKernel::Avx2);
    return kernels;
}

// Rounds up, so 7 / 2 gives 4, and holds the result at the largest 64-bit value. den must not be
// 0.
std::uint64_t ceil_div_u128(unsigned __int128 num, std::uint64_t den) {
    const unsigned __int128 q = (num + den - 1) / den;
    return q > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(q);
}

// Blackman-Harris sinc prototype turned minimum phase through the real cepstrum.
support::Result<std::vector<std::vector<double>>> design_minimum_phase(std::uint64_t L) {
    // One long filter at the output rate, later dealt out to L phases of 256 taps: a ratio of 2
    // gives 512 taps.
    const std::size_t N = kTaps * L;
    std::vector<double> h(N);
    const double k0 = static_cast<double>(N - 1) / 2;
    const double span = static_cast<double>(N - 1);
    for (std::size_t i = 0; i < N; ++i) {
        const double x = (static_cast<double>(i) - k0) / static_cast<double>(L) * kMinPhaseCutoff;
        const double s = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double a = 2 * std::numbers::pi * static_cast<double>(i) / span;
        const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        h[i] = s * w;
    }

    // The smallest power of two that is at least eight times the filter, 4096 for 512 taps. The
    // spare length keeps the cepstrum, which is longer than the filter, from wrapping round onto
    // itself much.
    std::size_t M = 1;
    while (M < 8 * N) M <<= 1;
    auto fft = detail::RealFft::create(M);
    if (!fft) return support::fail(fmt::format("최소 위상 필터를 만들 수 없어요: {}", fft.error().text));
    const std::size_t bins = M / 2 + 1;
    detail::FftwBuffer<double> real(M);
    detail::FftwBuffer<detail::Complex> spectrum(bins);
    const double inv_m = 1.0 / static_cast<double>(M);

    std::copy(h.begin(), h.end(), real.data());
    fft->forward(real.data(), spectrum.data());
    // Only the magnitude is kept; the old phase is dropped here. The floor keeps the logarithm
    // finite where the magnitude is 0.
    for (std::size_t k = 0; k < bins; ++k) spectrum[k] = std::log(std::max(std::abs(spectrum[k]), 1e-15));
    fft->inverse(spectrum.data(), real.data());
    // Fold the real cepstrum onto positive quefrencies.
    for (std::size_t i = 0; i < M; ++i) {
        // A forward and an inverse transform together scale by M, which inv_m takes back.
        double c = real[i] * inv_m;
        // With M = 4096, entries 1 to 2047 are doubled, 2049 to 4095 are cleared, and 0 and 2048
        // stay. This leaves the magnitude as it was and gives the spectrum the phase that belongs
        // to a minimum-phase filter.
        if (i >= 1 && i < M / 2) c *= 2;
        else if (i > M / 2) c = 0;
        real[i] = c;
    }
    fft->forward(real.data(), spectrum.data());
    for (std::size_t k = 0; k < bins; ++k) spectrum[k] = std::exp(spectrum[k]);
    // The first and last bins of a real signal's spectrum are real, so any rounding residue in
    // their imaginary parts is cleared before the inverse.
    spectrum[0].imag(0);
    spectrum[bins - 1].imag(0);
    fft->inverse(spectrum.data(), real.data());

    // A minimum-phase response has its energy at the front, so the first N of the M values are
    // kept and the faint tail is cut.
    std::vector<double> minimum(N);
    double sum = 0;
    for (std::size_t i = 0; i < N; ++i) {
        minimum[i] = real[i] * inv_m;
        sum += minimum[i];
    }
    // The taps are scaled to a sum of L, so each of the L phases sums to about 1 and a constant
    // signal keeps its level.
    const double norm = static_cast<double>(L) / sum;
    std::vector<std::vector<double>> phases(L, std::vector<double>(kTaps));
    for (std::size_t p = 0; p < L; ++p) {
        // Each phase is stored backwards because the history runs from oldest to newest. With L =
        // 2, phases[1][255] is minimum[1], which meets the newest sample, and phases[1][0] is
        // minimum[511].
        for (std::size_t i = 0; i < kTaps; ++i) phases[p][i] = minimum[(kTaps - 1 - i) * L + p] * norm;
    }
    return phases;
}

double dot(const double* a, const double* b) {
    // Independent partial sums keep the pipeline full.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    // Steps by eight with no remainder loop, so kTaps has to stay a multiple of 8.
    for (std::size_t i = 0; i < kTaps; i += 8) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
        s4 += a[i + 4] * b[i + 4];
        s5 += a[i + 5] * b[i + 5];
        s6 += a[i + 6] * b[i + 6];
        s7 += a[i + 7] * b[i + 7];
    }
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

// State of the minimum-phase path. history_pos is the slot for the next sample and stays within 0
// to 255; clear() silences the history but keeps the designed phases.
struct Polyphase {
    std::uint64_t ratio = 0;
    std::vector<std::vector<double>> phases;
    std::vector<std::vector<double>> history;  // per channel, 2 x 256: each sample written twice
    std::size_t history_pos = 0;

    void clear() {
        for (auto& h : history) std::fill(h.begin(), h.end(), 0.0);
        history_pos = 0;
    }
};

// State of the block path. in_fill counts the frames already waiting in the converter's input and
// is below in_block between calls, since a full block is converted at once.
struct FftVariant {
    detail::SyncConverter converter;
    ToSamples to_samples = to_samples_one_by_one;
    std::uint64_t in_block = 0;
    std::uint64_t out_block = 0;
    std::uint64_t in_fill = 0;
    std::vector<const double*> outputs;  // where each channel's samples to deliver start
};

}  // namespace

const std::vector<ResampleKernel>& resample_kernels_here() {
    // Built on the first call and kept for the life of the program, so the processor is asked once
    // and the returned reference stays valid.
    static const std::vector<ResampleKernel> kernels = find_kernels();
    return kernels;
}

class Resampler::Impl {
public:
    explicit Impl(Polyphase p) : variant(std::move(p)) {}
    explicit Impl(FftVariant f) : variant(std::move(f)) {}
    std::variant<Polyphase, FftVariant> variant;
};

support::Result<Resampler> Resampler::create(std::uint32_t from_rate, std::uint32_t to_rate, std::uint64_t channels,
                                             ResampleFilter filter, ResampleKernel kernel) {
    // Zero rates would lead to divisions by zero below, and process() divides by the channel
    // count.
    if (from_rate == 0 || to_rate == 0 || channels == 0) {
        return support::fail(fmt::format("리샘플러를 만들 수 없어요: {} Hz → {} Hz, {} ch", from_rate, to_rate, channels));
    }
    // Beyond a ratio of 256 the filter design alone would take gigabytes (an odd rate in a file
    // must not bring the process down): such ratios take the linear-phase converter too.
    if (filter == ResampleFilter::MinimumPhase &&
        (to_rate <= from_rate || to_rate % from_rate != 0 || to_rate / from_rate > kMaxMinimumPhaseRatio)) {
        // 44100 to 88200 Hz keeps minimum phase with a ratio of 2, while 44100 to 96000 Hz is no
        // whole multiple and comes here. The replacement is also what the Resampler stores as its
        // filter.
        filter = ResampleFilter::LinearPhase;
    }
    if (filter == ResampleFilter::MinimumPhase) {
        Polyphase p;
        p.ratio = to_rate / from_rate;
        auto phases = design_minimum_phase(p.ratio);
        if (!phases) return std::unexpected(phases.error());
        p.phases = std::move(*phases);
        p.history.assign(channels, std::vector<double>(2 * kTaps, 0.0));
        return Resampler(from_rate, to_rate, channels, filter, std::make_unique<Impl>(std::move(p)));
    }

    const std::uint64_t base = filter == ResampleFilter::LinearPhaseShort ? 128 : 1024;
    const std::uint64_t g = std::gcd(from_rate, to_rate);
    const std::uint64_t from_unit = from_rate / g;
    const std::uint64_t to_unit = to_rate / g;
    // Blocks are whole multiples of the reduced ratio, so input and output blocks match exactly.
    // From 44100 to 48000 Hz with base 1024 the units are 147 and 160; k is 7, raised to the even
    // 8, giving blocks of 1176 and 1280 frames.
    std::uint64_t k = (base + std::min(from_unit, to_unit) - 1) / std::min(from_unit, to_unit);
    if (k % 2 != 0) ++k;
    const std::uint64_t in_block = from_unit * k;
    const std::uint64_t out_block = to_unit * k;
    const auto window = filter == ResampleFilter::LinearPhaseShort ? detail::ConverterWindow::BlackmanHarris
                                                                   : detail::ConverterWindow::BlackmanHarrisSquared;
    auto converter = detail::SyncConverter::create(from_rate, to_rate, in_block, channels, window, kernel);
    if (!converter) {
        return support::fail(
            fmt::format("리샘플러를 만들 수 없어요 ({} Hz → {} Hz): {}", from_rate, to_rate, converter.error().text));
    }
    // process() and flush() fill and count by these sizes, so a converter that settled on others
    // is refused.
    if (converter->in_frames() != in_block || converter->out_frames() != out_block) {
        return support::fail(fmt::format("리샘플러 블록 크기가 맞지 않아요 ({} Hz → {} Hz): {} → {}", from_rate,
                                         to_rate, converter->in_frames(), converter->out_frames()));
    }
    // Keeps the initial skip shorter than one output block, so the first block delivered already
    // holds frames to pass on.
    require(converter->delay() < out_block, kBufferInvariant);
    FftVariant f{std::move(*converter), to_samples_of(kernel), in_block, out_block, 0, {}};
    Resampler r(from_rate, to_rate, channels, filter, std::make_unique<Impl>(std::move(f)));
    // Read from the converter inside r, since the local one has been moved away. Skipping that
    // many frames lines the first delivered frame up with the first input frame.
    r.delay_ = std::get<FftVariant>(r.impl_->variant).converter.delay();
    r.to_skip_ = r.delay_;
    return r;
}

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate, std::uint64_t channels, ResampleFilter filter,
                     std::unique_ptr<Impl> impl)
    : from_rate_(from_rate), to_rate_(to_rate), channels_(channels), filter_(filter), impl_(std::move(impl)) {}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::uint64_t Resampler::in_block() const {
    const auto* f = std::get_if<FftVariant>(&impl_->variant);
    // 0 stands for the polyphase path, which gathers no blocks.
    return f ? f->in_block : 0;
}

std::uint64_t Resampler::out_block() const {
    const auto* f = std::get_if<FftVariant>(&impl_->variant);
    return f ? f->out_block : 0;
}

std::uint64_t Resampler::ratio() const {
    const auto* p = std::get_if<Polyphase>(&impl_->variant);
    return p ? p->ratio : 0;
}

std::uint64_t Resampler::output_frames() const {
    const auto stretch = ceil_div_u128(static_cast<unsigned __int128>(input_frames_) * to_rate_, from_rate_);
    // The whole output due for all input since creation or reset(), with flushed stretches
    // included. 1000 frames from 44100 to 48000 Hz count as 1089. A sum smaller than one of its
    // parts has wrapped and is reported as the maximum.
    const std::uint64_t sum = earlier_output_ + stretch;
    return sum < earlier_output_ ? std::numeric_limits<std::uint64_t>::max() : sum;
}

namespace {

// Runs the converter on the full block and delivers what it made (none, or whole blocks): drops
// what is still to skip, then appends at most `limit` frames.
std::uint64_t convert_block(FftVariant& f, std::uint64_t channels, std::uint64_t& to_skip, std::uint64_t limit,
                            std::vector<std::int32_t>& output, std::uint64_t& clipped) {
    require(f.in_fill == f.converter.in_frames(), kBlockInvariant);
    const std::uint64_t frames = f.converter.run();
    f.in_fill = 0;
    // The converter may take a block and deliver nothing yet; the skip count then stays as it is.
    if (frames == 0) return 0;
    // With 640 frames still to skip and 1280 made, the first 640 are dropped and the rest are
    // delivered. A skip longer than the delivery would carry over to the next one.
    const std::uint64_t skip = std::min(to_skip, frames);
    to_skip -= skip;
    const std::uint64_t count = std::min(frames - skip, limit);
    const std::size_t base = output.size();
    output.resize(base + count * channels);
    f.outputs.resize(channels);
    for (std::uint64_t c = 0; c < channels; ++c) f.outputs[c] = f.converter.output(c) + skip;
    clipped += f.to_samples(f.outputs.data(), channels, count, output.data() + base);
    return count;
}

}  // namespace

void Resampler::process(std::span<const std::int32_t> input, std::vector<std::int32_t>& output) {
    const std::uint64_t frames = input.size() / channels_;
    if (frames == 0) return;
    const std::int32_t* in = input.data();
    if (auto* p = std::get_if<Polyphase>(&impl_->variant)) {
        const std::uint64_t L = p->ratio;
        const std::size_t base = output.size();
        // Every input frame yields exactly L output frames, so the size is known in advance. The
        // write pointer is taken after the resize, which may move the storage.
        output.resize(base + frames * L * channels_);
        std::int32_t* out = output.data() + base;
        for (std::uint64_t f = 0; f < frames; ++f) {
            const std::size_t pos = p->history_pos;
            for (std::uint64_t c = 0; c < channels_; ++c) {
                const double x = in[f * channels_ + c] * kFromSample;
                p->history[c][pos] = x;
                // The second copy makes the last 256 samples one unbroken run starting at pos + 1.
                // At pos = 255 the run covers 256 to 511, and in each case it ends with the sample
                // just written.
                p->history[c][pos + kTaps] = x;
            }
            // The phase loop is outside the channel loop, so the output comes out frame by frame,
            // already interleaved.
            for (std::uint64_t ph = 0; ph < L; ++ph) {
                for (std::uint64_t c = 0; c < channels_; ++c) {
                    *out++ = to_sample(dot(p->phases[ph].data(), p->history[c].data() + pos + 1), clipped_);
                }
            }
            p->history_pos = (pos + 1) % kTaps;
        }
        input_frames_ += frames;
        output_done_ += frames * L;
        return;
    }

    auto& f = std::get<FftVariant>(impl_->variant);
    std::uint64_t done = 0;
    while (done < frames) {
        // Takes no more than the block still lacks. With blocks of 1176, an input of 3000 frames
        // is converted twice and leaves 648 waiting for the next call.
        const std::uint64_t take = std::min(frames - done, f.in_block - f.in_fill);
        const std::int32_t* src = in + done * channels_;
        if (channels_ == 2) {
            // Both channels in one pass, two frames a step.
            double* left = f.converter.input(0) + f.in_fill;
            double* right = f.converter.input(1) + f.in_fill;
            std::uint64_t i = 0;
#if defined(__SSE2__)
            const __m128d scale = _mm_set1_pd(kFromSample);
            for (; i + 2 <= take; i += 2) {
                const __m128i frames = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
                const __m128i split = _mm_shuffle_epi32(frames, _MM_SHUFFLE(3, 1, 2, 0));  // l0 l1 r0 r1
                _mm_storeu_pd(left + i, _mm_mul_pd(_mm_cvtepi32_pd(split), scale));
                // _mm_cvtepi32_pd converts only the two low integers, so the right channel's pair
                // is moved down first.
                _mm_storeu_pd(right + i, _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(split, split)), scale));
            }
#endif
            // Handles an odd last frame, or every frame when SSE2 is not available.
            for (; i < take; ++i) {
                left[i] = src[2 * i] * kFromSample;
                right[i] = src[2 * i + 1] * kFromSample;
            }
        } else {
            for (std::uint64_t c = 0; c < channels_; ++c) {
                double* dst = f.converter.input(c) + f.in_fill;
                for (std::uint64_t i = 0; i < take; ++i) dst[i] = src[i * channels_ + c] * kFromSample;
            }
        }
        f.in_fill += take;
        done += take;
        if (f.in_fill == f.in_block) {
            // No limit while input is still coming; only flush() knows where the output has to
            // end.
            output_done_ += convert_block(f, channels_, to_skip_, std::numeric_limits<std::uint64_t>::max(), output,
                                          clipped_);
        }
    }
    input_frames_ += frames;
}

void Resampler::flush(std::vector<std::int32_t>& output) {
    // The output due for the input since the last flush or reset, rounded up. The polyphase path
    // has already delivered exactly this much and only needs its history cleared.
    const std::uint64_t expected = ceil_div_u128(static_cast<unsigned __int128>(to_rate_) * input_frames_, from_rate_);
    if (auto* p = std::get_if<Polyphase>(&impl_->variant)) {
        p->clear();
    } else {
        auto& f = std::get<FftVariant>(impl_->variant);
        // The converter still holds back the delayed end of the signal, so silence is pushed in
        // until enough has come out. The first round fills up the started block, later ones are
        // all zeros, and the limit cuts the last delivery to the exact length. Without input
        // nothing is due and the loop does not run.
        while (output_done_ < expected) {
            for (std::uint64_t c = 0; c < channels_; ++c) {
                double* dst = f.converter.input(c);
                std::fill(dst + f.in_fill, dst + f.in_block, 0.0);
            }
            f.in_fill = f.in_block;
            output_done_ += convert_block(f, channels_, to_skip_, expected - output_done_, output, clipped_);
        }
        f.converter.reset();
        f.in_fill = 0;
    }
    // Moves this stretch into the running total before the counts are cleared, so output_frames()
    // carries on across a flush. The skip is set again because the converter restarts from silence
    // with its full delay.
    earlier_output_ += output_done_;
    to_skip_ = delay_;
    input_frames_ = 0;
    output_done_ = 0;
}

// Unlike flush(), it delivers nothing, discards the waiting input and also forgets the earlier
// total. The clip counter is left as it is.
void Resampler::reset() {
    if (auto* p = std::get_if<Polyphase>(&impl_->variant)) {
        p->clear();
    } else {
        auto& f = std::get<FftVariant>(impl_->variant);
        f.converter.reset();
        f.in_fill = 0;
    }
    earlier_output_ = 0;
    to_skip_ = delay_;
    input_frames_ = 0;
    output_done_ = 0;
}

// Rates above the wanted one come first, nearest first, then those below, again nearest first; the
// wanted rate itself and 0 are left out. For 48000 with 44100, 88200, 96000, 176400 and 192000 on
// the device, the order is 96000, 88200, 192000, 176400, 44100.
std::vector<std::uint32_t> fallback_rates(std::uint32_t wanted, std::span<const std::uint32_t> device_rates) {
    std::vector<std::uint32_t> higher, lower;
    for (auto r : device_rates) {
        if (r > wanted) higher.push_back(r);
        else if (r > 0 && r < wanted) lower.push_back(r);
    }
    std::sort(higher.begin(), higher.end());
    higher.erase(std::unique(higher.begin(), higher.end()), higher.end());
    std::sort(lower.begin(), lower.end(), std::greater<>());
    lower.erase(std::unique(lower.begin(), lower.end()), lower.end());

    const auto same_family = [wanted](std::uint32_t r) {
        // A rate that is a multiple of neither number has no family, and its groups then keep
        // their order by distance.
        return (wanted % 11025 == 0 && r % 11025 == 0) || (wanted % 8000 == 0 && r % 8000 == 0);
    };
    std::vector<std::uint32_t> order;
    for (const auto* list : {&higher, &lower}) {
        std::size_t i = 0;
        while (i < list->size()) {
            const std::uint64_t s = (*list)[i];
            std::size_t end = i + 1;
            while (end < list->size()) {
                const std::uint64_t t = (*list)[end];
                // A group takes in rates within 10 % of its first member, not of their neighbour,
                // so it cannot creep along a dense list. 88200 and 96000 belong together (960000
                // against 970200). The 64-bit values keep the products from overflowing.
                if (std::max(s, t) * 10 > std::min(s, t) * 11) break;
                ++end;
            }
            // Two passes over the group put the same family in front while each part keeps its
            // nearest-first order.
            for (std::size_t j = i; j < end; ++j) {
                if (same_family((*list)[j])) order.push_back((*list)[j]);
            }
            for (std::size_t j = i; j < end; ++j) {
                if (!same_family((*list)[j])) order.push_back((*list)[j]);
            }
            i = end;
        }
    }
    return order;
}

}  // namespace engine
