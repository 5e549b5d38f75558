/*
 * Applies long FIR filters by partitioned convolution in double precision. Convolver::prepare
 * resamples the responses to an output rate, cuts them into blocks of B frames, transforms each
 * block and puts the spectra into a per-rate cache. ConvolutionState then runs interleaved audio
 * through one such filter, completing a block whenever B frames have been collected, so output
 * lags input by exactly B frames. Prepared filters are shared and read-only, while sample history
 * belongs to each state. A rate has to be prepared before try_find can return its filter.
 */
#include "engine/convolve/convolver.h"

#include "engine/dsp/fftw.h"
#include "support/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <utility>

namespace engine::convolve {

namespace {

constexpr std::string_view kTarget = "engine::convolve";

constexpr std::uint64_t kMinBlock = 256;
constexpr std::uint64_t kMaxBlock = 16384;

// Response resampling: cut-off as a share of the lower Nyquist frequency, and the sinc's half
// width in zero crossings.
constexpr double kCutoff = 0.97;
constexpr double kHalfWidth = 32;
// An absolute level, not relative to the response's peak. A shorter tail can mean fewer
// partitions, and each partition adds one spectrum product per block and channel.
constexpr double kTrimLevel = 1e-12;

// An attenuation closer to zero than this would print as -0.0 dB at one decimal, so the status
// line leaves it out.
constexpr double kProtectionShown = -0.05;  // dB

// The plan of each transform length, made once and kept until the process ends: a filter or a
// state dropped on a render thread must not destroy a plan under FFTW's planner lock.
support::Result<const detail::RealFft*> shared_fft(std::size_t n) {
    static std::mutex mutex;
    // Held through a pointer that is never deleted, so no static destructor frees the plans at
    // exit and the raw pointers handed out stay valid.
    static auto* plans = new std::map<std::size_t, std::unique_ptr<detail::RealFft>>();
    // Held during planning too: two threads asking for the same new length get one plan, and the
    // second waits for it.
    std::lock_guard lock(mutex);
    if (auto it = plans->find(n); it != plans->end()) return it->second.get();
    // Measured: this transform runs twice per block per channel for as long as the filter is on.
    auto fft = detail::RealFft::create(n, detail::FftPlanning::Measure);
    // A failure is not stored, so the next call for this length tries again.
    if (!fft) return std::unexpected(fft.error());
    auto& slot = (*plans)[n];
    slot = std::make_unique<detail::RealFft>(std::move(*fft));
    return slot.get();
}

double sinc(double z) {
    const double pz = std::numbers::pi * z;
    // At zero the quotient would be 0/0; its limit is 1.
    return std::fabs(pz) < 1e-12 ? 1.0 : std::sin(pz) / pz;
}

// Window over u in -1..1: 0.42 + 0.5 + 0.08 = 1 at the centre, 0.42 - 0.5 + 0.08 = 0 at both ends.
double blackman(double u) {
    return 0.42 + 0.5 * std::cos(std::numbers::pi * u) + 0.08 * std::cos(2 * std::numbers::pi * u);
}

// Complex products summed by hand: std::complex's operator* goes through the NaN-checking
// library routine, far too slow for the per-block loop.
void multiply_accumulate(double* __restrict acc, const double* __restrict x, const double* __restrict h,
                         std::size_t bins) {
    // Values lie as real, imaginary pairs, so b steps by two. For (1+2i)(3+4i) the two lines add 3
    // - 8 = -5 and 4 + 6 = 10.
    for (std::size_t b = 0; b < 2 * bins; b += 2) {
        acc[b] += x[b] * h[b] - x[b + 1] * h[b + 1];
        acc[b + 1] += x[b] * h[b + 1] + x[b + 1] * h[b];
    }
}

struct ConvolverChannel {
    // Stays false for a channel without a response of its own; its delay line is then left empty
    // and must not be indexed.
    bool has_filter = false;
    std::size_t filter_index = 0;
    detail::FftwBuffer<double> input;     // 2B: previous block, then the block being collected
    std::vector<double> output;           // B: last completed block, handed out meanwhile
    detail::FftwBuffer<detail::Complex> delay_line;  // P slots: spectra of the last P input blocks
};

// Running convolution of one stream. It takes no lock, so process and reset must not run at the
// same time on one state.
class ConvolutionState final : public engine::ConvolutionState {
public:
    ConvolutionState(std::shared_ptr<const RateFilter> filter, std::size_t channels)
        : filter_(std::move(filter)),
          block_(filter_->block),
          bins_(filter_->bins),
          // Slots start on an even bin so every one keeps the buffer's SIMD alignment.
          stride_(filter_->bins + (filter_->bins & 1)),
          partitions_(filter_->partitions),
          spectrum_(filter_->bins),
          time_(2 * filter_->block) {
        const std::size_t responses = filter_->spectra.size();
        channels_.resize(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            auto& ch = channels_[c];
            // A single response serves all channels; otherwise response c belongs to channel c.
            // With two responses and six channels, channels 2 to 5 pass unfiltered.
            ch.has_filter = responses == 1 || c < responses;
            ch.filter_index = responses == 1 ? 0 : c;
            ch.input = detail::FftwBuffer<double>(2 * block_);
            ch.output.assign(block_, 0.0);
            if (ch.has_filter) ch.delay_line = detail::FftwBuffer<detail::Complex>(partitions_ * stride_);
        }
    }

    void process(double* samples, std::size_t count) override {
        const std::size_t nch = channels_.size();
        if (nch == 0) return;
        const std::size_t frames = count / nch;
        std::size_t done = 0;
        while (done < frames) {
            // A piece never crosses a block boundary. With B = 1024, 1000 frames already collected
            // and 500 arriving, the pieces are 24 and 476.
            const std::size_t piece = std::min<std::size_t>(frames - done, block_ - fill_);
            for (std::size_t c = 0; c < nch; ++c) {
                auto& ch = channels_[c];
                double* in = ch.input.data() + block_ + fill_;
                const double* out = ch.output.data() + fill_;
                double* s = samples + done * nch + c;
                for (std::size_t k = 0; k < piece; ++k, s += nch) {
                    // The buffer is worked in place: the input sample has to be saved before the
                    // output of the previous block overwrites it.
                    in[k] = *s;
                    *s = out[k];
                }
            }
            fill_ += piece;
            done += piece;
            // Completing the block at once keeps fill_ below block_, so the next piece is at least
            // one frame and the loop advances.
            if (fill_ == block_) complete_block();
        }
    }

    // Forgets all history, so nothing played earlier rings into what follows; the next B output
    // frames are silence.
    void reset() override {
        for (auto& ch : channels_) {
            std::fill_n(ch.input.data(), ch.input.size(), 0.0);
            std::fill(ch.output.begin(), ch.output.end(), 0.0);
            std::fill_n(ch.delay_line.data(), ch.delay_line.size(), detail::Complex{});
        }
        fill_ = 0;
        head_ = 0;
    }

private:
    // Overlap-save step: transforms the last 2B input frames, sums the products of past input
    // spectra with the filter partitions, and keeps the valid half of the inverse.
    void complete_block() {
        // Moves once per block, not per channel, because all channels share head_. The slot it
        // reaches holds the oldest spectrum, which is overwritten next.
        head_ = (head_ + 1) % partitions_;
        const auto& fft = *filter_->fft;
        for (auto& ch : channels_) {
            if (ch.has_filter) {
                detail::Complex* newest = ch.delay_line.data() + head_ * stride_;
                fft.forward(ch.input.data(), newest);
                auto* acc = reinterpret_cast<double*>(spectrum_.data());
                std::fill_n(acc, 2 * bins_, 0.0);
                const auto* h = reinterpret_cast<const double*>(filter_->spectra[ch.filter_index].data());
                const auto* line = reinterpret_cast<const double*>(ch.delay_line.data());
                for (std::size_t i = 0; i < partitions_; ++i) {
                    // Partition i meets the input spectrum from i blocks ago. Adding partitions_
                    // keeps the unsigned difference from wrapping: with P = 4 and head_ = 1 the
                    // slots are 1, 0, 3, 2.
                    const std::size_t slot = (head_ + partitions_ - i) % partitions_;
                    // The delay line steps by the padded stride_, the filter spectra by bins_
                    // since prepare stores them without gaps.
                    multiply_accumulate(acc, line + 2 * slot * stride_, h + 2 * i * bins_, bins_);
                }
                // The first and last bins of a real signal of even length are purely real, the
                // form a real inverse transform expects.
                spectrum_[0].imag(0);
                spectrum_[bins_ - 1].imag(0);
                fft.inverse(spectrum_.data(), time_.data());
                // The first B values are spoiled by circular wrap-around; only the second half
                // equals the linear convolution.
                std::memcpy(ch.output.data(), time_.data() + block_, block_ * sizeof(double));
            } else {
                // Copying the input through the same output buffer gives unfiltered channels the
                // same B-frame delay, so they stay aligned with the filtered ones.
                std::memcpy(ch.output.data(), ch.input.data() + block_, block_ * sizeof(double));
            }
            // The finished block becomes the previous one. This has to follow the transform and
            // the pass-through copy, which both still read the old layout.
            std::memcpy(ch.input.data(), ch.input.data() + block_, block_ * sizeof(double));
        }
        fill_ = 0;
    }

    // Declared first: the constructor moves its argument in here and initialises the members below
    // from it.
    std::shared_ptr<const RateFilter> filter_;
    std::size_t block_;
    std::size_t bins_;
    std::size_t stride_;
    std::size_t partitions_;
    std::vector<ConvolverChannel> channels_;
    std::size_t fill_ = 0;
    std::size_t head_ = 0;
    detail::FftwBuffer<detail::Complex> spectrum_;  // B + 1 bins being accumulated
    detail::FftwBuffer<double> time_;               // 2B: the inverse transform's output
};

}  // namespace

std::uint64_t block_length(std::uint32_t rate) {
    // 44100 Hz gives 940 and 48000 Hz gives 1024, both ending at a block of 1024; 96000 Hz gives
    // 2048.
    const std::uint64_t q = std::uint64_t{rate} * 1024 / 48000;
    std::uint64_t block = 1;
    while (block < q) block <<= 1;
    // Both limits are powers of two, so the clamped result is one as well. A rate of 0 ends at
    // 256.
    return std::clamp(block, kMinBlock, kMaxBlock);
}

std::vector<double> resample_response(const std::vector<double>& x, std::uint32_t from, std::uint32_t to) {
    if (from == to || from == 0 || to == 0) return x;
    const double r = static_cast<double>(to) / from;
    // Relative to the input's Nyquist frequency. Going from 96 to 48 kHz, r = 0.5 gives fc =
    // 0.485, and the sinc widens to about 66 input samples each side.
    const double fc = kCutoff * std::min(r, 1.0);
    const double w = kHalfWidth / fc;
    // The lead-in depends on the two rates alone, so all channels of a set are shifted equally and
    // keep their relative timing.
    const double g = std::ceil(w);
    const auto n = static_cast<std::int64_t>(x.size());
    const auto m = static_cast<std::size_t>(std::ceil((2 * g + static_cast<double>(n)) * r));
    std::vector<double> y(m + 1, 0.0);
    for (std::size_t k = 0; k <= m; ++k) {
        // Output k sits at this position in input samples. From 48 to 96 kHz, g = 33, so k = 66
        // falls on input sample 0.
        const double t = static_cast<double>(k) / r - g;
        if (t + w < 0) continue;
        const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(t - w)));
        // Signed bounds matter: for an empty response hi is -1 and the sum loop does not run.
        const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(t + w)), n - 1);
        double sum = 0;
        for (std::int64_t i = lo; i <= hi; ++i) {
            const double d = t - static_cast<double>(i);
            const double u = d / w;
            // Beyond the edge the cosine window would rise again instead of staying at zero.
            if (std::fabs(u) >= 1) continue;
            sum += x[static_cast<std::size_t>(i)] * fc * sinc(d * fc) * blackman(u);
        }
        // Keeps the filter's gain: doubling the rate yields twice as many taps, so each has to be
        // half as large.
        y[k] = sum / r;
    }
    while (y.size() > 1 && std::fabs(y.back()) <= kTrimLevel) y.pop_back();
    return y;
}

// The caller must hold mutex_. Locking here would deadlock, since the mutex is not recursive.
std::shared_ptr<const RateFilter> RateFilterCache::find_locked(std::uint32_t rate) const {
    for (const auto& filter : filters_) {
        if (filter->rate == rate) return filter;
    }
    return nullptr;
}

std::shared_ptr<const RateFilter> RateFilterCache::find(std::uint32_t rate) const {
    std::lock_guard lock(mutex_);
    return find_locked(rate);
}

std::shared_ptr<const RateFilter> RateFilterCache::try_find(std::uint32_t rate) const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    // Callers cannot tell a busy lock from a rate that was not prepared; both give null.
    if (!lock.owns_lock()) return nullptr;
    return find_locked(rate);
}

std::shared_ptr<const RateFilter> RateFilterCache::insert(std::shared_ptr<const RateFilter> filter) {
    std::lock_guard lock(mutex_);
    // Preparation runs outside the lock, so two threads may build the same rate; the later one's
    // filter is dropped in favour of the first.
    if (auto earlier = find_locked(filter->rate)) return earlier;
    filters_.push_back(filter);
    return filter;
}

support::Result<std::shared_ptr<Convolver>> Convolver::create(ImpulseResponses responses) {
    if (responses.rate == 0) return support::fail("임펄스 응답의 샘플레이트가 0이에요");
    for (std::size_t c = 0; c < responses.channels.size(); ++c) {
        const auto& ch = responses.channels[c];
        // One NaN or infinity would spread through the transform into the whole spectrum of its
        // partition.
        if (std::any_of(ch.begin(), ch.end(), [](double v) { return !std::isfinite(v); })) {
            return support::fail(fmt::format("임펄스 응답 {}번 채널에 유한하지 않은 값이 있어요", c + 1));
        }
    }
    return std::make_shared<Convolver>(std::move(responses));
}

Convolver::Convolver(ImpulseResponses responses)
    : name_(std::move(responses.name)),
      impulse_responses_(std::move(responses.channels)),
      identity_(responses.identity),
      protection_db_(responses.protection_db),
      ir_rate_(responses.rate) {}

std::shared_ptr<const RateFilter> Convolver::prepare(std::uint32_t rate) {
    if (auto cached = rate_filters_.find(rate)) return cached;

    const std::uint64_t block = block_length(rate);
    auto fft = shared_fft(2 * block);
    if (!fft) {
        support::log_error(kTarget, "컨볼루션 준비 실패: {} → {} Hz: {}", name_, rate, fft.error().text);
        return nullptr;
    }
    std::vector<std::vector<double>> resampled;
    resampled.reserve(impulse_responses_.size());
    // Starting at 1 guarantees at least one partition even without responses; the state takes
    // head_ modulo that count.
    std::size_t longest = 1;
    for (const auto& response : impulse_responses_) {
        resampled.push_back(resample_response(response, ir_rate_, rate));
        longest = std::max(longest, resampled.back().size());
    }

    auto filter = std::make_shared<RateFilter>();
    filter->block = block;
    filter->bins = block + 1;
    // Rounded up: 3000 taps in blocks of 1024 make 3 partitions. All channels get the count of the
    // longest response.
    filter->partitions = (longest + block - 1) / block;
    filter->rate = rate;
    filter->fft = *fft;
    // B taps followed by B zeros, the padding that leaves the second half of each 2B result free
    // of wrap-around.
    detail::FftwBuffer<double> padded(2 * block);
    detail::FftwBuffer<detail::Complex> bins(block + 1);
    const double scale = 1.0 / static_cast<double>(2 * block);
    for (const auto& response : resampled) {
        auto& spectra = filter->spectra.emplace_back();
        spectra.reserve(filter->partitions * filter->bins);
        for (std::size_t j = 0; j < filter->partitions; ++j) {
            std::fill_n(padded.data(), padded.size(), 0.0);
            // Clamping covers shorter responses: with 1500 taps and B = 1024, partition 1 takes
            // 1024..1500 and partition 2 is empty, giving a zero spectrum.
            const std::size_t start = std::min(j * block, response.size());
            const std::size_t end = std::min(start + block, response.size());
            std::copy(response.begin() + static_cast<std::ptrdiff_t>(start),
                      response.begin() + static_cast<std::ptrdiff_t>(end), padded.data());
            (*fft)->forward(padded.data(), bins.data());
            for (std::size_t b = 0; b < filter->bins; ++b) spectra.push_back(bins[b] * scale);
        }
    }
    support::log_info(kTarget, "컨볼루션 준비: {} → {} Hz, 블록 {}, {}조각", name_, rate, block, filter->partitions);
    return rate_filters_.insert(std::move(filter));
}

std::string Convolver::status_line() const {
    // Counts the first response at its own rate, before resampling.
    const std::size_t taps = impulse_responses_.empty() ? 0 : impulse_responses_.front().size();
    std::string line = fmt::format("컨볼루션: {} ({}탭, {:.1f} kHz, {}채널)", name_, taps, ir_rate_ / 1000.0,
                                   impulse_responses_.size());
    if (protection_db_ < kProtectionShown) line += fmt::format(", 넘침 막기 {:.1f} dB", protection_db_);
    return line;
}

std::unique_ptr<engine::ConvolutionState> Convolver::new_state(std::shared_ptr<const RateFilter> filter,
                                                               std::size_t channels) const {
    return std::make_unique<ConvolutionState>(std::move(filter), channels);
}

}  // namespace engine::convolve
