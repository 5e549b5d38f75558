#include "engine/dsp/chain.h"

#include "support/numeric.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace engine {

namespace {

constexpr double kFromSample = 1.0 / 2147483648.0;  // 2^-31
constexpr double kDenormalFloor = 1e-30;
constexpr float kDefaultQ = 1.41f;

// NaN takes the default: it has no place on a scale and must never silence the output. An
// infinity has one, and the clamps where it is used give it a defined level (volume −∞ mutes).
double number_or(double value, double fallback) { return std::isnan(value) ? fallback : value; }

double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

void flush_denormal(double& state) {
    if (std::fabs(state) < kDenormalFloor) state = 0;
}

}  // namespace

std::optional<Biquad> design_biquad(const EqBand& band, double rate) {
    if (!std::isfinite(band.gain_db) || band.gain_db == 0) return std::nullopt;
    if (!std::isfinite(band.freq) || !(band.freq > 0) || !(band.freq < 0.49 * rate)) return std::nullopt;
    const double g = std::clamp<double>(band.gain_db, -30, 30);
    const double A = std::pow(10.0, g / 40.0);
    const double w0 = 2 * std::numbers::pi * band.freq / rate;
    const double Q = std::clamp<double>(number_or(band.q, kDefaultQ), 0.1, 30);
    const double alpha = std::sin(w0) / (2 * Q);
    const double cw = std::cos(w0);
    const double sa = 2 * std::sqrt(A) * alpha;
    double b0, b1, b2, a0, a1, a2;
    if (band.kind == kPeaking) {
        b0 = 1 + alpha * A;
        b1 = -2 * cw;
        b2 = 1 - alpha * A;
        a0 = 1 + alpha / A;
        a1 = -2 * cw;
        a2 = 1 - alpha / A;
    } else if (band.kind == kLowShelf) {
        b0 = A * ((A + 1) - (A - 1) * cw + sa);
        b1 = 2 * A * ((A - 1) - (A + 1) * cw);
        b2 = A * ((A + 1) - (A - 1) * cw - sa);
        a0 = (A + 1) + (A - 1) * cw + sa;
        a1 = -2 * ((A - 1) + (A + 1) * cw);
        a2 = (A + 1) + (A - 1) * cw - sa;
    } else {
        b0 = A * ((A + 1) + (A - 1) * cw + sa);
        b1 = -2 * A * ((A - 1) + (A + 1) * cw);
        b2 = A * ((A + 1) + (A - 1) * cw - sa);
        a0 = (A + 1) - (A - 1) * cw + sa;
        a1 = 2 * ((A - 1) - (A + 1) * cw);
        a2 = (A + 1) - (A - 1) * cw - sa;
    }
    return Biquad{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

DspChain DspChain::build(const DspSettings& s, double rate, std::size_t channels,
                         std::shared_ptr<const RateFilter> filter) {
    DspChain chain;
    chain.channels = channels;
    chain.eq_enabled = s.eq_enabled;
    chain.normalize = s.normalize;
    if (s.convolution && filter) chain.convolution = s.convolution->new_state(std::move(filter), channels);
    if (s.eq_enabled) {
        for (const auto& band : s.bands) {
            if (auto biquad = design_biquad(band, rate)) chain.biquads.push_back(*biquad);
        }
        chain.biquad_states.assign(chain.biquads.size() * channels, {0, 0});
        chain.preamp = db_to_gain(std::clamp<double>(number_or(s.preamp_db, 0), -60, 20));
    }
    const double volume_db = number_or(s.volume_db, 0);
    double gain = volume_db <= -120 ? 0.0 : volume_db < 0 ? db_to_gain(volume_db) : 1.0;
    const double headroom_db = number_or(s.headroom_db, 0);
    if (headroom_db < 0) gain *= db_to_gain(std::max(headroom_db, -24.0));
    chain.gain = gain;
    if (channels == 2 && s.crossfeed && !std::isnan(s.crossfeed->level_db) && s.crossfeed->cutoff_hz > 0 &&
        s.crossfeed->cutoff_hz < 0.45 * rate) {
        chain.crossfeed_on = true;
        chain.crossfeed_coef = std::exp(-2 * std::numbers::pi * s.crossfeed->cutoff_hz / rate);
        const double t = db_to_gain(-std::clamp<double>(s.crossfeed->level_db, 0, 30));
        chain.crossfeed_mix = t / (1 + t);
    }
    const double balance_db = number_or(s.balance_db, 0);
    if (channels >= 2 && balance_db != 0) {
        chain.balance_on = true;
        const double b = std::clamp(balance_db, -40.0, 40.0);
        const double a = db_to_gain(-std::fabs(b));
        chain.balance_gains = b > 0 ? std::array<double, 2>{a, 1} : std::array<double, 2>{1, a};
    }
    return chain;
}

void DspChain::process_block(const std::int32_t* input, std::size_t count, std::vector<double>& work,
                             double norm_gain) {
    const double k = (normalize ? norm_gain : 1.0) * preamp * gain * kFromSample;
    work.resize(count);
    for (std::size_t i = 0; i < count; ++i) work[i] = input[i] * k;
    const std::size_t ch = channels;
    const std::size_t frames = ch ? count / ch : 0;

    if (eq_enabled && !biquads.empty()) {
        if (ch == 2) {
            run_biquads_stereo(work.data(), frames);
        } else {
            run_biquads(work.data(), count);
        }
        for (auto& st : biquad_states) {
            flush_denormal(st[0]);
            flush_denormal(st[1]);
        }
    }
    if (convolution) convolution->process(work.data(), count);
    if (crossfeed_on) {
        const double p = crossfeed_coef;
        const double mix = crossfeed_mix;
        double lp_l = crossfeed_state[0];
        double lp_r = crossfeed_state[1];
        for (std::size_t f = 0; f < frames; ++f) {
            double& l = work[2 * f];
            double& r = work[2 * f + 1];
            lp_l = lp_l * p + (1 - p) * l;
            lp_r = lp_r * p + (1 - p) * r;
            const double nl = l + mix * (lp_r - lp_l);
            const double nr = r + mix * (lp_l - lp_r);
            l = nl;
            r = nr;
        }
        crossfeed_state = {lp_l, lp_r};
        flush_denormal(crossfeed_state[0]);
        flush_denormal(crossfeed_state[1]);
    }
    if (balance_on) {
        for (std::size_t f = 0; f < frames; ++f) {
            work[f * ch] *= balance_gains[0];
            work[f * ch + 1] *= balance_gains[1];
        }
    }
}

// Each channel through the whole cascade sample by sample: every filter sees exactly the sample
// sequence of a filter-by-filter pass, while the independent filters overlap in the pipeline.
// b1 x + s2 does not wait for y, which keeps the recursion through y short.
void DspChain::run_biquads(double* work, std::size_t count) {
    const std::size_t nb = biquads.size();
    for (std::size_t c = 0; c < channels; ++c) {
        std::array<double, 2>* st = &biquad_states[c * nb];
        for (std::size_t i = c; i < count; i += channels) {
            double x = work[i];
            for (std::size_t b = 0; b < nb; ++b) {
                const Biquad& q = biquads[b];
                const double y = q.b0 * x + st[b][0];
                st[b][0] = (q.b1 * x + st[b][1]) - q.a1 * y;
                st[b][1] = q.b2 * x - q.a2 * y;
                x = y;
            }
            work[i] = x;
        }
    }
}

namespace {

using Pair = double __attribute__((vector_size(16)));

struct PairCoefficients {
    Pair b0, b1, b2, a1, a2;
};

// G consecutive filters over a stereo block, left and right side by side in one register, in a
// skewed pipeline: at step t filter j works on frame t - j. The G recursions are independent
// within a step, so they overlap instead of waiting on each other, and every state stays in a
// register. Each filter still sees exactly its input sequence, so the result is that of a
// filter-by-filter pass.
template <std::size_t G>
void cascade(const PairCoefficients* q, Pair* s1, Pair* s2, double* work, std::size_t frames) {
    Pair a[G], b[G], pipe[G];  // pipe[j]: the input waiting for filter j
    for (std::size_t j = 0; j < G; ++j) a[j] = s1[j], b[j] = s2[j], pipe[j] = Pair{0, 0};
    const auto run = [&](std::size_t j, Pair x) {
        const Pair y = q[j].b0 * x + a[j];
        a[j] = (q[j].b1 * x + b[j]) - q[j].a1 * y;
        b[j] = q[j].b2 * x - q[j].a2 * y;
        return y;
    };
    const auto put = [&](std::size_t j, std::size_t frame, Pair y) {
        if (j + 1 < G) {
            pipe[j + 1] = y;
        } else {
            work[2 * frame] = y[0];
            work[2 * frame + 1] = y[1];
        }
    };
    const auto input = [&](std::size_t j, std::size_t frame) {
        return j == 0 ? Pair{work[2 * frame], work[2 * frame + 1]} : pipe[j];
    };
    // Filling and draining the pipeline: only the filters with a frame to work on.
    const auto edge = [&](std::size_t t) {
        for (std::size_t j = G; j-- > 0;) {
            if (t < j || t - j >= frames) continue;
            put(j, t - j, run(j, input(j, t - j)));
        }
    };
    const std::size_t total = frames + G - 1;
    std::size_t t = 0;
    for (; t + 1 < G && t < total; ++t) edge(t);
    for (; t < frames; ++t) {
        // Last filter first, each with a constant index, so every value stays in a register.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((put(G - 1 - I, t - (G - 1 - I), run(G - 1 - I, input(G - 1 - I, t - (G - 1 - I))))), ...);
        }(std::make_index_sequence<G>{});
    }
    for (; t < total; ++t) edge(t);
    for (std::size_t j = 0; j < G; ++j) s1[j] = a[j], s2[j] = b[j];
}

}  // namespace

// The same arithmetic for stereo, in groups of filters through a skewed pipeline.
void DspChain::run_biquads_stereo(double* work, std::size_t frames) {
    const std::size_t nb = biquads.size();
    if (nb > kMaxVectorBiquads) {
        run_biquads(work, frames * 2);
        return;
    }
    // Coefficients broadcast once, so the inner loop multiplies straight from memory.
    std::array<PairCoefficients, kMaxVectorBiquads> coef;
    std::array<Pair, kMaxVectorBiquads> s1, s2;
    for (std::size_t b = 0; b < nb; ++b) {
        const Biquad& q = biquads[b];
        coef[b] = {Pair{q.b0, q.b0}, Pair{q.b1, q.b1}, Pair{q.b2, q.b2}, Pair{q.a1, q.a1}, Pair{q.a2, q.a2}};
        s1[b] = Pair{biquad_states[b][0], biquad_states[nb + b][0]};
        s2[b] = Pair{biquad_states[b][1], biquad_states[nb + b][1]};
    }
    constexpr std::size_t kGroup = 4;
    for (std::size_t b = 0; b < nb;) {
        const std::size_t n = std::min(kGroup, nb - b);
        switch (n) {
            case 4: cascade<4>(&coef[b], &s1[b], &s2[b], work, frames); break;
            case 3: cascade<3>(&coef[b], &s1[b], &s2[b], work, frames); break;
            case 2: cascade<2>(&coef[b], &s1[b], &s2[b], work, frames); break;
            default: cascade<1>(&coef[b], &s1[b], &s2[b], work, frames); break;
        }
        b += n;
    }
    for (std::size_t b = 0; b < nb; ++b) {
        biquad_states[b] = {s1[b][0], s2[b][0]};
        biquad_states[nb + b] = {s1[b][1], s2[b][1]};
    }
}

void DspChain::reset() {
    for (auto& st : biquad_states) st = {0, 0};
    crossfeed_state = {0, 0};
    if (convolution) convolution->reset();
}

std::uint64_t Quantiser::quantise(const double* work, std::int32_t* out, std::size_t count) {
    const double s = step;
    // Steps are powers of two, so multiplying by the reciprocal is exact and spares a division.
    const double inv_s = 1.0 / s;
    const double hi = std::floor(2147483647.0 / s) * s;
    constexpr double lo = -2147483648.0;
    std::uint64_t clipped = 0;
    std::uint32_t x = dither_state;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = work[i] * 2147483648.0;
        double d = 0;
        if (dither) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const std::uint32_t r1 = x;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const std::uint32_t r2 = x;
            d = (r1 * 0x1p-32 - r2 * 0x1p-32) * s;
        }
        if (v >= lo && v <= hi) {
            // In range, so (v + d) / s is far inside 64 bits.
            const double q = static_cast<double>(support::round_half_away<std::int64_t>((v + d) * inv_s)) * s;
            out[i] = static_cast<std::int32_t>(std::clamp(q, lo, hi));
            continue;
        }
        ++clipped;
        out[i] = std::isnan(v) ? 0 : static_cast<std::int32_t>(v < 0 ? lo : hi);
    }
    dither_state = x;
    return clipped;
}

}  // namespace engine
