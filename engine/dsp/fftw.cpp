/*
 * Makes a pair of FFTW plans for real transforms of one length and runs them on arrays the caller
 * passes in. Planning and plan destruction share one process-wide mutex, because FFTW's planner
 * keeps global state; execution takes no lock.
 */
#include "engine/dsp/fftw.h"

#include <fmt/format.h>

#include <climits>
#include <utility>

namespace engine::detail {

namespace {
constexpr double kMeasureSeconds = 0.02;  // per plan
}  // namespace

std::mutex& fftw_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

support::Result<RealFft> RealFft::create(std::size_t n, FftPlanning planning) {
    if (n < 2 || n > static_cast<std::size_t>(INT_MAX)) {
        return support::fail(fmt::format("FFT 길이 {}는 쓸 수 없어요", n));
    }
    // Scratch arrays for planning alone, since measuring overwrites them. A real transform of n
    // samples has n / 2 + 1 bins: 8 gives 5, 7 gives 4.
    FftwBuffer<double> real(n);
    FftwBuffer<Complex> bins(n / 2 + 1);
    auto* c = reinterpret_cast<fftw_complex*>(bins.data());
    RealFft fft;
    fft.n_ = n;
    {
        std::lock_guard lock(fftw_planner_mutex());
        const int len = static_cast<int>(n);
        const unsigned flags = planning == FftPlanning::Measure ? FFTW_MEASURE : FFTW_ESTIMATE;
        // Measuring is bounded: an open must not wait seconds for a plan of an odd length.
        fftw_set_timelimit(planning == FftPlanning::Measure ? kMeasureSeconds : FFTW_NO_TIMELIMIT);
        fft.forward_ = fftw_plan_dft_r2c_1d(len, real.data(), c, flags);
        fft.inverse_ = fftw_plan_dft_c2r_1d(len, c, real.data(), flags);
    }
    // Outside the lock's scope: if just one plan was made, the destructor of `fft` frees it and
    // takes the same non-recursive mutex.
    if (!fft.forward_ || !fft.inverse_) return support::fail(fmt::format("FFTW가 길이 {}의 변환 계획을 만들지 못했어요", n));
    return fft;
}

RealFft::RealFft(RealFft&& other) noexcept
    : n_(other.n_), forward_(std::exchange(other.forward_, nullptr)), inverse_(std::exchange(other.inverse_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
    if (this != &other) {
        destroy();
        n_ = other.n_;
        forward_ = std::exchange(other.forward_, nullptr);
        inverse_ = std::exchange(other.inverse_, nullptr);
    }
    return *this;
}

RealFft::~RealFft() { destroy(); }

void RealFft::destroy() noexcept {
    // A moved-from object holds no plans and leaves without locking.
    if (!forward_ && !inverse_) return;
    std::lock_guard lock(fftw_planner_mutex());
    if (forward_) fftw_destroy_plan(forward_);
    if (inverse_) fftw_destroy_plan(inverse_);
    forward_ = inverse_ = nullptr;
}

// The arrays must be distinct and aligned like those used for planning.
void RealFft::forward(double* in, Complex* out) const {
    fftw_execute_dft_r2c(forward_, in, reinterpret_cast<fftw_complex*>(out));
}

// Overwrites `in`, and does not scale: forward then inverse gives n times the signal.
void RealFft::inverse(Complex* in, double* out) const {
    fftw_execute_dft_c2r(inverse_, reinterpret_cast<fftw_complex*>(in), out);
}

}  // namespace engine::detail
