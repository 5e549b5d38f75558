#pragma once
// Detail header (include from .cpp files only): owners for FFTW buffers and real-transform plans.
// FFTW's planner is not thread-safe, so every plan is made and destroyed under one process-wide
// mutex. Plans are made on opening threads, never on a render thread.

#include "support/error.h"

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <mutex>

namespace engine::detail {

std::mutex& fftw_planner_mutex();

// Aligned storage from fftw_malloc, so any buffer may be handed to any plan.
template <typename T>
class FftwBuffer {
public:
    FftwBuffer() = default;
    explicit FftwBuffer(std::size_t count)
        : data_(static_cast<T*>(fftw_malloc(sizeof(T) * (count ? count : 1)))), size_(count) {
        for (std::size_t i = 0; i < count; ++i) data_[i] = T{};
    }
    FftwBuffer(FftwBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    FftwBuffer& operator=(FftwBuffer&& other) noexcept {
        if (this != &other) {
            if (data_) fftw_free(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    ~FftwBuffer() {
        if (data_) fftw_free(data_);
    }

    T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

using Complex = std::complex<double>;

// How much effort goes into a plan: Measure tries algorithms on this machine (tens of milliseconds
// per plan, worth it only where it makes the transform faster), Estimate plans in a few
// milliseconds for the first plan of a length and at once after that.
enum class FftPlanning { Estimate, Measure };

// A forward (n reals to n/2 + 1 bins) and an inverse real transform of one length, unnormalised.
// Any FftwBuffer of the right size may be passed; the inverse overwrites its input.
class RealFft {
public:
    // Fails with FFTW's refusal as text when a plan cannot be made.
    static support::Result<RealFft> create(std::size_t n, FftPlanning planning = FftPlanning::Estimate);

    RealFft(RealFft&& other) noexcept;
    RealFft& operator=(RealFft&& other) noexcept;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;
    ~RealFft();

    std::size_t size() const { return n_; }
    void forward(double* in, Complex* out) const;
    void inverse(Complex* in, double* out) const;

private:
    RealFft() = default;
    void destroy() noexcept;

    std::size_t n_ = 0;
    fftw_plan forward_ = nullptr;
    fftw_plan inverse_ = nullptr;
};

}  // namespace engine::detail
