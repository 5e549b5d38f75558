#pragma once
// The road of samples from the decoder thread to the output: the `SampleRing` (wait-free, one
// producer, one consumer) and the `SampleSource`, which is all an output ever sees of a player.
// The source fills each device buffer with whole frames, runs the sound processing over what it
// read, pads a shortfall with silence, counts underruns, advances the played-frame counter and,
// for DSD over PCM (DoP), stamps the markers. Everything here except the ring's producer end runs
// on the output's render thread and never waits or locks.
//
// Sample word: a signed 32-bit integer with full scale at ±2^31, left-aligned whatever the
// source's bit depth. DoP words carry 16 DSD bits of one channel in bits 8-23 and the marker in
// bits 24-31.

#include "engine/player/playback_shared.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace engine {

// ---- The ring -------------------------------------------------------------------------------

// Storage and positions shared by the two ends; use it through them.
class SampleRing {
public:
    // Capacity for two seconds of audio at the output format.
    static std::size_t capacity_for(std::uint32_t rate, std::size_t channels) {
        return static_cast<std::size_t>(rate) * channels * 2;
    }

    explicit SampleRing(std::size_t capacity);

    std::size_t capacity() const noexcept { return buffer_.size(); }
    std::size_t available() const noexcept;  // readable now
    std::size_t free() const noexcept;       // writable now

    // Producer side: writes min(free, samples.size()) samples; returns the count.
    std::size_t write(std::span<const std::int32_t> samples) noexcept;
    // Consumer side: reads min(available, out.size()) samples; returns the count.
    std::size_t read(std::span<std::int32_t> out) noexcept;
    // Consumer side: releases every sample readable now without copying it.
    void discard_all() noexcept;

private:
    std::vector<std::int32_t> buffer_;
    // Monotonic counts of samples written and read; each is stored by one side only. Apart, so
    // the two sides do not share a cache line.
    alignas(64) std::atomic<std::size_t> written_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
};

// The decoder thread's end.
class SampleRingProducer {
public:
    explicit SampleRingProducer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
    std::size_t free() const noexcept { return ring_->free(); }
    std::size_t capacity() const noexcept { return ring_->capacity(); }
    // Writes as much of `samples` as fits; the caller writes whole frames.
    std::size_t write(std::span<const std::int32_t> samples) noexcept { return ring_->write(samples); }

private:
    std::shared_ptr<SampleRing> ring_;
};

// The render thread's end.
class SampleRingConsumer {
public:
    explicit SampleRingConsumer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
    std::size_t available() const noexcept { return ring_->available(); }
    std::size_t read(std::span<std::int32_t> out) noexcept { return ring_->read(out); }
    void discard_all() noexcept { ring_->discard_all(); }

private:
    std::shared_ptr<SampleRing> ring_;
};

struct SampleRingEnds {
    SampleRingProducer producer;
    SampleRingConsumer consumer;
};

SampleRingEnds make_sample_ring(std::size_t capacity);

// The source's view of the ring: the consumer end and the channel count, reading whole frames.
class SampleReader {
public:
    SampleReader(SampleRingConsumer consumer, std::size_t channels);

    std::size_t channels() const noexcept { return channels_; }
    // Copies the whole frames readable now, at most `out.size()` samples; never waits.
    std::size_t read(std::span<std::int32_t> out) noexcept;
    std::size_t available() const noexcept { return consumer_.available(); }
    void discard_all() noexcept { consumer_.discard_all(); }

private:
    SampleRingConsumer consumer_;
    std::size_t channels_;
};

// ---- Sound processing hook ------------------------------------------------------------------

// The processing stage a source runs over the samples it read from the ring. A source without
// one passes the samples through as read (every DoP track).
class SampleProcessor {
public:
    virtual ~SampleProcessor() = default;
    // Processes a run of whole interleaved frames in place; `position` is the played-frame count
    // of its first frame (the time base of the gain events). Runs on the render thread.
    virtual void process(std::span<std::int32_t> samples, std::uint64_t position) = 0;
    // Drops pending state at a flush.
    virtual void reset() = 0;
};

// ---- The source -----------------------------------------------------------------------------

inline constexpr std::int32_t dop_idle_word = 0x00696900;  // DSD bytes 0x69 0x69, unmarked
inline constexpr std::uint8_t dop_marker_first = 0x05;
inline constexpr std::uint8_t dop_marker_second = 0xFA;

struct FillResult {
    std::uint64_t frames = 0;  // taken from the ring
    bool ended = false;        // the input has ended and the ring is empty: playback is over
    bool operator==(const FillResult&) const = default;
};

class SampleSource {
public:
    // Half a second of samples must be buffered before output starts.
    static std::uint64_t start_threshold_for(std::uint32_t rate, std::size_t channels) {
        return static_cast<std::uint64_t>(rate) * channels / 2;
    }

    SampleSource(SampleReader reader, std::shared_ptr<player::PlaybackShared> shared,
                 std::uint64_t start_threshold, bool dop,
                 std::unique_ptr<SampleProcessor> dsp = nullptr);

    SampleSource(SampleSource&&) noexcept = default;
    SampleSource& operator=(SampleSource&&) noexcept = default;

    // Fills the whole buffer (the caller passes whole frames): silence while a flush is pending
    // or until primed; else the ring's whole frames, processed, with any shortfall padded (an
    // underrun unless the input has ended); then the DoP markers over every whole frame.
    FillResult fill(std::span<std::int32_t> buffer) noexcept;

    // Drops everything buffered and primes again from the new position; performed by the output
    // when it finds `flush_requested` set.
    void flush() noexcept;

    // Starts output when enough is buffered or the input has ended; returns whether primed.
    // Outputs that prime before they start their device call this directly.
    bool try_prime() noexcept;

    bool primed() const noexcept { return primed_; }
    bool dop() const noexcept { return dop_; }
    std::size_t channels() const noexcept { return reader_.channels(); }
    std::uint64_t start_threshold() const noexcept { return start_threshold_; }
    std::size_t available() const noexcept { return reader_.available(); }
    player::PlaybackShared& shared() const noexcept { return *shared_; }
    const std::shared_ptr<player::PlaybackShared>& shared_ptr() const noexcept { return shared_; }

private:
    void stamp_dop_markers(std::span<std::int32_t> buffer) noexcept;

    std::unique_ptr<SampleProcessor> dsp_;
    SampleReader reader_;
    std::shared_ptr<player::PlaybackShared> shared_;
    std::uint64_t start_threshold_;
    bool primed_ = false;
    bool dop_;
    bool dop_phase_ = false;  // false: the next frame gets 0x05, true: 0xFA
};

// Logs the output's failure and keeps its text for the player's status.
void record_output_error(player::PlaybackShared& shared, std::string_view text);

}  // namespace engine
