/*
 * Serves made-up tracks to the player in place of real files. A RampLibrary maps names to specs,
 * and its openers turn a location into a Decoder around a RampKind, which computes samples from
 * track, frame and channel. The openers and decoders share the library's state through shared
 * pointers, so one Stall and one seek counter serve every decoder, and the openers may outlive the
 * library. Arm the stall before decoding reaches its frame.
 */
#include "ramp_tracks.h"

#include <algorithm>
#include <new>
#include <thread>

namespace test {

using engine::DecodeOptions;
using engine::Decoder;
using engine::DecoderError;
using engine::MediaLocation;
using engine::TrackInfo;

void Stall::arm(std::uint64_t frame) {
    std::lock_guard lock(mutex_);
    at_ = frame;
    open_ = false;
}

void Stall::release() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter cannot miss it between its check and its sleep. The
        // gate then stays open for later decoders until arm() closes it again.
        open_ = true;
    }
    released_.notify_all();
}

void Stall::maybe_wait(std::uint64_t frame) {
    std::unique_lock lock(mutex_);
    // Only the start of a block is compared. Armed at 1000 with blocks of 509, the decoder passes
    // at 0 and 509 and waits at 1018, so frame 1000 itself has already been delivered.
    if (!at_ || frame < *at_ || open_) return;
    waiting_ = true;
    // As a wait for a download's bytes does, it asks the thread's cancel check at every look.
    while (!released_.wait_for(lock, std::chrono::milliseconds(5), [&] { return open_; })) {
        (void)engine::CancelWaitsScope::given_up();
    }
    waiting_ = false;
}

namespace {

bool is_dsd_name(const std::string& name) { return name.ends_with(".dsf") || name.ends_with(".dff"); }

class RampKind final : public engine::DecoderKind {
public:
    RampKind(TrackInfo info, RampSpec spec, std::shared_ptr<Stall> stall, std::shared_ptr<std::atomic<std::size_t>> seeks)
        : info_(std::move(info)), spec_(spec), stall_(std::move(stall)), seeks_(std::move(seeks)) {}

    engine::DecoderKindId id() const override { return engine::DecoderKindId::Framework; }
    const TrackInfo& info() const override { return info_; }

    engine::BlockResult decode() override {
        const std::uint64_t frames = info_.total_frames.value_or(0);
        // Tested before the end of the track, so a failure set at exactly the last frame count is
        // reported instead of a normal end.
        if (spec_.fail_at && pos_ >= *spec_.fail_at) return std::unexpected(DecoderError::decode("망가진 블록"));
        if (spec_.throw_at && pos_ >= *spec_.throw_at) throw std::bad_alloc();
        if (pos_ >= frames) return std::nullopt;
        stall_->maybe_wait(pos_);
        std::uint64_t count = std::min<std::uint64_t>(spec_.block_frames, frames - pos_);
        for (const auto& at : {spec_.fail_at, spec_.throw_at}) {
            // Shortens the block to stop right at the fault: with fail_at 1000, blocks of 509 and
            // 491 frames come out, then the error. The subtraction cannot wrap, since the checks
            // above have returned or thrown once pos_ reaches either frame.
            if (at) count = std::min(count, *at - pos_);
        }
        const std::uint16_t channels = info_.delivered.channels;
        samples_.resize(count * channels);
        for (std::uint64_t f = 0; f < count; ++f) {
            for (std::uint16_t c = 0; c < channels; ++c) samples_[f * channels + c] = ramp_sample(spec_.track, pos_ + f, c);
        }
        pos_ += count;
        return engine::Block(samples_);
    }

    engine::SeekResult seek(std::uint64_t frame) override {
        // Counted before the delay and the failure, so seeks() includes failed seeks, which leave
        // pos_ where it was.
        seeks_->fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(spec_.seek_ms));
        if (spec_.fail_seek) return std::unexpected(DecoderError::seek("색인이 없어요"));
        // A seek past the end lands on the end, keeping pos_ within the track so that decode() can
        // subtract it from the total.
        pos_ = std::min(frame, info_.total_frames.value_or(0));
        return pos_;
    }

private:
    TrackInfo info_;
    RampSpec spec_;
    std::shared_ptr<Stall> stall_;
    std::shared_ptr<std::atomic<std::size_t>> seeks_;
    std::uint64_t pos_ = 0;
    std::vector<std::int32_t> samples_;
};

// What the front end would deliver for these options: DoP or PCM for a DSD file, DoP for a
// PCM-to-DSD target, the ramp itself otherwise.
TrackInfo info_for(const std::string& name, const RampSpec& spec, const DecodeOptions& options) {
    TrackInfo info;
    info.path = name;
    info.container = "ramp";
    info.codec = "ramp";
    info.note = spec.note;
    info.source = {spec.rate, spec.bits, spec.channels};
    info.delivered = info.source;
    info.delivered_is_dop = spec.dop;
    info.total_frames = spec.frames;
    if (is_dsd_name(name)) {
        info.source_is_dsd = true;
        info.source.bits = 1;
        info.delivered_is_dop = options.keep_dsd;
        // Without a requested rate the PCM rate follows the source's family: 2822400 divides by
        // 44100 and gives 88200, while 3072000 does not and gives 96000.
        const std::uint32_t pcm = options.pcm_rate.value_or(spec.rate % 44100 == 0 ? 88200 : 96000);
        // DoP packs 16 DSD bits into each 24-bit sample, so 2822400 becomes 176400. Only the
        // description changes: the samples stay the ramp, and total_frames counts delivered
        // frames.
        info.delivered = {options.keep_dsd ? spec.rate / 16 : pcm, 24, spec.channels};
    } else if (options.dsd_target) {
        info.delivered = {*options.dsd_target / 16, 24, spec.channels};
        info.delivered_is_dop = true;
    }
    return info;
}

}  // namespace

MediaLocation RampLibrary::add(const std::string& name, RampSpec spec) {
    std::lock_guard lock(shared_->mutex);
    // Adding a name again replaces its spec for later openings; decoders already open keep their
    // own copy.
    shared_->tracks[name] = spec;
    return MediaLocation{MediaLocation::File{name}};
}

MediaLocation RampLibrary::stream(const std::string& name, RampSpec spec) {
    add(name, spec);
    return MediaLocation{MediaLocation::Stream{name, engine::StreamState::create(std::nullopt)}};
}

void RampLibrary::set_dsd_header(std::uint32_t dsd_rate, std::uint16_t channels) {
    std::lock_guard lock(shared_->mutex);
    shared_->dsd_header = engine::player::DsdHeader{dsd_rate, channels};
}

std::vector<RampLibrary::Opening> RampLibrary::openings() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->openings;
}

engine::player::TrackOpeners RampLibrary::openers() {
    auto shared = shared_;
    auto stall = stall_;
    auto seeks = seeks_;
    engine::player::TrackOpeners openers;
    openers.open_decoder = [shared, stall, seeks](const MediaLocation& location,
                                                  const DecodeOptions& options) -> std::expected<Decoder, DecoderError> {
        const std::string name = location.path().string();
        RampSpec spec;
        {
            std::lock_guard lock(shared->mutex);
            // Recorded before the lookup, so openings() also lists attempts that fail.
            shared->openings.push_back({name, options});
            auto found = shared->tracks.find(name);
            if (found == shared->tracks.end()) return std::unexpected(DecoderError::unsupported("오디오 트랙이 없어요"));
            spec = found->second;
        }
        if (spec.fail_open) return std::unexpected(DecoderError::unsupported("오디오 트랙이 없어요"));
        TrackInfo info = info_for(name, spec, options);
        // The kind gets a copy of info first, because the next line moves the original into the
        // Decoder.
        auto kind = std::make_unique<RampKind>(info, spec, stall, seeks);
        return Decoder(std::move(info), std::nullopt, std::move(kind));
    };
    openers.read_dsd_header = [shared](const MediaLocation&) -> std::expected<engine::player::DsdHeader, DecoderError> {
        std::lock_guard lock(shared->mutex);
        // One header answers for every location, and until set_dsd_header() is called each read
        // fails.
        if (!shared->dsd_header) return std::unexpected(DecoderError::unsupported("DSD 머리글 없음"));
        return *shared->dsd_header;
    };
    return openers;
}

engine::player::TrackRequest request(MediaLocation location, std::uint64_t token, std::optional<float> gain_db) {
    return engine::player::TrackRequest{std::move(location), gain_db, std::chrono::nanoseconds(0), token};
}

}  // namespace test
