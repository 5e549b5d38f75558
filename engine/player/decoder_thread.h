#pragma once
// The decoder thread of a Player: decodes, resamples, writes whole frames into the SampleRing,
// joins queued tracks gaplessly or with a cross-fade, carries out seeks and keeps the timeline.
// Engine-internal: only the player includes it.

#include "engine/decode/decoder.h"
#include "engine/dsp/gain_events.h"
#include "engine/dsp/settings.h"
#include "engine/media.h"
#include "engine/output/output.h"
#include "engine/player/command_channel.h"
#include "engine/player/playback_shared.h"
#include "engine/player/player.h"
#include "engine/player/timeline.h"
#include "engine/resample/resample.h"
#include "engine/source.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace engine::player {

struct SeekCommand {
    std::uint64_t frame = 0;  // a frame of the audible track's delivered format
    std::uint64_t token = 0;  // the audible track's token
};
struct QueueNextCommand {
    std::optional<TrackRequest> next;  // absent = forget the queued track
};
struct StopCommand {};

struct PlayerCommand {
    std::variant<SeekCommand, QueueNextCommand, StopCommand> what;
};

using CommandSender = detail::Sender<PlayerCommand>;
using CommandReceiver = detail::Receiver<PlayerCommand>;

// A text told in the status of the track of one token. The lock is held only to swap or copy.
class TrackNote {
public:
    void set(std::uint64_t token, std::string text);
    void clear();
    std::optional<std::string> get(std::uint64_t token) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<std::uint64_t, std::string>> note_;
};

// The failed tracks that joined tracks followed, kept until the player's reader has told them.
// A track counts as left behind once the frames played reach the start of the track after it.
// The lock is held only to add, copy or drop entries.
class FailedTracks {
public:
    // At a join: the failed track is heard until `junction` (in frames played), the next from there.
    void add(std::uint64_t token, std::filesystem::path path, std::string error, std::uint64_t junction);
    // At a seek, with the frames played when it came: a track left behind by then stays to be
    // told; one still heard is played again or left by the seek itself, and goes.
    void settle(std::uint64_t played);
    // Those left behind once `played` frames have been played, oldest first.
    std::vector<FailedTrack> passed(std::uint64_t played) const;
    void forget(std::uint64_t up_to_number);

private:
    struct Entry {
        FailedTrack track;
        std::uint64_t junction = 0;
        bool passed = false;  // left behind before a seek, which counts frames from 0 again
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t numbered_ = 0;
};

// What the Player and its decoder thread share besides the timeline and PlaybackShared.
struct DecoderThreadShared {
    // Length in ms of the cross-fade being prepared; 0 when none.
    std::atomic<std::uint32_t> crossfade_ms{0};
    // frames_written when the input last ended: the output has played everything once
    // frames_played reaches it, whatever a `drained` left over from before a late join says.
    std::atomic<std::uint64_t> end_frame{0};
    // Set as the thread's last act, so that a stop can wait for it without joining.
    std::atomic<bool> thread_done{false};
    // When the thread last looked, from inside a wait for a download's bytes, whether to give up
    // (steady clock, nanoseconds since its epoch): a stop tells a thread that waits for the
    // download from one that is merely busy.
    std::atomic<std::int64_t> download_wait_look{0};
    // Set by a stop before it tells the thread: a wait for a download's bytes gives up, and what
    // fails after that is the stop's doing, no decoding failure.
    std::atomic<bool> stopping{false};

    // The failure of the last seek, told in the status of the track it was meant for until a
    // later seek lands.
    TrackNote seek_failure;
    // The decoder's failure that ended a track before its end, told in its status once it has
    // played out, not as a track heard to its end; a seek plays the track again.
    TrackNote track_failure;
    // Such a failure when a joined track followed: the status of that track tells it instead.
    FailedTracks failed_before;
};

// Whether the thread is waiting for a download's bytes: it looked from such a wait just now.
bool waits_for_download(const DecoderThreadShared& thread);

// The input has ended and the output has played all of it.
bool playback_finished(const PlaybackShared& shared, const DecoderThreadShared& thread);

// Whether a track with `next` may follow on the open output (no reopening).
bool joins_open_output(const TrackInfo& next, const output::FormatRequest& request, const output::OutputFormat& format,
                       bool exclusive, bool resampling);

// The location inside any segments.
const MediaLocation& innermost(const MediaLocation& location);

// Frames of a cross-fade length at `rate`, truncated toward zero and saturating.
std::uint64_t crossfade_frames(std::chrono::nanoseconds length, std::uint32_t rate);

// Decoded samples not yet written. A plain block stays where the decoder put it, borrowed until
// the decoder's next call, and is written into the ring from there; resampled, joined and
// released samples live in storage of their own, whose capacity is kept between blocks.
class PendingSamples {
public:
    PendingSamples() = default;
    // A copy's view would point into the original's storage.
    PendingSamples(const PendingSamples&) = delete;
    PendingSamples& operator=(const PendingSamples&) = delete;
    PendingSamples(PendingSamples&&) noexcept = default;
    PendingSamples& operator=(PendingSamples&&) noexcept = default;

    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }
    std::span<const std::int32_t> samples() const noexcept { return view_; }
    auto begin() const noexcept { return view_.begin(); }
    auto end() const noexcept { return view_.end(); }

    void clear() noexcept {
        view_ = {};
        owned_.clear();
    }
    // The caller must be done with the block before it calls the decoder again.
    void borrow(Block block) noexcept {
        owned_.clear();
        view_ = block;
    }
    // Empties the own storage and hands it to `fill`, which appends to it (the resampler).
    template <typename F>
    void fill(F&& fill) {
        clear();
        std::forward<F>(fill)(owned_);
        view_ = owned_;
    }
    template <typename It>
    void assign(It first, It last) {
        owned_.assign(first, last);
        view_ = owned_;
    }
    void assign(std::vector<std::int32_t> samples) noexcept {
        owned_ = std::move(samples);
        view_ = owned_;
    }

private:
    std::span<const std::int32_t> view_;
    std::vector<std::int32_t> owned_;
};

class DecoderThread {
public:
    struct Parts {
        Decoder decoder;
        TrackInfo info;
        CommandReceiver commands;
        output::OutputFormat format;
        std::optional<Resampler> resampler;
        MediaLocation location;
        std::optional<float> gain_db;
        GainEventProducer gain_events;
        SampleRingProducer sample_ring;
        std::shared_ptr<PlaybackShared> shared;
        std::shared_ptr<Timeline> timeline;
        std::shared_ptr<DecoderThreadShared> thread_shared;
        std::uint64_t token = 0;
        DecodeOptions options;
        output::FormatRequest request;
        bool exclusive = false;
        TrackOpeners openers;
        DecoderTimings timings;
    };

    explicit DecoderThread(Parts parts);

    void run();
    // Ends the input after `run` failed with an exception: what was written plays to its end.
    void abandon(const char* what) noexcept;

private:
    enum class Flow { Go, Leave };

    Flow handle_command(PlayerCommand command);
    // Takes every command queued by now into a seek under way: a later seek replaces its target,
    // a QueueNext its queued track; a Stop or a closed channel ends the thread. Whether a seek came.
    std::optional<bool> take_into_seek(std::uint64_t& frame, std::uint64_t& token);
    Flow handle_received(detail::Received<PlayerCommand> received);
    void prepare_next();
    Flow seek(std::uint64_t frame, std::uint64_t token);
    // Reopens the target's track when it is one before the track being decoded and seeks the
    // decoder; the frame landed on.
    // `was`: the position in the audible track when the seek came.
    std::uint64_t seek_decoder(const std::vector<TimelineEntry>& before, std::uint64_t frame, std::uint64_t token,
                               std::uint64_t was);
    // After a failed seek: the track opened afresh and read forward to `frame`.
    std::uint64_t read_forward_after_failed_seek(std::uint64_t frame, std::uint64_t was);
    SeekResult seek_segment(std::uint64_t frame);
    Flow write_step();
    Flow wait_for_room();
    bool flush_taken();

    void release_held();
    void end_input();
    void mark_input_ended();
    void gapless_join(TrackRequest next, Decoder decoder);
    void crossfade_join(TrackRequest next, Decoder decoder);
    // Before a join whose next track is heard from `junction`: the failure of the track being left.
    void keep_failure(std::uint64_t junction);
    void adopt(TrackRequest& next, Decoder decoder);
    void report_clips();
    std::size_t write_to_ring(std::span<const std::int32_t> samples);
    std::size_t move_held_to_ring(std::size_t count);
    std::uint64_t free_frames() const;

    Parts p_;
    std::uint64_t channels_;
    PendingSamples pending_;
    std::size_t pending_pos_ = 0;
    std::deque<std::int32_t> held_;
    std::vector<std::int32_t> scratch_;
    std::optional<TrackRequest> queued_;
    std::uint64_t clips_reported_ = 0;
    std::uint64_t frames_written_ = 0;
    bool ending_ = false;
    bool rejoin_ = false;
    // A QueueNext came during the last seek: the newest word about the next track.
    bool queued_during_flush_ = false;
    // A seek whose flush the output has not taken yet: nothing is written until it has, and the
    // seek's gain event and time line start then.
    bool awaiting_flush_ = false;
    std::uint64_t awaited_offset_ = 0;
};

// The body of the thread "decoder".
void decoder_thread(DecoderThread thread);

}  // namespace engine::player
