/*
 * Moves samples from a ring filled by one thread into the output's device buffers. Each `fill`
 * first checks that the source is primed, then reads whole frames, runs the processing over them
 * in place, pads what is missing and stamps the DoP markers last, over sound and silence alike.
 * The two threads meet only in the ring's two counters and the atomics of `PlaybackShared`. A
 * requested flush keeps `fill` silent until `flush` has emptied the ring and cleared the request,
 * and an underrun sends the source back to priming.
 */
#include "engine/source.h"

#include "support/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace engine {
namespace {

constexpr std::string_view log_target = "engine::source";

}  // namespace

// ---- SampleRing -----------------------------------------------------------------------------

SampleRing::SampleRing(std::size_t capacity) : buffer_(capacity) {}

// To be called from one of the two ends: the caller's own count then stands still between the two
// loads, so the difference stays within 0 and the capacity.
std::size_t SampleRing::available() const noexcept {
    return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
}

std::size_t SampleRing::free() const noexcept { return capacity() - available(); }

std::size_t SampleRing::write(std::span<const std::int32_t> samples) noexcept {
    const std::size_t head = written_.load(std::memory_order_relaxed);
    // Acquire pairs with the release in `read`: the consumer has finished copying out of the slots
    // this count frees before they are overwritten here.
    const std::size_t tail = read_.load(std::memory_order_acquire);
    const std::size_t count = std::min(samples.size(), capacity() - (head - tail));
    // This return also keeps a ring of capacity 0 away from the modulo below.
    if (count == 0) return 0;
    // The counts run on without wrapping at the capacity, and only the index wraps. With capacity
    // 8, head 14 and count 5, start is 6: two samples go to slots 6 and 7, the other three to
    // slots 0 to 2.
    const std::size_t start = head % capacity();
    const std::size_t first = std::min(count, capacity() - start);
    std::memcpy(buffer_.data() + start, samples.data(), first * sizeof(std::int32_t));
    std::memcpy(buffer_.data(), samples.data() + first, (count - first) * sizeof(std::int32_t));
    // Stored after both copies, so a consumer that sees the new count also sees the samples.
    written_.store(head + count, std::memory_order_release);
    return count;
}

std::size_t SampleRing::read(std::span<std::int32_t> out) noexcept {
    const std::size_t tail = read_.load(std::memory_order_relaxed);
    const std::size_t head = written_.load(std::memory_order_acquire);
    const std::size_t count = std::min(out.size(), head - tail);
    if (count == 0) return 0;
    const std::size_t start = tail % capacity();
    const std::size_t first = std::min(count, capacity() - start);
    std::memcpy(out.data(), buffer_.data() + start, first * sizeof(std::int32_t));
    std::memcpy(out.data() + first, buffer_.data(), (count - first) * sizeof(std::int32_t));
    // Only now may the producer reuse these slots; storing earlier would let it overwrite samples
    // still being copied.
    read_.store(tail + count, std::memory_order_release);
    return count;
}

// Jumps to the written count as loaded here; samples the producer adds afterwards stay readable.
void SampleRing::discard_all() noexcept {
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
}

SampleRingEnds make_sample_ring(std::size_t capacity) {
    auto ring = std::make_shared<SampleRing>(capacity);
    return SampleRingEnds{SampleRingProducer(ring), SampleRingConsumer(ring)};
}

// ---- SampleReader ---------------------------------------------------------------------------

SampleReader::SampleReader(SampleRingConsumer consumer, std::size_t channels)
    : consumer_(std::move(consumer)), channels_(channels == 0 ? 1 : channels) {}

std::size_t SampleReader::read(std::span<std::int32_t> out) noexcept {
    std::size_t want = std::min(out.size(), consumer_.available());
    // Leaves a part of a frame in the ring for a later call, so channels never slip: with 2
    // channels and 7 samples readable, 6 are read. The constructor keeps `channels_` at 1 or more.
    want -= want % channels_;
    if (want == 0) return 0;
    std::size_t got = consumer_.read(out.first(want));
    // Only this end releases samples, so what was counted as readable must still be there.
    if (got != want) {
        std::fputs("slots 확인 후 읽음\n", stderr);
        std::abort();
    }
    return got;
}

// ---- SampleSource ---------------------------------------------------------------------------

SampleSource::SampleSource(SampleReader reader, std::shared_ptr<player::PlaybackShared> shared,
                           std::uint64_t start_threshold, bool dop, std::unique_ptr<SampleProcessor> dsp)
    : dsp_(std::move(dsp)), reader_(std::move(reader)), shared_(std::move(shared)),
      start_threshold_(start_threshold), dop_(dop) {
    // The underrun warning is logged from the render thread, through the queue.
    support::start_realtime_log();
}

// Priming latches until an underrun or a flush. The end of the input also primes, or a track
// shorter than the threshold would never start. Both sides of the comparison count samples, not
// frames.
bool SampleSource::try_prime() noexcept {
    if (primed_) return true;
    if (reader_.available() >= start_threshold_ || shared_->input_ended.load()) {
        primed_ = true;
        shared_->buffering.store(false);
    }
    return primed_;
}

FillResult SampleSource::fill(std::span<std::int32_t> buffer) noexcept {
    const std::int32_t silence = dop_ ? dop_idle_word : 0;
    const std::size_t channels = reader_.channels();
    FillResult result;

    // The flush test comes first so that samples about to be dropped cannot prime the source. On
    // this path the result stays at 0 frames and not ended.
    if (shared_->flush_requested.load() || !try_prime()) {
        std::fill(buffer.begin(), buffer.end(), silence);
    } else {
        const std::size_t n = reader_.read(buffer);
        // Read before the counter advances below, so it is the position of the first frame in this
        // run.
        const std::uint64_t position = shared_->frames_played.load();
        if (n > 0 && dsp_) dsp_->process(buffer.first(n), position);
        if (n < buffer.size()) {
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), silence);
            // At the end of the input the silence marks the track's end and counts nothing.
            if (!shared_->input_ended.load()) {
                std::uint64_t count = shared_->underruns.fetch_add(1) + 1;
                support::log_realtime(support::LogLevel::Warn, log_target, "언더런 {}회: {}개 프레임 중 {}개만 채움",
                                      count, buffer.size() / channels, n / channels);
                // Silence now lasts until the threshold is reached again, instead of playing each
                // small piece as it arrives.
                primed_ = false;
                shared_->buffering.store(true);
            }
        }
        result.frames = n / channels;
        shared_->frames_played.fetch_add(result.frames);
        // The buffer that takes the last frames still reports false; the next call, which reads
        // nothing, reports the end.
        result.ended = n == 0 && shared_->input_ended.load() && reader_.available() == 0;
    }

    if (dop_) stamp_dop_markers(buffer);
    return result;
}

// The phase carries over between calls, so the markers alternate across buffer borders. All
// channels of a frame get the same one: the idle word 0x00696900 becomes 0x05696900 in one frame
// and 0xFA696900 in the next.
void SampleSource::stamp_dop_markers(std::span<std::int32_t> buffer) noexcept {
    const std::size_t channels = reader_.channels();
    const std::size_t whole = buffer.size() - buffer.size() % channels;
    for (std::size_t frame = 0; frame < whole; frame += channels) {
        const std::uint32_t marker = dop_phase_ ? dop_marker_second : dop_marker_first;
        for (std::size_t c = 0; c < channels; ++c) {
            auto word = static_cast<std::uint32_t>(buffer[frame + c]);
            buffer[frame + c] = static_cast<std::int32_t>((word & 0x00FFFF00u) | (marker << 24));
        }
        dop_phase_ = !dop_phase_;
    }
}

// Runs on the consumer's side, since it moves the ring's read count. `dop_phase_` is left as it
// is, so the markers go on alternating through the flush.
void SampleSource::flush() noexcept {
    reader_.discard_all();
    if (dsp_) dsp_->reset();
    shared_->frames_played.store(0);
    shared_->drained.store(false);
    primed_ = false;
    shared_->buffering.store(false);
    // Last, so the decoder thread's seek sees the flush complete only once it is.
    shared_->flush_requested.store(false);
}

void record_output_error(player::PlaybackShared& shared, std::string_view text) {
    support::log_error(log_target, "출력 오류: {}", text);
    shared.set_output_error(std::string(text));
}

}  // namespace engine
