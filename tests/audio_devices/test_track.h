#pragma once
// A track as the output sees it: a sample ring the test fills by hand, its SampleSource and the
// shared playback state.

#include "engine/source.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace test_devices {

class TestTrack {
public:
    TestTrack(std::uint32_t rate, std::size_t channels, bool dop = false)
        : channels_(channels),
          ring_(std::make_shared<engine::SampleRing>(engine::SampleRing::capacity_for(rate, channels))),
          shared_(std::make_shared<engine::player::PlaybackShared>()) {
        source_.emplace(engine::SampleReader(engine::SampleRingConsumer(ring_), channels), shared_,
                        engine::SampleSource::start_threshold_for(rate, channels), dop);
    }

    // Appends `frames` frames of a pattern that differs in every bit from sample to sample.
    void push(std::uint64_t frames) {
        std::vector<std::int32_t> samples(frames * channels_);
        for (auto& sample : samples) sample = static_cast<std::int32_t>(++counter_ * 2654435761u);
        engine::SampleRingProducer(ring_).write(samples);
        pushed_.insert(pushed_.end(), samples.begin(), samples.end());
    }

    void end_input() { shared_->input_ended.store(true); }

    engine::player::PlaybackShared& shared() { return *shared_; }
    std::shared_ptr<engine::player::PlaybackShared> shared_ptr() { return shared_; }
    std::size_t available() const { return ring_->available(); }
    engine::SampleSource take_source() { return std::move(*source_); }
    const std::vector<std::int32_t>& pushed() const { return pushed_; }

    // Everything pushed as the device gets it in 24-in-32: the lowest byte cleared, little-endian.
    std::vector<std::byte> expected_bytes_24_in_32() const {
        std::vector<std::byte> bytes(pushed_.size() * 4);
        for (std::size_t i = 0; i < pushed_.size(); ++i) {
            const auto word = static_cast<std::uint32_t>(pushed_[i]) & 0xFFFFFF00u;
            std::memcpy(bytes.data() + i * 4, &word, 4);
        }
        return bytes;
    }

private:
    std::size_t channels_;
    std::shared_ptr<engine::SampleRing> ring_;
    std::shared_ptr<engine::player::PlaybackShared> shared_;
    std::optional<engine::SampleSource> source_;
    std::vector<std::int32_t> pushed_;
    std::uint32_t counter_ = 0;
};

}  // namespace test_devices
