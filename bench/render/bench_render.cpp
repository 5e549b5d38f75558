// The device output's render loop in the steady state: a stereo 48 kHz exclusive stream of
// 24-in-32 words, 10 ms device buffers, against a device that takes every buffer at once. Counts
// the allocations after the first second (the loop's goal is none) and reports the speed in
// multiples of real time on one core.

#include "engine/output/device/device_output.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<std::uint64_t> allocations{0};

namespace audio = platform::audio;
namespace dev = engine::output::device;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBuffer = 480;
constexpr std::uint64_t kSeconds = 600;

struct InstantClock final : audio::Clock {
    time_point now_{};
    time_point now() override { return now_; }
    void sleep_for(std::chrono::nanoseconds duration) override {
        now_ += std::chrono::duration_cast<time_point::duration>(duration);
    }
};

// A device that plays each buffer the moment it is written; the decoder's side refills the ring
// at each event, so the loop never runs dry.
class InstantDevice final : public audio::AudioClient {
public:
    InstantDevice(InstantClock& clock, engine::SampleRingProducer producer, dev::OutputFlags& flags)
        : clock_(clock), producer_(std::move(producer)), flags_(flags), block_(kBuffer * 2) {
        for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<std::int32_t>(i * 2654435761u);
        while (producer_.free() >= block_.size()) producer_.write(block_);
    }
    audio::Result<audio::DevicePeriod> device_period() override { return audio::DevicePeriod{100'000, 30'000}; }
    audio::Result<audio::WaveFormat> mix_format() override { return audio::failure(audio::Fault::Failed, "none"); }
    audio::Result<bool> supports_exclusive(const audio::WaveFormat&) override { return true; }
    audio::Status initialize(audio::ShareMode, bool, std::int64_t, std::int64_t, const audio::WaveFormat&) override {
        return {};
    }
    audio::Result<std::uint32_t> buffer_size() override { return kBuffer; }
    audio::Result<std::uint32_t> current_padding() override { return 0u; }
    audio::Result<audio::WaitResult> wait(std::chrono::milliseconds) override {
        clock_.sleep_for(std::chrono::milliseconds(10));
        if (++events_ == 100) counted_from_ = allocations.load();
        if (events_ >= kSeconds * 100) flags_.stop.store(true);
        if (producer_.free() >= block_.size()) producer_.write(block_);
        return audio::WaitResult::Signalled;
    }
    audio::Status write(std::span<const std::byte>, std::uint32_t) override { return {}; }
    audio::Status start() override { return {}; }
    audio::Status stop() override { return {}; }
    audio::Status reset() override { return {}; }

    std::uint64_t counted_from_ = 0;

private:
    InstantClock& clock_;
    engine::SampleRingProducer producer_;
    dev::OutputFlags& flags_;
    std::vector<std::int32_t> block_;
    std::uint64_t events_ = 0;
};

}  // namespace

// Every allocation of the process is counted; the loop's own are the ones after warm-up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

int main() {
    auto ring = std::make_shared<engine::SampleRing>(engine::SampleRing::capacity_for(kRate, 2));
    auto shared = std::make_shared<engine::player::PlaybackShared>();
    engine::SampleSource source(engine::SampleReader(engine::SampleRingConsumer(ring), 2), shared,
                                engine::SampleSource::start_threshold_for(kRate, 2), false);
    InstantClock clock;
    dev::OutputFlags flags;
    auto device = std::make_unique<InstantDevice>(clock, engine::SampleRingProducer(ring), flags);
    auto* counted = device.get();

    dev::DeviceStream stream;
    stream.client = std::move(device);
    stream.wave = dev::wave_format_for(engine::output::SampleFormat::Int24In32, kRate, 2);
    stream.format.device = "bench";
    stream.format.rate = kRate;
    stream.format.buffer_frames = kBuffer;
    stream.format.channels = 2;
    stream.format.share = engine::output::ShareMode::Exclusive;
    stream.format.mode = engine::output::OutputMode::Events;
    stream.format.format = engine::output::SampleFormat::Int24In32;

    const auto start = std::chrono::steady_clock::now();
    dev::render_loop(stream, source, flags, clock);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto steady = allocations.load() - counted->counted_from_;
    std::printf("Render loop, exclusive 48 kHz stereo 24-in-32, 10 ms buffers: %llu allocations after the first "
                "second (goal 0), %.0fx real time on one core (%llu frames played)\n",
                static_cast<unsigned long long>(steady), static_cast<double>(kSeconds) / elapsed,
                static_cast<unsigned long long>(shared->frames_played.load()));
    return steady == 0 ? 0 : 1;
}
