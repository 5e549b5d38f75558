#pragma once
// The player of one track and the tracks joined to it later on the same output: Player::open
// decides how the track reaches the device (DoP or PCM, PCM-to-DSD, the negotiated output format,
// resampling, bit-depth reduction), starts the decoder thread and hands the track's SampleSource
// to the output; the other operations seek, pause, resume, stop, queue the next track and report.

#include "engine/decode/decoder.h"
#include "engine/dsp/settings.h"
#include "engine/media.h"
#include "engine/output/output.h"
#include "engine/player/playback_shared.h"
#include "engine/player/timeline.h"
#include "engine/resample/resample.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace engine::player {

struct TrackRequest {
    MediaLocation location;
    std::optional<float> gain_db;
    // Used when this track follows another one on the same Player; at most 10 s.
    std::chrono::nanoseconds crossfade{0};
    std::uint64_t token = 0;

    static constexpr std::chrono::nanoseconds max_crossfade = std::chrono::seconds(10);

    // The request with `crossfade` = d, held at 10 s.
    TrackRequest with_crossfade(std::chrono::nanoseconds d) &&;
};

// The decoder thread's waits: while its input has ended, while the ring is full, when room has
// appeared, and while a seek's flush is pending (in steps, up to a limit).
struct DecoderTimings {
    std::chrono::milliseconds ended_wait{30};
    std::chrono::milliseconds full_wait{20};
    std::chrono::milliseconds room_sleep{2};
    std::chrono::milliseconds flush_step{1};
    std::chrono::milliseconds flush_limit{1000};
};

// How long a stop waits for a decoder thread that reads a download, looking every `look`.
struct StopTimings {
    std::chrono::milliseconds look{2};
    std::chrono::milliseconds limit{500};
};

struct PlayerTimings {
    DecoderTimings decoder;
    StopTimings stop;
};

struct PlayerOptions {
    std::optional<std::uint32_t> pcm_to_dsd;  // highest DSD multiple for PCM-to-DSD; absent = off
    std::optional<std::uint32_t> upsample;    // upsampling limit in Hz (exclusive mode only)
    bool dsd_dop = false;                     // a DSF or DFF file may go to the device as DoP
    // Where the track starts: the decoder seeks there before it writes anything, so the output
    // never plays the track's beginning first.
    std::chrono::nanoseconds start{0};
    // The output is paused before it gets the track, so nothing is heard before a resume, which
    // starts at the track's (or the start position's) first frame.
    bool paused = false;
    bool dsd_48k_family = false;              // PCM-to-DSD may use the 48 kHz family
    ResampleFilter filter = ResampleFilter::LinearPhase;
    // The defaults are the playing values; tests shorten them.
    PlayerTimings timings;
    // Asked while the open waits for a download, and once the track is open: true when the open is
    // no longer wanted. It then fails at once with a Cancelled I/O error, before the output opens.
    WaitCancelled cancelled;
};

class PlayerError {
public:
    enum class Kind { Decoder = 0, Output = 1 };

    PlayerError(DecoderError error) : error_(std::move(error)) {}  // NOLINT: a PlayerError is either
    PlayerError(output::OutputError error) : error_(std::move(error)) {}   // NOLINT

    Kind kind() const { return error_.index() == 0 ? Kind::Decoder : Kind::Output; }
    const DecoderError* decoder_error() const { return std::get_if<DecoderError>(&error_); }
    const output::OutputError* output_error() const { return std::get_if<output::OutputError>(&error_); }
    // The held error's display text, with nothing added.
    std::string display() const;

private:
    std::variant<DecoderError, output::OutputError> error_;
};

enum class PlaybackState : std::uint8_t { Playing = 0, Paused = 1, Finished = 2, Stopped = 3 };

// A track its decoder gave up on before its end, which a joined track followed on the open output.
struct FailedTrack {
    std::uint64_t number = 0;  // 1, 2, ... per player, in the order the tracks failed
    std::uint64_t token = 0;
    std::filesystem::path path;  // its file
    std::string error;

    bool operator==(const FailedTrack&) const = default;
};

struct PlaybackStatus {
    TrackInfo info;  // the audible track
    // The output's failure, else that of the last seek in the audible track, if it failed.
    std::optional<std::string> error;
    std::chrono::nanoseconds position{0};
    std::optional<std::chrono::nanoseconds> duration;
    std::uint64_t underruns = 0;
    std::uint64_t resample_clips = 0;
    std::uint64_t token = 0;
    PlaybackState state = PlaybackState::Playing;
    // Finished because its decoder failed before the track's end; `error` says why.
    bool ended_by_failure = false;
    // Failed tracks that a joined track followed and that are no longer heard, oldest first: kept
    // until `Player::forget_failed_before`, so a reader that looks late still finds each of them.
    std::vector<FailedTrack> failed_before;
};

// The DSD rate and channel count from a DSF or DFF file's header.
struct DsdHeader {
    std::uint32_t dsd_rate = 0;
    std::uint16_t channels = 0;
};

// How the player opens tracks; tests put synthetic decoders here.
struct TrackOpeners {
    std::function<std::expected<Decoder, DecoderError>(const MediaLocation&, const DecodeOptions&)> open_decoder;
    std::function<std::expected<DsdHeader, DecoderError>(const MediaLocation&)> read_dsd_header;

    static TrackOpeners standard();
};

class Player {
public:
    static std::expected<Player, PlayerError> open(TrackRequest request, std::unique_ptr<output::AudioOutput> output,
                                                   bool exclusive, std::shared_ptr<DspShared> dsp,
                                                   const PlayerOptions& options,
                                                   const TrackOpeners& openers = TrackOpeners::standard());

    Player(Player&&) noexcept;
    Player& operator=(Player&&) noexcept;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    // Stops the player.
    ~Player();

    void seek(std::chrono::nanoseconds position);
    void stop();
    std::expected<void, PlayerError> pause();
    std::expected<void, PlayerError> resume();
    PlaybackStatus status() const;
    void queue_next(std::optional<TrackRequest> next);
    // The failed tracks of `status().failed_before` up to `number` have been told.
    void forget_failed_before(std::uint64_t number);
    // Every processing step that alters the source, as text lines.
    std::vector<std::string> signal_path() const;

    const TrackInfo& info() const;
    // The format the output was opened with, this player's conversion notes at the front.
    const output::OutputFormat& format() const;

private:
    struct Fields;
    explicit Player(std::unique_ptr<Fields> fields);
    std::unique_ptr<Fields> f_;
};

// Device depth of a sample format, as the bit-depth rule and the join rule count it.
std::uint16_t device_depth(output::SampleFormat format);

}  // namespace engine::player
