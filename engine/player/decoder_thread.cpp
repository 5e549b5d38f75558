/*
 * Decodes tracks one after another and writes their samples into a ring that the output plays
 * from. Each pass of run() looks for a command first, then writes what is pending, and decodes a
 * new block only once pending_ is used up. At a track's end prepare_next() opens the queued one
 * and joins it gaplessly or with a crossfade, or lets the input end. A seek asks the output for a
 * flush, moves or reopens the decoder and restarts the frame count from 0. The timeline, gain
 * events and failure notes are all keyed to that count or to track tokens, so they change together
 * with it.
 */
#include "engine/player/decoder_thread.h"

#include "support/log.h"
#include "support/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

namespace engine::player {

namespace {

constexpr std::string_view log_target = "engine::player";

namespace text {
// The placeholders of these texts are filled by position: crossfade, for one, takes the seconds as
// a floating-point number, then the path, then the source format. Reordering a text means
// reordering the arguments where it is logged.
constexpr std::string_view decode_ended = "디코딩 끝";
constexpr std::string_view decode_stopped = "디코딩 중단: {}";
constexpr std::string_view next_open_failed = "다음 곡을 열지 못함: {}";
constexpr std::string_view next_no_crossfade = "다음 곡 포맷이 달라 크로스페이드하지 않음: {}";
constexpr std::string_view next_not_joined = "다음 곡 포맷이 달라 이어 붙이지 않음: {} → 장치를 다시 열어야 함";
constexpr std::string_view gapless = "갭리스로 이어 붙임: {} ({})";
constexpr std::string_view crossfade = "크로스페이드로 이어 붙임 ({:.1f}초): {} ({})";
constexpr std::string_view preread_failed = "다음 곡을 풀다 멈춤: {}";
constexpr std::string_view next_changed = "다음 곡이 바뀌어 버퍼를 다시 채움";
constexpr std::string_view flush_timeout = "출력이 1초 안에 버퍼를 비우지 않았어요";
constexpr std::string_view reopen_failed = "탐색할 곡을 다시 열지 못함: {}";
constexpr std::string_view seeked = "탐색: {:.3f}초";
constexpr std::string_view clipped =
    "리샘플링 뒤 최대 크기를 넘어 잘린 샘플 {}개 (음원이 최대 크기까지 꽉 차 있을 때 샘플 사이 봉우리가 넘친다)";
}  // namespace text

std::string innermost_path(const MediaLocation& location) { return location.path().string(); }

// Whether the track's file is a download that has failed.
bool download_failed(const MediaLocation& location) {
    auto state = StreamRegistry::global().find(location.path());
    return state && state->error();
}

// A track without a gain still gets an event, with 0 dB, so that the gain of the track before it
// does not carry on.
GainEvent gain_event(std::uint64_t frame, std::optional<float> gain_db) { return GainEvent{frame, gain_db.value_or(0.0f)}; }

// Where the audible track stands, in its own frames, once `played` frames have been played.
std::uint64_t audible_position(const TimelineEntry& audible, std::uint64_t played,
                               const std::optional<Resampler>& resampler) {
    // Without a resampler a played frame is a track frame, hence the ratio 1 to 1.
    return position_frames(audible, played, resampler ? resampler->from_rate() : 1,
                           resampler ? resampler->to_rate() : 1);
}

// The decoder's frame for `frame` of a segment, held at the segment's end.
std::uint64_t segment_target(const SegmentBounds& bounds, std::uint64_t frame) {
    // With a segment from 1000 to 5000, frame 500 gives 1500 and frame 6000 gives 5000. Without an
    // end the sum is taken as it is.
    const std::uint64_t wanted = bounds.start + frame;
    return bounds.end && wanted >= *bounds.end ? *bounds.end : wanted;
}

}  // namespace

// Follows nested segments down to the location that is not one. The reference points into the
// argument, so it lives no longer than that does.
const MediaLocation& innermost(const MediaLocation& location) {
    const MediaLocation* at = &location;
    while (auto* segment = std::get_if<MediaLocation::Segment>(&at->form)) at = segment->inner.get();
    return *at;
}

// Two seconds at 44100 Hz give 88200 frames. A length too great for the integer is capped instead
// of overflowing; write_step() guards its own multiplication by the channels.
std::uint64_t crossfade_frames(std::chrono::nanoseconds length, std::uint32_t rate) {
    const double seconds = static_cast<double>(length.count()) / 1e9;
    return support::saturating_cast<std::uint64_t>(seconds * static_cast<double>(rate));
}

// The end counts only when the input has ended, the output has drained and the played frames have
// reached end_frame. input_ended is read first: its acquire pairs with the release in
// mark_input_ended(), which stores end_frame before it, so the end compared here belongs to that
// input.
bool playback_finished(const PlaybackShared& shared, const DecoderThreadShared& thread) {
    if (!shared.input_ended.load(std::memory_order_acquire)) return false;
    if (!shared.drained.load(std::memory_order_acquire)) return false;
    return shared.frames_played.load(std::memory_order_acquire) >= thread.end_frame.load(std::memory_order_acquire);
}

// Compares the time of the last look, stored by the cancel check in run(), with now. The limit of
// 100 ms spans several looks, so one late look does not make a waiting thread seem idle.
bool waits_for_download(const DecoderThreadShared& thread) {
    // Such a wait looks every few milliseconds (a file not there yet every 20 ms).
    constexpr std::chrono::milliseconds recent{100};
    const std::chrono::steady_clock::time_point look{
        std::chrono::steady_clock::duration(thread.download_wait_look.load(std::memory_order_relaxed))};
    return std::chrono::steady_clock::now() - look < recent;
}

// Decides whether the next track can go into the output as it is open now, without opening the
// device again. Rate, channels and DoP must match exactly; only the bit depth has some leeway.
bool joins_open_output(const TrackInfo& next, const output::FormatRequest& request, const output::OutputFormat& format,
                       bool exclusive, bool resampling) {
    const SourceFormat& t = next.delivered;
    // With a resampler the next track has to match the rate going into it, not the device's, since
    // the same resampler carries on across the join.
    if (t.rate != (resampling ? request.rate : format.rate)) return false;
    if (t.channels != format.channels) return false;
    if (next.delivered_is_dop != request.dop) return false;
    const std::uint16_t b = t.bits;
    const std::uint16_t a = request.bits;
    // A 32-bit float holds integers of up to 24 bits exactly. Exclusive output therefore takes it
    // only while both depths are within 24; shared output takes any depth.
    if (format.format == output::SampleFormat::Float32) return !exclusive || (b <= 24 && a <= 24);
    const std::uint16_t depth = device_depth(format.format);
    // A depth of 0 is accepted unless the device format is Int16. For a device depth of 24, tracks
    // of 16 and 24 bits fit and one of 32 does not.
    const auto fits = [&](std::uint16_t x) { return x != 0 ? x <= depth : format.format != output::SampleFormat::Int16; };
    return exclusive ? fits(b) && fits(a) : fits(b);
}

// channels_ is at least 1 because it divides sample counts throughout. It is read from p_, so p_
// has to be declared before it in the class.
DecoderThread::DecoderThread(Parts parts) : p_(std::move(parts)), channels_(std::max<std::uint64_t>(p_.format.channels, 1)) {}

void decoder_thread(DecoderThread thread) {
    // The state, with the decoder, the resampler and the producer ends, goes when this returns.
    // A failure thrown from below (out of memory in a decoder) ends this track's input like a
    // decoding failure; it must not end the process.
    try {
        thread.run();
    } catch (const std::exception& failure) {
        thread.abandon(failure.what());
    } catch (...) {
        thread.abandon("unknown exception");
    }
}

// Ends the input after an exception. Logging can throw as well, and is caught apart so that the
// two stores below still happen; without them playback_finished() would stay false.
void DecoderThread::abandon(const char* what) noexcept {
    try {
        support::log_error(log_target, text::decode_stopped, what);
    } catch (...) {
        // Nothing left to tell it with.
    }
    // After a flush still to come, nothing written so far will play.
    const bool flushing = awaiting_flush_ || p_.shared->flush_requested.load(std::memory_order_acquire);
    // With an end of 0 any played count reaches it. Otherwise the end is what the ring has taken,
    // so those samples still play out.
    p_.thread_shared->end_frame.store(flushing ? 0 : frames_written_, std::memory_order_release);
    p_.shared->input_ended.store(true, std::memory_order_release);
}

// ---- the pass loop ----

void DecoderThread::run() {
    set_current_playback(p_.shared);
    // Every wait of this thread for a download's bytes looks here, so that a stop can tell whether
    // the thread waits for the download; once stopped, it waits no more.
    const CancelWaitsScope looks([thread = p_.thread_shared] {
        thread->download_wait_look.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                         std::memory_order_relaxed);
        return thread->stopping.load(std::memory_order_acquire);
    });
    // The order of the checks matters: commands come before work, and pending samples before the
    // next block. ending_ is looked at only when pending_ is used up, so the input never ends
    // ahead of the track's last samples.
    while (true) {
        auto received = p_.commands.try_receive();
        if (!std::holds_alternative<detail::Empty>(received)) {
            if (handle_received(std::move(received)) == Flow::Leave) return;
        }
        // After the end there is nothing to decode, so the thread sleeps on the channel. A seek or
        // a newly queued track can clear input_ended and set the loop going again.
        if (p_.shared->input_ended.load(std::memory_order_acquire)) {
            if (handle_received(p_.commands.receive_for(p_.timings.ended_wait)) == Flow::Leave) return;
            continue;
        }
        if (pending_pos_ < pending_.size()) {
            if (write_step() == Flow::Leave) return;
            continue;
        }
        // The tail of the track is now written. Both flags are cleared before prepare_next(),
        // which may set them again. On this second call held_ is empty, so the queued track is
        // joined without a fade or the input ends.
        if (ending_) {
            const bool again = rejoin_;
            ending_ = false;
            rejoin_ = false;
            if (again && queued_) {
                prepare_next();
            } else {
                mark_input_ended();
            }
            continue;
        }
        // Drops the view of the last block before the decoder reuses its memory.
        pending_.clear();
        auto block = p_.decoder.next_block();
        if (!block) {
            // A stopped track's download may end with it: that is no failure of the track.
            if (p_.thread_shared->stopping.load(std::memory_order_acquire)) return;
            // A track cut by its failed download ends at what arrived; the download has told why.
            if (block.error().kind() != DecoderError::Kind::Io || !download_failed(p_.location))
                support::log_error(log_target, text::decode_stopped, block.error().display());
            // The note is kept under the current token, then the failure is treated like a normal
            // end, so the queued track still follows.
            p_.thread_shared->track_failure.set(p_.token, block.error().display());
            prepare_next();
            continue;
        }
        // No block and no error is the regular end of the track.
        if (!*block) {
            prepare_next();
            continue;
        }
        const Block samples = **block;
        // The resampler fills memory that pending_ owns. Without it pending_ only views the
        // decoder's block, which must be written or copied before next_block() is called again.
        if (p_.resampler) {
            pending_.fill([&](std::vector<std::int32_t>& out) { p_.resampler->process(samples, out); });
            p_.shared->resample_clips.store(p_.resampler->clipped(), std::memory_order_relaxed);
        } else {
            pending_.borrow(samples);
        }
        pending_pos_ = 0;
        // The resampler may have put out nothing for this block; the next pass then decodes more.
        if (pending_.empty()) continue;
        if (write_step() == Flow::Leave) return;
    }
}

// A closed channel means that the sender is gone and ends the thread like a stop. An empty result,
// such as a wait that ran out, changes nothing.
DecoderThread::Flow DecoderThread::handle_received(detail::Received<PlayerCommand> received) {
    if (std::holds_alternative<detail::Closed>(received)) return Flow::Leave;
    if (auto* command = std::get_if<PlayerCommand>(&received)) return handle_command(std::move(*command));
    return Flow::Go;
}

// end_frame has to be stored before input_ended: a reader that sees the flag then also sees the
// end belonging to it.
void DecoderThread::mark_input_ended() {
    support::log_info(log_target, text::decode_ended);
    p_.thread_shared->end_frame.store(frames_written_, std::memory_order_release);
    p_.shared->input_ended.store(true, std::memory_order_release);
}

// ---- writing ----

std::uint64_t DecoderThread::free_frames() const { return p_.sample_ring.free() / channels_; }

// Writes whole frames only, so the channels cannot shift against each other. With 7 free samples
// and 2 channels it offers 6. Returns samples, while frames_written_ counts frames and only those
// the ring took.
std::size_t DecoderThread::write_to_ring(std::span<const std::int32_t> samples) {
    const std::size_t fits = std::min<std::uint64_t>(free_frames() * channels_, samples.size() / channels_ * channels_);
    if (fits == 0) return 0;
    const std::size_t written = p_.sample_ring.write(samples.first(fits));
    frames_written_ += written / channels_;
    return written;
}

// Moves up to count samples from the front of held_ by way of scratch_, in chunks of whole frames:
// 8192 samples for 2 channels, 8190 for 6. Only what the ring took is erased, and a short write
// ends the loop because the ring is full.
std::size_t DecoderThread::move_held_to_ring(std::size_t count) {
    std::size_t moved = 0;
    constexpr std::size_t chunk = 8192;
    while (moved < count) {
        const std::size_t take = std::min(chunk / channels_ * channels_, count - moved);
        if (take == 0) break;
        scratch_.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take));
        const std::size_t written = write_to_ring(scratch_);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(written));
        moved += written;
        if (written < take) break;
    }
    return moved;
}

// Takes one step in writing pending_. While a crossfade lies ahead, the newest samples stay back
// in held_, as a sample in the ring can no longer be mixed with the next track.
DecoderThread::Flow DecoderThread::write_step() {
    if (awaiting_flush_ && !flush_taken()) return wait_for_room();

    std::uint64_t hold = 0;
    // No fade is prepared through a resampler or for DoP, whose samples cannot be mixed, nor while
    // a track's tail is going out. Two seconds of stereo at 44100 Hz hold back 176400 samples.
    if (queued_ && queued_->crossfade.count() != 0 && !p_.resampler && !p_.request.dop && !ending_) {
        const std::uint64_t frames = crossfade_frames(queued_->crossfade, p_.request.rate);
        hold = frames > std::numeric_limits<std::uint64_t>::max() / channels_ ? std::numeric_limits<std::uint64_t>::max()
                                                                             : frames * channels_;
    }
    if (hold != 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(queued_->crossfade).count();
        p_.thread_shared->crossfade_ms.store(support::clamp_cast<std::uint32_t>(ms), std::memory_order_relaxed);
    } else {
        p_.thread_shared->crossfade_ms.store(0, std::memory_order_relaxed);
    }

    // Samples already held go first even if the fade has since been dropped (hold is 0); writing
    // pending_ directly would put them out of order.
    if (hold != 0 || !held_.empty()) {
        // Only what exceeds the fade's length may leave, oldest first and in whole frames.
        const std::uint64_t beyond = held_.size() > hold ? held_.size() - hold : 0;
        const std::uint64_t n = std::min(free_frames() * channels_, beyond / channels_ * channels_);
        const std::size_t moved = move_held_to_ring(n);
        // New samples are taken in only once held_ is back within the fade's length, so it exceeds
        // that by one pending block at most. They are copied, which frees the decoder's block for
        // reuse.
        if (held_.size() <= hold && pending_pos_ < pending_.size()) {
            held_.insert(held_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), pending_.end());
            pending_pos_ = pending_.size();
            return Flow::Go;
        }
        if (moved != 0) return Flow::Go;
        return wait_for_room();
    }

    const std::size_t n = write_to_ring(pending_.samples().subspan(pending_pos_));
    pending_pos_ += n;
    // What did not fit waits for room now: another pass would only find the ring full again, and
    // the wait looks at the commands first.
    if (n == 0 || pending_pos_ < pending_.size()) return wait_for_room();
    return Flow::Go;
}

DecoderThread::Flow DecoderThread::wait_for_room() {
    // With room in the ring a short sleep is enough. With a full ring, or a flush still awaited,
    // the thread waits on the channel instead, so that a command wakes it at once.
    if (!awaiting_flush_ && free_frames() >= 1) {
        std::this_thread::sleep_for(p_.timings.room_sleep);
        return Flow::Go;
    }
    return handle_received(p_.commands.receive_for(p_.timings.full_wait));
}

// The output has taken the flush of a seek whose wait timed out: the new position starts now.
bool DecoderThread::flush_taken() {
    if (p_.shared->flush_requested.load(std::memory_order_acquire)) return false;
    awaiting_flush_ = false;
    // Done only now because the new position counts its frames from 0; earlier, the event and the
    // timeline entry would have been set against the old count.
    p_.gain_events.push(gain_event(0, p_.gain_db));
    p_.timeline->replace(TimelineEntry{p_.info, p_.location, p_.gain_db, 0, awaited_offset_, p_.token});
    return true;
}

// ---- joining ----

void DecoderThread::report_clips() {
    if (!p_.resampler) return;
    const std::uint64_t clipped = p_.resampler->clipped();
    // The resampler's count is a running total, so only the growth is logged: 12 reported before
    // and 15 now gives 3.
    if (clipped > clips_reported_) {
        support::log_warn(log_target, text::clipped, clipped - clips_reported_);
        clips_reported_ = clipped;
    }
}

// Gives up the fade and sends the held samples out as the track's tail. The caller must have put
// the next track back into queued_ first, since rejoin_ is set from it; run() then tries the join
// again once the tail is written.
void DecoderThread::release_held() {
    pending_.assign(held_.begin(), held_.end());
    held_.clear();
    pending_pos_ = 0;
    ending_ = true;
    rejoin_ = queued_.has_value();
}

// A resampler still holds the last samples, so its flush becomes pending_ and run() marks the end
// only after writing it. Otherwise end_frame would be too early and the tail would be cut.
void DecoderThread::end_input() {
    if (!p_.resampler) {
        mark_input_ended();
        return;
    }
    pending_.fill([&](std::vector<std::int32_t>& out) { p_.resampler->flush(out); });
    pending_pos_ = 0;
    ending_ = true;
    report_clips();
}

// Runs when the current track has no more blocks, or when a track is queued after the end. Held
// samples mean that a fade was prepared; without them the join is gapless. The next track is taken
// out of queued_ and put back wherever it is not joined, so it is not lost.
void DecoderThread::prepare_next() {
    std::optional<TrackRequest> next = std::exchange(queued_, std::nullopt);
    const bool resampling = p_.resampler.has_value();
    if (!held_.empty()) {
        if (!next) return release_held();
        // The fade was dropped after samples had been held back. They are written first, and the
        // join follows on the second call.
        if (next->crossfade.count() == 0) {
            queued_ = std::move(next);
            return release_held();
        }
        auto opened = p_.openers.open_decoder(next->location, p_.options);
        if (!opened) {
            support::log_warn(log_target, text::next_open_failed, opened.error().display());
            // With its fade at zero, write_step() holds nothing back for this track any more.
            next->crossfade = std::chrono::nanoseconds(0);
            queued_ = std::move(next);
            return release_held();
        }
        if (!joins_open_output(opened->info, p_.request, p_.format, p_.exclusive, resampling)) {
            support::log_info(log_target, text::next_no_crossfade, opened->info.source.display());
            next->crossfade = std::chrono::nanoseconds(0);
            queued_ = std::move(next);
            return release_held();
        }
        return crossfade_join(std::move(*next), std::move(*opened));
    }
    if (!next) return end_input();
    auto opened = p_.openers.open_decoder(next->location, p_.options);
    if (!opened) {
        support::log_warn(log_target, text::next_open_failed, opened.error().display());
        // The track stays queued though the input ends: after a seek back into the current track,
        // the join is tried again at its end.
        queued_ = std::move(next);
        return end_input();
    }
    if (!joins_open_output(opened->info, p_.request, p_.format, p_.exclusive, resampling)) {
        support::log_info(log_target, text::next_not_joined, opened->info.source.display());
        queued_ = std::move(next);
        return end_input();
    }
    gapless_join(std::move(*next), std::move(*opened));
}

// Has to run before adopt(), while p_.token and p_.info still name the ending track. It moves that
// track's failure to failed_before together with the junction, so that it is reported when
// playback gets there and not while the track's last samples are still to be heard.
void DecoderThread::keep_failure(std::uint64_t junction) {
    auto failure = p_.thread_shared->track_failure.get(p_.token);
    if (!failure) return;
    p_.thread_shared->failed_before.add(p_.token, p_.info.path, std::move(*failure), junction);
    p_.thread_shared->track_failure.clear();
}

// The info is copied before the decoder is moved from. The fields of next are copied too, as both
// joins still use them for the timeline afterwards.
void DecoderThread::adopt(TrackRequest& next, Decoder decoder) {
    p_.info = decoder.info;
    p_.decoder = std::move(decoder);
    p_.location = next.location;
    p_.token = next.token;
    p_.gain_db = next.gain_db;
}

void DecoderThread::gapless_join(TrackRequest next, Decoder decoder) {
    support::log_info(log_target, text::gapless, innermost_path(next.location), decoder.info.source.display());
    // Without a resampler the next track starts right after the last frame written. The resampler
    // is neither flushed nor reset here, so with one the junction comes from its own output count.
    std::uint64_t junction = frames_written_;
    if (p_.resampler) {
        junction = p_.resampler->output_frames();
        report_clips();
    }
    TrackInfo info = decoder.info;
    keep_failure(junction);
    adopt(next, std::move(decoder));
    p_.gain_events.push(gain_event(junction, next.gain_db));
    pending_.clear();
    pending_pos_ = 0;
    p_.timeline->append(TimelineEntry{std::move(info), next.location, next.gain_db, junction, 0, next.token});
}

// Mixes the end of held_ with the start of the next track and makes the result the new pending_.
// held_ must contain at least one whole frame, or the clamp would have an upper bound below its
// lower one.
void DecoderThread::crossfade_join(TrackRequest next, Decoder decoder) {
    const std::uint64_t h = held_.size() / channels_;
    // The fade is no longer than what is held: 88200 frames wanted with 30000 held gives a fade of
    // 30000.
    const std::uint64_t n = std::clamp<std::uint64_t>(crossfade_frames(next.crossfade, p_.request.rate), 1, h);

    // The start of the next track, at least the fade's length where it has that much.
    std::vector<std::int32_t> incoming;
    while (incoming.size() < n * channels_) {
        auto block = decoder.next_block();
        if (!block) {
            support::log_warn(log_target, text::preread_failed, block.error().display());
            break;
        }
        if (!*block) break;
        incoming.insert(incoming.end(), (*block)->begin(), (*block)->end());
    }
    support::log_info(log_target, text::crossfade, static_cast<double>(n) / static_cast<double>(p_.request.rate),
                      innermost_path(next.location), decoder.info.source.display());

    // Held frames beyond the fade pass unchanged ahead of it: 90000 held and a fade of 88200 leave
    // 1800.
    const std::uint64_t kept = h - n;
    std::vector<std::int32_t> joined;
    joined.reserve(h * channels_ + (incoming.size() > n * channels_ ? incoming.size() - n * channels_ : 0));
    joined.insert(joined.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(kept * channels_));
    for (std::uint64_t i = 0; i < n; ++i) {
        // The squares of cosine and sine add up to 1, which keeps the power even across the fade.
        // Half a frame is added to take each frame at its middle: for n = 4 the first gets about
        // 0.98 of the old track and 0.20 of the new, the last the reverse.
        const double x = (static_cast<double>(i) + 0.5) / static_cast<double>(n) * (std::numbers::pi / 2.0);
        const double fade_out = std::cos(x);
        const double fade_in = std::sin(x);
        for (std::uint64_t c = 0; c < channels_; ++c) {
            const std::size_t at = (i * channels_) + c;
            const double old_sample = held_[(kept * channels_) + at];
            // A next track shorter than the fade, or one whose reading broke off, counts as
            // silence from there on.
            const double new_sample = at < incoming.size() ? incoming[at] : 0.0;
            // Halfway both factors are about 0.71, so two loud samples can add up to 1.41 times
            // full scale; the cast holds the sum within the range.
            joined.push_back(support::saturating_cast<std::int32_t>(std::trunc(old_sample * fade_out + new_sample * fade_in)));
        }
    }
    // The last block read usually reaches past the fade. The decoder has moved beyond these
    // samples, so they would be missing if not passed on here.
    if (incoming.size() > n * channels_) {
        joined.insert(joined.end(), incoming.begin() + static_cast<std::ptrdiff_t>(n * channels_), incoming.end());
    }
    held_.clear();
    // The new track begins on the timeline where the fade starts, while its gain takes over in the
    // middle. With 1000000 frames written, 1800 kept and a fade of 88200, that is frame 1001800
    // and frame 1045900.
    const std::uint64_t junction = frames_written_ + kept;

    TrackInfo info = decoder.info;
    keep_failure(junction);
    adopt(next, std::move(decoder));
    p_.gain_events.push(gain_event(junction + n / 2, next.gain_db));
    pending_.assign(std::move(joined));
    pending_pos_ = 0;
    p_.timeline->append(TimelineEntry{std::move(info), next.location, next.gain_db, junction, 0, next.token});
}

// ---- commands ----

// Seeks within segment bounds; the result is the position within the segment.
SeekResult DecoderThread::seek_segment(std::uint64_t frame) {
    // To be called only when the decoder has a segment; the optional is dereferenced unchecked.
    SegmentBounds& bounds = *p_.decoder.segment;
    const std::uint64_t wanted = segment_target(bounds, frame);
    SeekResult reached = p_.decoder.seek(wanted);
    if (!reached) return reached;
    bounds.pos = *reached;
    // The decoder may land beside the target. With the start at 1000 and 1500 wanted, landing at
    // 1400 skips up to 1500 and returns 500; landing at 1600 skips nothing and returns 600.
    bounds.skip_until = std::max(wanted, *reached);
    return bounds.skip_until - bounds.start;
}

DecoderThread::Flow DecoderThread::handle_command(PlayerCommand command) {
    if (auto* seek_to = std::get_if<SeekCommand>(&command.what)) return seek(seek_to->frame, seek_to->token);
    if (std::holds_alternative<StopCommand>(command.what)) return Flow::Leave;

    std::optional<TrackRequest> next = std::move(std::get<QueueNextCommand>(command.what).next);
    const std::uint64_t played = p_.shared->frames_played.load(std::memory_order_acquire);
    const std::optional<TimelineEntry> audible = p_.timeline->audible(played);
    // The audible track can be an earlier one than p_.token, as decoding runs ahead of playback.
    // Which of them is heard decides below whether the new next track can simply be queued.
    const std::uint64_t audible_token = audible ? audible->token : p_.token;

    if (audible_token == p_.token) {
        queued_ = std::move(next);
        // If the tail is already going out, the join is tried again after it; run() checks that a
        // track is really queued.
        rejoin_ = ending_;
        if (queued_ && p_.shared->input_ended.load(std::memory_order_acquire)) {
            // Clear the end first: from here on no status can call the player finished, and a
            // `drained` the output sets from its last look at the old end no longer counts.
            p_.shared->input_ended.store(false, std::memory_order_release);
            if (p_.shared->drained.load(std::memory_order_acquire) &&
                played >= p_.thread_shared->end_frame.load(std::memory_order_acquire)) {
                // Everything has been played: the track stays queued and is not joined.
                p_.shared->input_ended.store(true, std::memory_order_release);
            } else {
                prepare_next();
            }
        }
        return Flow::Go;
    }

    // The thread has joined a track that is not heard yet.
    if (next && next->token == p_.token) return Flow::Go;
    // The ring may already hold the start of a track that is no longer wanted. Seeking the audible
    // track to where it stands now drops it through the flush, and the new choice is queued
    // afterwards, replacing whatever seek_decoder() queued again.
    support::log_info(log_target, text::next_changed);
    const std::uint64_t position = audible ? audible_position(*audible, played, p_.resampler) : 0;
    const Flow flow = seek(position, audible_token);
    // A QueueNext that came during the flush is newer than this one.
    if (!queued_during_flush_) queued_ = std::move(next);
    return flow;
}

// Empties the channel during a seek. Returns nothing on a stop or a closed channel, true if a
// later seek replaced the target, and false otherwise. Seek 100, QueueNext, Seek 900 gives frame
// 900 and true, with the track queued; a stop behind them gives nothing.
std::optional<bool> DecoderThread::take_into_seek(std::uint64_t& frame, std::uint64_t& token) {
    bool seeked = false;
    for (;;) {
        auto received = p_.commands.try_receive();
        if (std::holds_alternative<detail::Empty>(received)) return seeked;
        auto* command = std::get_if<PlayerCommand>(&received);
        if (!command) return std::nullopt;
        if (auto* again = std::get_if<SeekCommand>(&command->what)) {
            frame = again->frame;
            token = again->token;
            seeked = true;
        } else if (auto* queue = std::get_if<QueueNextCommand>(&command->what)) {
            queued_ = std::move(queue->next);
            queued_during_flush_ = true;
        } else {
            return std::nullopt;
        }
    }
}

DecoderThread::Flow DecoderThread::seek(std::uint64_t frame, std::uint64_t token) {
    // Copied now because provisional() replaces the timeline, and seek_decoder() still needs the
    // old entries to find an earlier track and its follower.
    const std::vector<TimelineEntry> before = p_.timeline->copy();
    const auto entry_of = [&](std::uint64_t wanted) {
        return std::find_if(before.begin(), before.end(), [&](const TimelineEntry& e) { return e.token == wanted; });
    };
    // Shows the target on the timeline before the decoder gets there. The entry starts at the
    // current played count, so the position reads as the target at once. An unknown token falls
    // back to the data of the current track.
    const auto provisional = [&](std::uint64_t target_frame, std::uint64_t target_token) {
        auto target = entry_of(target_token);
        p_.timeline->replace(TimelineEntry{target != before.end() ? target->info : p_.info,
                                           target != before.end() ? target->location : p_.location,
                                           target != before.end() ? target->gain_db : p_.gain_db,
                                           p_.shared->frames_played.load(std::memory_order_acquire), target_frame,
                                           target_token});
    };
    queued_during_flush_ = false;
    // Where playback stood, should the seek fail and the track not open again.
    const std::uint64_t played = p_.shared->frames_played.load(std::memory_order_acquire);
    const auto audible = p_.timeline->audible(played);
    const std::uint64_t was = audible ? audible_position(*audible, played, p_.resampler) : 0;
    // Must come before the flush, while the played count can still be compared with the old
    // junctions.
    p_.thread_shared->failed_before.settle(played);
    // A burst of seeks: only the last target matters, and a stop behind them ends the thread now.
    if (!take_into_seek(frame, token)) return Flow::Leave;
    provisional(frame, token);

    p_.shared->flush_requested.store(true, std::memory_order_release);
    p_.shared->input_ended.store(false, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + p_.timings.flush_limit;
    // Commands are still taken while waiting for the output, so a stop need not wait for the
    // flush.
    while (p_.shared->flush_requested.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        auto came = take_into_seek(frame, token);
        if (!came) return Flow::Leave;
        if (*came) provisional(frame, token);  // the latest seek wins
        std::this_thread::sleep_for(p_.timings.flush_step);
    }
    // Unlike a plain time-out, the request stays up: the output must still drop what it holds
    // before anything of the new position is written (see write_step).
    awaiting_flush_ = p_.shared->flush_requested.load(std::memory_order_acquire);
    if (awaiting_flush_) support::log_warn(log_target, text::flush_timeout);

    std::uint64_t landed = 0;
    for (;;) {
        landed = seek_decoder(before, frame, token, was);
        // Seeks that came meanwhile: nothing of this position has been written yet, so the last of
        // them needs no flush of its own.
        auto came = take_into_seek(frame, token);
        if (!came) return Flow::Leave;
        if (!*came) break;
        provisional(frame, token);
    }

    // The old count is still running, so the entry starts at it for now. flush_taken() later sets
    // the entry at 0, using the offset saved here, and sends the gain event.
    if (awaiting_flush_) {
        awaited_offset_ = landed;
        p_.timeline->replace(TimelineEntry{p_.info, p_.location, p_.gain_db,
                                           p_.shared->frames_played.load(std::memory_order_acquire), landed, p_.token});
        return Flow::Go;
    }
    p_.gain_events.push(gain_event(0, p_.gain_db));
    p_.timeline->replace(TimelineEntry{p_.info, p_.location, p_.gain_db, 0, landed, p_.token});
    return Flow::Go;
}

// Brings the decoder to the target and returns where it landed, in the track's own frames. It can
// run several times in one seek() with the same before, each time starting from the track that the
// last run left in p_.
std::uint64_t DecoderThread::seek_decoder(const std::vector<TimelineEntry>& before, std::uint64_t frame,
                                          std::uint64_t token, std::uint64_t was) {
    auto target = std::find_if(before.begin(), before.end(), [&](const TimelineEntry& e) { return e.token == token; });
    if (target != before.end() && token != p_.token) {
        // A track before the one being decoded: reopen it, and queue the one after it again.
        // Only once it has reopened: else the seek goes to the track being decoded, which must
        // not follow itself.
        auto reopened = p_.openers.open_decoder(target->location, p_.options);
        if (!reopened) {
            support::log_error(log_target, text::reopen_failed, reopened.error().display());
        } else {
            // Unless the newest word about the next track, during this seek, was another one or none.
            auto after = std::next(target);
            if (!queued_ && !queued_during_flush_ && after != before.end()) {
                // If A is heard while B is decoded, seeking in A reopens A and queues B behind it.
                // The old fade length is not in the timeline, so B follows without one.
                queued_ = TrackRequest{after->location, after->gain_db, std::chrono::nanoseconds(0), after->token};
            }
            p_.info = reopened->info;
            p_.decoder = std::move(*reopened);
            p_.location = target->location;
            p_.token = target->token;
            p_.gain_db = target->gain_db;
        }
    }

    // Nothing prepared for the old position may reach the ring, and frames_written_ starts over
    // because later junctions and the end are counted from the flush.
    pending_.clear();
    held_.clear();
    pending_pos_ = 0;
    frames_written_ = 0;
    ending_ = false;
    rejoin_ = false;
    if (p_.resampler) p_.resampler->reset();
    // The track is decoded anew from here, so an earlier failure no longer applies; it is noted
    // again if it recurs.
    p_.thread_shared->track_failure.clear();

    SeekResult reached = p_.decoder.segment ? seek_segment(frame) : p_.decoder.seek(frame);
    if (!reached) {
        support::log_error(log_target, "{}", reached.error().display());
        p_.thread_shared->seek_failure.set(p_.token, reached.error().display());
        return read_forward_after_failed_seek(frame, was);
    }
    p_.thread_shared->seek_failure.clear();
    support::log_info(log_target, text::seeked, static_cast<double>(*reached) / static_cast<double>(p_.info.delivered.rate));
    return *reached;
}

// A decoder whose seek failed stands wherever its search stopped. Opened afresh, the track reaches
// the target by reading forward: its frames before the target are dropped as a segment's are.
// Should it not open again, decoding goes on where the decoder stands, reported from where
// playback was.
std::uint64_t DecoderThread::read_forward_after_failed_seek(std::uint64_t frame, std::uint64_t was) {
    auto reopened = p_.openers.open_decoder(p_.location, p_.options);
    if (!reopened) {
        support::log_error(log_target, text::reopen_failed, reopened.error().display());
        return was;
    }
    // A track without a segment gets default bounds, just so that skip_until can drop the frames
    // before the target.
    SegmentBounds bounds = reopened->segment.value_or(SegmentBounds{});
    // The larger value is kept so that frames which the segment itself skips stay skipped. With
    // the start at 1000 and frame 500, skipping runs to 1500 and the result is 500.
    bounds.skip_until = std::max(bounds.skip_until, segment_target(bounds, frame));
    reopened->segment = bounds;
    p_.info = reopened->info;
    p_.decoder = std::move(*reopened);
    const std::uint64_t landed = bounds.skip_until - bounds.start;
    support::log_info(log_target, text::seeked, static_cast<double>(landed) / static_cast<double>(p_.info.delivered.rate));
    return landed;
}

// Holds one note at a time: a new one replaces the last, whichever track that belonged to.
void TrackNote::set(std::uint64_t token, std::string text) {
    std::lock_guard lock(mutex_);
    note_.emplace(token, std::move(text));
}

void TrackNote::clear() {
    std::lock_guard lock(mutex_);
    note_.reset();
}

std::optional<std::string> TrackNote::get(std::uint64_t token) const {
    std::lock_guard lock(mutex_);
    // A note for another track counts as none, so an old failure is not shown for the track asked
    // about.
    if (!note_ || note_->first != token) return std::nullopt;
    return note_->second;
}

// Numbers rise with each entry and are not reused, which is what forget() relies on.
void FailedTracks::add(std::uint64_t token, std::filesystem::path path, std::string error, std::uint64_t junction) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{FailedTrack{++numbered_, token, std::move(path), std::move(error)}, junction});
}

// Fixes the state before a seek restarts the count. Entries whose junction was not reached are
// dropped, since their ends were never heard; the rest are marked passed, because their junctions
// mean nothing in the new count. With 5000 played, a junction at 4000 stays and one at 6000 goes.
void FailedTracks::settle(std::uint64_t played) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [played](const Entry& e) { return !e.passed && played < e.junction; });
    for (Entry& e : entries_) e.passed = true;
}

// Returns copies and removes nothing, so the same failures come back on each call until forget()
// is told their numbers.
std::vector<FailedTrack> FailedTracks::passed(std::uint64_t played) const {
    std::lock_guard lock(mutex_);
    std::vector<FailedTrack> out;
    for (const Entry& e : entries_) {
        if (e.passed || played >= e.junction) out.push_back(e.track);
    }
    return out;
}

// Having seen entries up to 3, a caller forgets up to 3; a failure added meanwhile has number 4
// and stays.
void FailedTracks::forget(std::uint64_t up_to_number) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [up_to_number](const Entry& e) { return e.track.number <= up_to_number; });
}

}  // namespace engine::player
