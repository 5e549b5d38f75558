#pragma once
// The listener's sound settings and the one shared copy of them that every player and every
// render thread reads.

#include "engine/dsp/convolution.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine {

struct EqBand {
    float freq = 0;     // Hz
    float gain_db = 0;
    float q = 1.41f;
    std::uint8_t kind = 0;  // 0 peaking, 1 low shelf, anything else high shelf
};

inline constexpr std::uint8_t kPeaking = 0;
inline constexpr std::uint8_t kLowShelf = 1;
inline constexpr std::uint8_t kHighShelf = 2;

struct Crossfeed {
    float cutoff_hz = 0;
    float level_db = 0;
};

// The level a track's normalisation gain is applied at: NaN as none (0 dB), held to -40..+20 dB.
double applied_normalization_db(double gain_db);

// A value type, cloned freely. The default does no processing at all.
struct DspSettings {
    std::vector<EqBand> bands;
    std::shared_ptr<Convolver> convolution;  // compared by identity
    std::optional<Crossfeed> crossfeed;
    float preamp_db = 0;   // with the equaliser only
    float volume_db = 0;   // >= 0 means unity
    float balance_db = 0;  // > 0 attenuates the left channel, < 0 the right
    float headroom_db = 0; // >= 0 means none
    bool eq_enabled = false;
    bool normalize = false;
};

// Field-by-field comparison as the settings store uses it: floats with ==, so NaN always differs.
bool same_settings(const DspSettings& a, const DspSettings& b);

// Whether these settings change the samples at all.
bool processing_active(const DspSettings& settings);

class DspShared {
public:
    // `DspShared::new`: generation 1, no rates, counters at 0.
    static std::shared_ptr<DspShared> create(DspSettings settings = {});

    explicit DspShared(DspSettings settings);
    DspShared(const DspShared&) = delete;
    DspShared& operator=(const DspShared&) = delete;

    // Blocking-pool thread: prepares convolution for every rate in use first, then stores the
    // settings and raises the generation, unless nothing changed.
    void set_settings(DspSettings settings);
    DspSettings snapshot() const;
    bool processing_active() const;
    std::vector<std::string> status_lines() const;

    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    std::uint64_t clipped() const { return clipped_.load(std::memory_order_relaxed); }
    std::int32_t normalization_centibels() const {
        return normalization_centibels_.load(std::memory_order_relaxed);
    }
    std::vector<std::uint32_t> rates() const;

    // Render-thread side. `try_read_settings` calls f with the settings only when the lock is free
    // at once; it never waits.
    template <typename F>
    bool try_read_settings(F&& f) const {
        std::unique_lock lock(settings_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        f(settings_);
        return true;
    }
    void add_clipped(std::uint64_t count) { clipped_.fetch_add(count, std::memory_order_relaxed); }
    // Records what a track's normalisation gain is applied at (applied_normalization_db).
    void set_normalization_db(double gain_db);
    // Registers an output rate (kept in order of first use, without repeats).
    void add_rate(std::uint32_t rate);

private:
    mutable std::mutex rates_mutex_;
    std::vector<std::uint32_t> rates_;
    mutable std::mutex settings_mutex_;
    DspSettings settings_;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<std::uint64_t> clipped_{0};
    std::atomic<std::int32_t> normalization_centibels_{0};
};

}  // namespace engine
