/*
 * Finds a format the device takes by opening the output for real, one candidate after another,
 * until one succeeds. The candidate lists come from pure helpers, narrowed by the rates the device
 * lists for the channel count. Upsampled rates go first, then the requested format, then
 * fall-backs after a refusal. UnsupportedFormat moves the search on; another kind of error ends it
 * at once. An opening that succeeds but doesn't fit is stopped before the next attempt, so the
 * output holds one stream at a time.
 */
#include "engine/output/negotiate.h"

#include "engine/resample/resample.h"
#include "support/log.h"

#include <fmt/ranges.h>

#include <algorithm>

namespace engine::output {

namespace {

constexpr const char* kTarget = "engine::player";

// The families are the multiples of 11025 and of 8000: 176400 is 16 x 11025, 192000 is 24 x 8000.
// Doubling a rate keeps it in its family.
bool in_44k_family(std::uint64_t rate) { return rate % 11025 == 0; }
bool in_48k_family(std::uint64_t rate) { return rate % 8000 == 0; }

// The outcome of one attempt at a specific rate.
enum class Attempt { Opened, Next, Leave };

}  // namespace

std::vector<std::uint16_t> bit_depth_candidates(std::uint16_t bits) {
    // A source without a bit depth gets a single attempt, with 0 passed on to the output.
    if (bits == 0) return {0};
    std::vector<std::uint16_t> list{std::max<std::uint16_t>(bits, 24)};
    // Adds only depths not yet listed, so no format is tried twice: 16 gives [24, 16], 24 gives
    // [24, 16] and 32 gives [32, 24, 16].
    for (std::uint16_t b : {bits, std::uint16_t{24}, std::uint16_t{16}}) {
        if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
    }
    return list;
}

std::vector<std::uint32_t> upsample_candidates(std::uint32_t source_rate, std::uint32_t limit,
                                               std::span<const std::uint32_t> device_rates) {
    // 64 bits throughout, and no doubling past the highest standard rate: a hand-edited limit
    // near 2^32 must neither overflow nor loop for ever.
    std::uint64_t max = limit;
    // Carries a limit from one family to its counterpart in the other, as 147/160 equals
    // 44100/48000. A limit of 192000 for a 44100 source becomes 176400, so the candidates are
    // 176400 and 88200.
    if (in_48k_family(max) && in_44k_family(source_rate)) {
        max = max * 147 / 160;
    } else if (in_44k_family(max) && in_48k_family(source_rate)) {
        max = max * 160 / 147;
    }
    std::vector<std::uint32_t> found;
    // Doubling zero stays at zero, so the loop below would never end.
    if (source_rate == 0) return found;
    const std::uint64_t highest = standard_rates.back();
    // Starts at twice the source rate, so the source rate itself is never a candidate; a limit
    // below that gives an empty list.
    for (std::uint64_t r = 2 * std::uint64_t{source_rate}; r <= max && r <= highest; r *= 2) {
        const auto rate = static_cast<std::uint32_t>(r);
        const bool standard = std::find(standard_rates.begin(), standard_rates.end(), rate) != standard_rates.end();
        const bool listed = device_rates.empty() ||
                            std::find(device_rates.begin(), device_rates.end(), rate) != device_rates.end();
        if (standard && listed) found.push_back(rate);
    }
    std::reverse(found.begin(), found.end());
    return found;
}

std::vector<std::uint32_t> device_rates(AudioOutput& output, std::uint16_t channels) {
    std::vector<std::uint32_t> rates;
    if (auto formats = output.probe()) {
        for (const auto& f : *formats) {
            if (f.channels == channels) rates.push_back(f.rate);
        }
    }
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

OutputResult<NegotiatedOutput> negotiate_output(AudioOutput& output, const FormatRequest& request, bool exclusive,
                                                std::optional<std::uint32_t> upsample) {
    // Upsampling first, exclusive and PCM only, and only where exclusive mode reaches the device:
    // a path that opens shared anyway plays the source rate, in one opening.
    if (exclusive && upsample && !request.dop && output.exclusive_reaches_device()) {
        const auto rates = device_rates(output, request.channels);
        const auto candidates = upsample_candidates(request.rate, *upsample, rates);
        bool leave = false;
        for (auto r : candidates) {
            for (auto b : bit_depth_candidates(request.bits)) {
                auto opened = output.open({r, b, request.channels, false}, true);
                if (!opened) {
                    // Only this depth was refused; the next one is tried at the same rate before
                    // moving to a lower rate.
                    if (opened.error().kind() == OutputError::Kind::UnsupportedFormat) continue;
                    return std::unexpected(opened.error());
                }
                // Exclusive was asked for but a shared stream came back, so the upsampled stream
                // is given up and the plain opening below takes over.
                if (opened->share == ShareMode::Shared) {
                    (void)output.stop();
                    leave = true;
                    break;
                }
                // The stream must run at exactly the rate the decoder will resample to; one opened
                // at another rate is stopped and the next depth tried.
                if (opened->rate == r) return NegotiatedOutput{std::move(*opened), r};
                (void)output.stop();
            }
            if (leave) break;
        }
        // Left because the opening came out shared: the device refused nothing.
        if (!candidates.empty() && !leave) {
            support::log_info(kTarget, "업샘플링할 샘플레이트({})를 장치가 받지 않아 원본 그대로 열어요 ({} Hz)",
                              candidates, request.rate);
        }
    }

    auto plain = output.open(request, exclusive);
    if (plain) return NegotiatedOutput{std::move(*plain), std::nullopt};
    const OutputError refusal = plain.error();
    // DoP words carry DSD bits inside PCM samples, so resampling or cutting the depth would
    // destroy them; their refusal is final.
    if (refusal.kind() != OutputError::Kind::UnsupportedFormat || request.dop) return std::unexpected(refusal);

    const auto rates = device_rates(output, request.channels);
    support::log_info(kTarget, "장치가 {} Hz를 거절함 ({}), 이 채널 수로 받는 샘플레이트: {}", request.rate,
                      refusal.text(), rates);

    // Tries one format; Opened fills `result`.
    std::optional<NegotiatedOutput> result;
    // Set only by errors other than UnsupportedFormat, and always before Leave is returned, so
    // callers may read it on Leave without a check.
    std::optional<OutputError> failure;
    auto attempt = [&](std::uint32_t rate, std::uint16_t bits, bool excl, std::optional<std::uint32_t> resample) {
        auto opened = output.open({rate, bits, request.channels, false}, excl);
        if (!opened) {
            if (opened.error().kind() != OutputError::Kind::UnsupportedFormat) failure = opened.error();
            return !failure ? Attempt::Next : Attempt::Leave;
        }
        if (opened->rate == rate) {
            result = NegotiatedOutput{std::move(*opened), resample};
            return Attempt::Opened;
        }
        (void)output.stop();
        return Attempt::Next;
    };

    // If the device lists the rate for this channel count, the depth is the likelier cause of an
    // exclusive refusal, so only lower depths are tried and the rate stays.
    const bool same_rate = exclusive && std::find(rates.begin(), rates.end(), request.rate) != rates.end();
    if (same_rate) {
        // The same rate at a lower depth.
        for (std::uint16_t b : {std::uint16_t{24}, std::uint16_t{16}}) {
            // Keeps only depths below the refused one: 32 tries 24 then 16, 24 tries 16, and 16
            // tries nothing and returns the refusal. An unknown depth of 0 tries both.
            if (request.bits != 0 && b >= request.bits) continue;
            const Attempt a = attempt(request.rate, b, true, std::nullopt);
            if (a == Attempt::Opened) return std::move(*result);
            if (a == Attempt::Leave) return std::unexpected(*failure);
        }
        return std::unexpected(refusal);
    }

    // The device's other rates, resampled to.
    const std::span<const std::uint32_t> list =
        rates.empty() ? std::span<const std::uint32_t>(standard_rates) : std::span<const std::uint32_t>(rates);
    for (auto r : fallback_rates(request.rate, list)) {
        for (auto b : bit_depth_candidates(request.bits)) {
            // Passes the rate as the resample rate too, so the caller knows the decoder must
            // convert to it.
            const Attempt a = attempt(r, b, exclusive, r);
            if (a == Attempt::Opened) return std::move(*result);
            if (a == Attempt::Leave) return std::unexpected(*failure);
        }
    }
    return std::unexpected(refusal);
}

}  // namespace engine::output
