/*
 * Carries gain events from one producer thread to one consumer thread through two ever-growing
 * counters: their difference is the fill level, and each counter's remainder by 64 picks its slot.
 */
#include "engine/dsp/gain_events.h"

namespace engine {

bool GainEventRing::push(const GainEvent& event) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
    slots_[tail % kCapacity] = event;
    // Release pairs with the acquire in pop, which then finds the slot written.
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

std::optional<GainEvent> GainEventRing::pop() {
    const auto head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    GainEvent event = slots_[head % kCapacity];
    head_.store(head + 1, std::memory_order_release);
    return event;
}

void GainEventRing::clear() {
    head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace engine
