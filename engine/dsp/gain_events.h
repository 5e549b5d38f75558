#pragma once
// Per-track loudness normalisation gains, each stamped with the output frame where it starts.
// The player's threads push, the render thread pops; no lock on either side.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace engine {

struct GainEvent {
    std::uint64_t frame = 0;  // on the frames_played time base
    float gain_db = 0;        // 0 for a track without a normalisation gain
};

// Wait-free single-producer single-consumer ring of 64 events.
class GainEventRing {
public:
    static constexpr std::size_t kCapacity = 64;

    // Producer: false (and the event dropped) when the ring is full.
    bool push(const GainEvent& event);
    // Consumer.
    std::optional<GainEvent> pop();
    // Consumer: drops every event readable now.
    void clear();

private:
    std::array<GainEvent, kCapacity> slots_{};
    alignas(64) std::atomic<std::uint64_t> head_{0};  // next to read
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // next to write
};

// The producer end handed to the player and its decoder thread.
class GainEventProducer {
public:
    GainEventProducer() = default;
    explicit GainEventProducer(std::shared_ptr<GainEventRing> ring) : ring_(std::move(ring)) {}
    // A push onto a full ring is dropped; returns whether it was kept.
    bool push(const GainEvent& event) { return ring_ && ring_->push(event); }

private:
    std::shared_ptr<GainEventRing> ring_;
};

}  // namespace engine
