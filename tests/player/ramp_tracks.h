#pragma once
// Synthetic tracks for the player tests: each sample encodes its track, frame and channel, so a
// dropped, doubled or misplaced frame shows exactly. Tracks are found by file name through the
// openers that the player is given.

#include "engine/decode/decoder.h"
#include "engine/media.h"
#include "engine/player/player.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test {

// The sample of a ramp track: track number in bits 27-30, frame in bits 3-26, channel in bits 0-2.
constexpr std::int32_t ramp_sample(std::uint32_t track, std::uint64_t frame, std::uint32_t channel) {
    return static_cast<std::int32_t>((track << 27) | ((frame & 0xFFFFFF) << 3) | channel);
}
constexpr std::uint32_t ramp_track(std::int32_t sample) { return static_cast<std::uint32_t>(sample) >> 27; }
constexpr std::uint64_t ramp_frame(std::int32_t sample) { return (static_cast<std::uint32_t>(sample) >> 3) & 0xFFFFFF; }

struct RampSpec {
    std::uint32_t track = 1;  // 1..15
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    std::uint16_t channels = 2;
    std::uint64_t frames = 44100;
    bool dop = false;
    std::optional<std::string> note;
    std::size_t block_frames = 509;  // odd, so blocks never line up with anything
    bool fail_open = false;
    // The decoder fails with a decode error once it stands at this frame.
    std::optional<std::uint64_t> fail_at;
    // The decoder throws std::bad_alloc once it stands at this frame.
    std::optional<std::uint64_t> throw_at;
    // Every seek fails.
    bool fail_seek = false;
    // Every seek takes this many milliseconds, busy (no wait for a download).
    std::uint32_t seek_ms = 0;
};

// Blocks every decoder that reaches its frame until released: a download that stalls.
class Stall {
public:
    void arm(std::uint64_t frame);
    void release();
    // Called by the decoder before each block.
    void maybe_wait(std::uint64_t frame);
    bool waiting() const { return waiting_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::optional<std::uint64_t> at_;
    bool open_ = false;
    std::atomic<bool> waiting_{false};
};

class RampLibrary {
public:
    // Adds a track under "<name>" and returns a File location for it.
    engine::MediaLocation add(const std::string& name, RampSpec spec);
    engine::MediaLocation stream(const std::string& name, RampSpec spec);

    engine::player::TrackOpeners openers();
    std::shared_ptr<Stall> stall() const { return stall_; }

    // Every opening, with its options, in order.
    struct Opening {
        std::string name;
        engine::DecodeOptions options;
    };
    std::vector<Opening> openings() const;
    std::size_t seeks() const { return seeks_->load(); }

    // The header a DSD test file reports.
    void set_dsd_header(std::uint32_t dsd_rate, std::uint16_t channels);

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, RampSpec> tracks;
        std::vector<Opening> openings;
        std::optional<engine::player::DsdHeader> dsd_header;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<Stall> stall_ = std::make_shared<Stall>();
    std::shared_ptr<std::atomic<std::size_t>> seeks_ = std::make_shared<std::atomic<std::size_t>>(0);
};

engine::player::TrackRequest request(engine::MediaLocation location, std::uint64_t token,
                                     std::optional<float> gain_db = std::nullopt);

}  // namespace test
