/*
 * Holds the rules for comparing settings and deciding whether they alter the sound, and the shared
 * store built on them. A change is first prepared for the registered rates, then stored under the
 * settings mutex, and then announced by a higher generation, which render threads poll without
 * locking. The rates have a mutex of their own, and the normalisation level is a relaxed atomic
 * used for display.
 */
#include "engine/dsp/settings.h"

#include "support/numeric.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

// Bands are compared by position, so the same bands in another order count as a change.
bool same_bands(const std::vector<EqBand>& a, const std::vector<EqBand>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].freq == b[i].freq && a[i].gain_db == b[i].gain_db && a[i].q == b[i].q &&
              a[i].kind == b[i].kind)) {
            return false;
        }
    }
    return true;
}

bool same_convolution(const std::shared_ptr<Convolver>& a, const std::shared_ptr<Convolver>& b) {
    if (!a || !b) return !a && !b;
    return a->identity() == b->identity();
}

bool same_crossfeed(const std::optional<Crossfeed>& a, const std::optional<Crossfeed>& b) {
    if (!a || !b) return !a && !b;
    return a->cutoff_hz == b->cutoff_hz && a->level_db == b->level_db;
}

}  // namespace

// NaN needs its own case because std::clamp would return it unchanged: both of its comparisons are
// false.
double applied_normalization_db(double gain_db) { return std::isnan(gain_db) ? 0.0 : std::clamp(gain_db, -40.0, 20.0); }

bool same_settings(const DspSettings& a, const DspSettings& b) {
    return a.eq_enabled == b.eq_enabled && a.preamp_db == b.preamp_db && a.normalize == b.normalize &&
           a.volume_db == b.volume_db && a.balance_db == b.balance_db && a.headroom_db == b.headroom_db &&
           same_bands(a.bands, b.bands) && same_convolution(a.convolution, b.convolution) &&
           same_crossfeed(a.crossfeed, b.crossfeed);
}

// The preamp and the bands are not tested, since they count with the equaliser only.
bool processing_active(const DspSettings& s) {
    return s.eq_enabled || s.normalize || s.volume_db < 0 || s.convolution != nullptr ||
           s.crossfeed.has_value() || !(s.balance_db == 0) || s.headroom_db < 0;
}

std::shared_ptr<DspShared> DspShared::create(DspSettings settings) {
    return std::make_shared<DspShared>(std::move(settings));
}

DspShared::DspShared(DspSettings settings) : settings_(std::move(settings)) {}

void DspShared::set_settings(DspSettings settings) {
    // Filters for every rate in use exist before the change becomes visible to a render thread.
    if (settings.convolution) {
        // Done before the settings lock is taken, so a slow preparation does not hold up snapshot
        // or make a render thread's try_lock fail.
        for (auto rate : rates()) settings.convolution->prepare(rate);
    }
    std::lock_guard lock(settings_mutex_);
    if (same_settings(settings, settings_)) return;
    settings_ = std::move(settings);
    // Raised after the store and still under the lock: a reader that sees the new number and then
    // gets the lock finds settings at least that new.
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

DspSettings DspShared::snapshot() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

bool DspShared::processing_active() const {
    std::lock_guard lock(settings_mutex_);
    return engine::processing_active(settings_);
}

void DspShared::set_normalization_db(double gain_db) {
    // Stored in hundredths of a decibel, so a gain of -6.5 dB becomes -650 and status_lines
    // divides it back.
    normalization_centibels_.store(
        support::saturating_cast<std::int32_t>(std::round(applied_normalization_db(gain_db) * 100.0)),
        std::memory_order_relaxed);
}

std::vector<std::uint32_t> DspShared::rates() const {
    std::lock_guard lock(rates_mutex_);
    return rates_;
}

void DspShared::add_rate(std::uint32_t rate) {
    std::lock_guard lock(rates_mutex_);
    if (std::find(rates_.begin(), rates_.end(), rate) == rates_.end()) rates_.push_back(rate);
}

std::vector<std::string> DspShared::status_lines() const {
    // Works on a copy, so the settings lock is not held while the text is formatted.
    const DspSettings s = snapshot();
    std::vector<std::string> lines;
    if (s.headroom_db < 0) lines.push_back(fmt::format("헤드룸 {:.1f} dB", s.headroom_db));
    if (s.normalize) {
        lines.push_back(fmt::format("음량 정규화 {:+.1f} dB", normalization_centibels() / 100.0));
    }
    if (s.volume_db < 0) {
        lines.push_back(s.volume_db <= -120 ? std::string("디지털 볼륨: 소리 없음")
                                            : fmt::format("디지털 볼륨 {:.1f} dB", s.volume_db));
    }
    if (s.eq_enabled) {
        // Bands at 0 dB are left out of the count, so ten bands with three moved show as 3.
        auto active = std::count_if(s.bands.begin(), s.bands.end(), [](const EqBand& b) { return b.gain_db != 0; });
        lines.push_back(s.preamp_db != 0
                            ? fmt::format("플레이어 EQ: {}밴드, 프리앰프 {:+.1f} dB", active, s.preamp_db)
                            : fmt::format("플레이어 EQ: {}밴드", active));
    }
    if (s.convolution) lines.push_back(s.convolution->status_line());
    if (s.crossfeed) {
        lines.push_back(fmt::format("크로스피드 (헤드폰): {} Hz, {:.1f} dB", s.crossfeed->cutoff_hz, s.crossfeed->level_db));
    }
    if (!(s.balance_db == 0)) {
        // A positive balance attenuates the left channel, so the sound moves to the right.
        lines.push_back(fmt::format("밸런스: {}으로 {:.1f} dB", s.balance_db > 0 ? "오른쪽" : "왼쪽",
                                    std::fabs(s.balance_db)));
    }
    return lines;
}

}  // namespace engine
