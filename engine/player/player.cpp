/*
 * Opens a track on an output device, starts playback, and describes in text what happens to the
 * samples on the way. The decode options are chosen first from the location and the device's
 * formats. The decoder is then opened and the output negotiated, with fallbacks to lower DSD rates
 * or PCM, and the remaining conversions are noted. After that the sample ring, command channel and
 * shared records are built; the decoder thread takes the writing end of the ring and the output
 * the reading end. An early failure returns an error instead of a player.
 */
#include "engine/player/player.h"

#include "engine/decode/dsd.h"
#include "engine/dsp/processor.h"
#include "engine/output/negotiate.h"
#include "engine/player/player_fields.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace engine::player {

namespace {

constexpr std::string_view log_target = "engine::player";

namespace text {
// These strings are fmt formats: the number and order of the placeholders must match the arguments
// where each one is used, also when a text is reworded.
constexpr std::string_view source = "원본: {} ({}, 컨테이너 {})";
constexpr std::string_view candidate_refused = "{}를 DoP로 보내지 못함: {}";
constexpr std::string_view candidate_not_exact = "{}를 DoP로 그대로 보내지 못함: {}";
constexpr std::string_view dop_to_pcm = "장치가 DoP를 그대로 받지 못해 PCM으로 변환해요: {}";
constexpr std::string_view depth_note = "비트 깊이 줄임: {} → {}bit ({}, 디더)";
constexpr std::string_view depth_log = "비트 깊이 줄임: {} → {}bit ({})";
constexpr std::string_view depth_from_bits = "{}bit";
constexpr std::string_view depth_from_lossy = "원본";
constexpr std::string_view depth_reason_bits = "장치가 {}bit를 지원하지 않음";
constexpr std::string_view depth_reason_lossy = "장치가 24bit 이상을 지원하지 않음";
// conversion_notes searches the notes from the negotiation for these two phrases to avoid telling
// a depth reduction twice, so they must keep matching the wording used there.
constexpr std::string_view depth_noted_1 = "비트 심도";
constexpr std::string_view depth_noted_2 = "비트 깊이";
constexpr std::string_view upsampling = "업샘플링";
constexpr std::string_view upsampling_label = "업샘플링 설정";
constexpr std::string_view resampling = "리샘플링";
constexpr std::string_view resampling_label = "장치가 {} kHz를 지원하지 않음";
constexpr std::string_view filter_short = "선형 위상, 짧은 필터";
constexpr std::string_view filter_minimum = "최소 위상";
constexpr std::string_view filter_part = ", {} 필터";
constexpr std::string_view rate_note = "{}: {} kHz → {} kHz ({}{})";
constexpr std::string_view rate_log = "{} 켬: {} kHz → {} kHz ({} 모드, {}, 필터 지연 {:.1f} ms)";
constexpr std::string_view crossfade_line = "크로스페이드: 곡이 바뀔 때 앞뒤 곡을 {}초 겹침";
constexpr std::string_view system_mixer = "출력 장치가 바뀌어 시스템 믹서로 재생 중 (USB DAC 연결이 끊김)";
constexpr std::string_view dsd_label = "DSD{}";
}  // namespace text

// Judges by the extension alone and ignores ASCII case, so "a.DSF" counts; the file is not read
// here.
bool is_dsd_file(const MediaLocation& location) {
    const std::string ext = location.path().extension().string();
    if (ext.size() != 4) return false;  // the dot and three bytes
    const std::string lower = support::ascii_lower(ext.substr(1));
    return lower == "dsf" || lower == "dff";
}

// Rate in kHz, shortest decimal: 44100 gives 44.1, 48000 gives 48.
std::string khz(std::uint32_t rate) { return fmt::format("{}", static_cast<double>(rate) / 1000.0); }

// Names a DSD rate by its multiple of 44100 or 48000: 2822400 / 44100 gives DSD64, while 3072000
// is no multiple of 44100 and gives 3072000 / 48000, also DSD64.
std::string dsd_label_of(std::uint32_t rate) {
    return fmt::format(text::dsd_label, rate % 44100 == 0 ? rate / 44100 : rate / 48000);
}

bool is_16_or_float(output::SampleFormat format) { return format == output::SampleFormat::Int16 || format == output::SampleFormat::Float32; }

// Rate, channel count and sample format must all match within one entry; a rate from one entry and
// a format from another do not add up to a match.
bool lists(const std::vector<output::SupportedFormat>& formats, std::uint32_t rate, std::uint16_t channels,
           bool (*usable)(output::SampleFormat)) {
    return std::any_of(formats.begin(), formats.end(), [&](const output::SupportedFormat& f) {
        return f.rate == rate && f.channels == channels && usable(f.format);
    });
}

// DoP packs 16 DSD bits and a marker byte into each 24-bit sample, so 16-bit integers are too
// narrow and float would not hand the bits on unchanged.
bool carries_dop(output::SampleFormat format) { return !is_16_or_float(format); }
// The looser test for DSD converted to PCM: unlike DoP, PCM may also go out as 16-bit integers.
bool not_float(output::SampleFormat format) { return format != output::SampleFormat::Float32; }

// A failed probe looks the same as a device that lists nothing. Callers read the empty list as
// "unknown": DoP and DSD targets are still tried, and no PCM rate is forced.
std::vector<output::SupportedFormat> probe_or_empty(output::AudioOutput& output) {
    auto formats = output.probe();
    if (!formats) return {};
    return std::move(*formats);
}

// One changed bit destroys DoP, so a negotiated format passes only in exclusive mode, at the
// requested rate and channel count, and without a single note, since a note tells of a deviation.
bool bit_exact_dop(const output::OutputFormat& format, const output::FormatRequest& request) {
    return format.share == output::ShareMode::Exclusive && format.notes.empty() && format.rate == request.rate &&
           format.channels == request.channels && carries_dop(format.format);
}

// The result goes straight after the label in rate_note, so it brings its own leading comma;
// linear phase, the unmarked case, adds nothing.
std::string filter_part(ResampleFilter filter) {
    switch (filter) {
        case ResampleFilter::LinearPhase: return {};
        case ResampleFilter::LinearPhaseShort: return fmt::format(text::filter_part, text::filter_short);
        case ResampleFilter::MinimumPhase: return fmt::format(text::filter_part, text::filter_minimum);
    }
    return {};
}

// Reads only the header, so that decide learns the DSD rate and channel count without opening a
// decoder.
std::expected<DsdHeader, DecoderError> dsd_header_of(const MediaLocation& location) {
    auto header = open_dsd_header(location);
    if (!header) return std::unexpected(header.error());
    return DsdHeader{header->dsd_rate(), static_cast<std::uint16_t>(header->channels())};
}

// The track as opened: its decoder and what the decisions read of it.
struct Opened {
    Decoder decoder;
    TrackInfo info;
    // Asks for what the decoder delivers, not for what the file holds. After a reopening with
    // other options the same call therefore yields a different request.
    output::FormatRequest request() const {
        return output::FormatRequest{info.delivered.rate, info.delivered.bits, info.delivered.channels, info.delivered_is_dop};
    }
};

}  // namespace

// The openers are passed around as a pair of functions, so a caller of Player::open can substitute
// both without touching the decisions made here.
TrackOpeners TrackOpeners::standard() { return TrackOpeners{engine::open_decoder, dsd_header_of}; }

// Works on an expiring request so that it can be chained while building one; lengths above
// max_crossfade are cut to it.
TrackRequest TrackRequest::with_crossfade(std::chrono::nanoseconds d) && {
    crossfade = std::min(d, max_crossfade);
    return std::move(*this);
}

std::string PlayerError::display() const {
    // The error holds either a decoder's or an output's failure; std::get would throw if the
    // output's were not there once the decoder's is ruled out.
    if (auto* decoder = decoder_error()) return decoder->display();
    return std::get<output::OutputError>(error_).text();
}

// Significant bits per sample, not storage size: Int24In32 takes 32 bits but counts as 24. Float32
// counts as 32 here, so conversion_notes tests it separately.
std::uint16_t device_depth(output::SampleFormat format) {
    switch (format) {
        case output::SampleFormat::Int16: return 16;
        case output::SampleFormat::Int24Packed: return 24;
        case output::SampleFormat::Int24In32: return 24;
        case output::SampleFormat::Int32: return 32;
        case output::SampleFormat::Float32: return 32;
        case output::SampleFormat::NativeDsd: return 24;
    }
    return 32;
}

namespace {

// What the decoder is asked for before the track opens: DoP, DSD-to-PCM at a listed rate, or
// PCM-to-DSD with the lower candidates to fall back to.
struct Decision {
    // The highest DSD candidate goes into decode.dsd_target; later_candidates holds the others in
    // falling order, for open_and_negotiate to use up from the front.
    DecodeOptions decode;
    std::vector<std::uint32_t> later_candidates;
};

// 1-5: the decision, from the location, the processing and what the device lists.
Decision decide(const TrackRequest& request, output::AudioOutput& output, bool exclusive, bool active,
                const PlayerOptions& options, const TrackOpeners& openers) {
    // The defaults mean plain decoding. Failures to read a header or open a probe decoder are not
    // reported here: the defaults stay, and open_and_negotiate opens the track and returns the
    // error if it recurs.
    Decision decision;
    DecodeOptions& decode = decision.decode;
    if (is_dsd_file(request.location)) {
        // DoP when the device can take it bit for bit, else DSD-to-PCM at a rate it lists.
        if (auto header = openers.read_dsd_header(request.location)) {
            // One DoP frame carries 16 DSD bits per channel, so the device has to run at a
            // sixteenth of the DSD rate: 2822400 becomes 176400. Active processing rules DoP out
            // because it would alter the packed bits.
            const std::uint32_t rate = header->dsd_rate;
            const std::uint16_t channels = header->channels;
            const auto formats = probe_or_empty(output);
            if (options.dsd_dop && exclusive && !active &&
                (formats.empty() || lists(formats, rate / 16, channels, carries_dop))) {
                decode.keep_dsd = true;
            } else if (exclusive && !formats.empty()) {
                // The higher PCM rate is preferred: for 2822400 first 176400, then 88200. If the
                // device lists neither, pcm_rate stays unset and the choice is left to the
                // decoder.
                if (lists(formats, rate / 16, channels, not_float)) {
                    decode.pcm_rate = rate / 16;
                } else if (lists(formats, rate / 32, channels, not_float)) {
                    decode.pcm_rate = rate / 32;
                }
            }
        }
    } else if (options.pcm_to_dsd && exclusive && !active) {
        // Opened only to learn the delivered rate and channel count; this decoder is dropped at
        // the end of the branch and open_and_negotiate opens the track again with the chosen
        // target.
        auto probe_track = openers.open_decoder(request.location, decode);
        if (probe_track && !probe_track->info.delivered_is_dop) {
            const auto formats = probe_or_empty(output);
            const SourceFormat pcm = probe_track->info.delivered;
            // The target stays in the source's rate family only if the option allows it: 96000
            // divides by 8000 but not by 11025 and gets base 48000, while 88200 gets 44100.
            // Without the option the base is 44100 for both.
            const std::uint32_t base =
                options.dsd_48k_family && pcm.rate % 8000 == 0 && pcm.rate % 11025 != 0 ? 48000 : 44100;
            std::vector<std::uint32_t> candidates;
            for (std::uint32_t multiple : {512u, 256u, 128u, 64u}) {
                // The option is an upper limit on the multiple. With 256 and base 44100 the
                // candidates are 11289600, 5644800 and 2822400, less those whose sixteenth the
                // device does not list.
                if (multiple > *options.pcm_to_dsd) continue;
                const std::uint32_t rate = multiple * base;
                if (formats.empty() || lists(formats, rate / 16, pcm.channels, carries_dop)) candidates.push_back(rate);
            }
            if (!candidates.empty()) {
                decode.dsd_target = candidates.front();
                decision.later_candidates.assign(candidates.begin() + 1, candidates.end());
            }
        }
    }
    return decision;
}

// The opened track and the output format negotiated for it.
struct Negotiated {
    Opened track;
    output::NegotiatedOutput result;
};

// 6-7: opens the track and negotiates the output, with the PCM-to-DSD and the DoP fall-backs.
// `decision.decode` ends as the options the track was opened with.
std::expected<Negotiated, PlayerError> open_and_negotiate(const TrackRequest& request, output::AudioOutput& output,
                                                          bool exclusive, const PlayerOptions& options,
                                                          const TrackOpeners& openers, Decision& decision) {
    DecodeOptions& decode = decision.decode;
    std::vector<std::uint32_t>& later_candidates = decision.later_candidates;
    // Reads `decode` by reference, so each call opens the track with the options as they stand
    // then. The info is copied out before the decoder is moved into the result.
    const auto open_track = [&]() -> std::expected<Opened, PlayerError> {
        auto decoder = openers.open_decoder(request.location, decode);
        if (!decoder) return std::unexpected(PlayerError(decoder.error()));
        TrackInfo info = decoder->info;
        return Opened{std::move(*decoder), std::move(info)};
    };
    auto track = open_track();
    // Asked before the open's own result is looked at, so a cancelled open is reported as
    // cancelled whether the decoder failed or succeeded.
    if (options.cancelled && options.cancelled()) {
        return std::unexpected(PlayerError(DecoderError::io(IoError{IoErrorKind::Cancelled, media_text::cancelled})));
    }
    if (!track) return std::unexpected(track.error());
    support::log_info(log_target, text::source, track->info.source.display(), track->info.codec, track->info.container);

    // Captures `track` itself, so after a reopening the next call negotiates for the new decoder's
    // delivered format.
    const auto negotiate = [&] { return output::negotiate_output(output, track->request(), exclusive, options.upsample); };
    auto result = negotiate();
    // Goes down the DSD candidates until one is accepted bit for bit. An output that opened
    // inexactly counts as a failure too, so it is stopped before the next attempt. From 11289600
    // the attempts run to 5644800, 2822400 and at last no target at all.
    while (decode.dsd_target) {
        if (result && bit_exact_dop(result->format, track->request())) break;
        const std::string label = dsd_label_of(*decode.dsd_target);
        if (!result) {
            support::log_warn(log_target, text::candidate_refused, label, result.error().text());
        } else {
            support::log_warn(log_target, text::candidate_not_exact, label, result->format.describe());
        }
        (void)output.stop();
        // With no candidate left the track is reopened without a DSD target, and the outcome of
        // that negotiation stands, error or not.
        if (later_candidates.empty()) {
            decode.dsd_target.reset();
        } else {
            decode.dsd_target = later_candidates.front();
            later_candidates.erase(later_candidates.begin());
        }
        track = open_track();
        if (!track) return std::unexpected(track.error());
        result = negotiate();
        if (!decode.dsd_target) break;
    }
    if (track->info.delivered_is_dop) {
        // Only an unsupported format is a reason to convert to PCM; other output errors are kept
        // and returned below, since another sample format would not cure them.
        const bool refused = !result && result.error().kind() == output::OutputError::Kind::UnsupportedFormat;
        const bool inexact = result && !bit_exact_dop(result->format, track->request());
        if (refused || inexact) {
            support::log_warn(log_target, text::dop_to_pcm,
                              refused ? result.error().text() : result->format.describe());
            (void)output.stop();
            // Both ways of getting DoP must be switched off before reopening, or the decoder would
            // deliver DoP again.
            decode.dsd_target.reset();
            decode.keep_dsd = false;
            track = open_track();
            if (!track) return std::unexpected(track.error());
            result = negotiate();
        }
    }
    if (!result) return std::unexpected(PlayerError(result.error()));
    return Negotiated{std::move(*track), std::move(*result)};
}

// What the notes step decides: the format with the conversion notes, the resampler and the rate
// the output runs at.
struct Conversion {
    output::OutputFormat format;
    std::optional<Resampler> resampler;
    std::uint32_t output_rate = 0;
    bool bit_reduced = false;
};

// 8-11: the conversion notes (resampling or upsampling, bit-depth reduction), logged as well.
std::expected<Conversion, PlayerError> conversion_notes(const TrackInfo& info, const output::NegotiatedOutput& result,
                                                        bool exclusive, const PlayerOptions& options) {
    const SourceFormat source = info.delivered;
    const bool dop = info.delivered_is_dop;
    // Starts from a copy of the negotiated format and from the source rate, which remains the
    // output rate when nothing is resampled.
    Conversion conversion{result.format, std::nullopt, source.rate, false};
    output::OutputFormat& format = conversion.format;
    const std::optional<std::uint32_t> resample_to = result.resample_rate;
    if (info.note) support::log_info(log_target, "{}", *info.note);

    bool upsampled = false;
    // Tells a wanted upsampling from a forced conversion: the new rate must be higher and among
    // those the upsampling setting yields for this source. Otherwise the note blames the device's
    // missing rate.
    if (resample_to && options.upsample && *resample_to > source.rate && exclusive && !dop) {
        const auto rates = output::upsample_candidates(source.rate, *options.upsample, {});
        upsampled = std::find(rates.begin(), rates.end(), *resample_to) != rates.end();
    }

    if (exclusive && !dop) {
        // A depth of 0 means the source has none to compare, as with lossy codecs; then only a
        // 16-bit output counts as a reduction. A 24-bit source on Int16 is reduced since 16 < 24.
        const std::uint16_t bits = source.bits;
        const std::uint16_t depth = device_depth(format.format);
        bool& bit_reduced = conversion.bit_reduced;
        if (bits != 0) {
            // Float32 represents integers exactly up to 24 bits, so a 24-bit source loses nothing
            // there but a 32-bit one does.
            bit_reduced = format.format == output::SampleFormat::Float32 ? bits > 24 : depth < bits;
        } else {
            bit_reduced = format.format == output::SampleFormat::Int16;
        }
        const bool already_noted = std::any_of(format.notes.begin(), format.notes.end(), [](const std::string& note) {
            return note.find(text::depth_noted_1) != std::string::npos || note.find(text::depth_noted_2) != std::string::npos;
        });
        if (bit_reduced && !already_noted) {
            const std::string from = bits != 0 ? fmt::format(text::depth_from_bits, bits) : std::string(text::depth_from_lossy);
            const std::string reason =
                bits != 0 ? fmt::format(text::depth_reason_bits, bits) : std::string(text::depth_reason_lossy);
            // Put in front of the negotiation's notes; the resampling note below goes in front of
            // this one, so the list reads rate, depth, then the rest.
            format.notes.insert(format.notes.begin(), fmt::format(text::depth_note, from, depth, reason));
            support::log_info(log_target, text::depth_log, from, depth, reason);
        }
    }

    if (resample_to) {
        auto made = Resampler::create(source.rate, *resample_to, source.channels, options.filter);
        // A resampler that cannot be made is passed on as an output error, because PlayerError
        // carries only decoder and output failures.
        if (!made) return std::unexpected(PlayerError(output::OutputError::other(made.error().text)));
        Resampler& resampler = conversion.resampler.emplace(std::move(*made));
        const std::string kind(upsampled ? text::upsampling : text::resampling);
        const std::string label =
            upsampled ? std::string(text::upsampling_label) : fmt::format(text::resampling_label, khz(source.rate));
        format.notes.insert(format.notes.begin(), fmt::format(text::rate_note, kind, khz(source.rate), khz(*resample_to),
                                                              label, filter_part(resampler.filter())));
        // The delay is counted in frames at the target rate: 480 frames at 48000 Hz are 10.0 ms.
        const double delay_ms = static_cast<double>(resampler.delay()) * 1000.0 / static_cast<double>(*resample_to);
        support::log_info(log_target, text::rate_log, kind, khz(source.rate), khz(*resample_to),
                          output::display_text(exclusive ? output::ShareMode::Exclusive : output::ShareMode::Shared), label, delay_ms);
        conversion.output_rate = *resample_to;
    }
    return conversion;
}

}  // namespace

std::expected<Player, PlayerError> Player::open(TrackRequest request, std::unique_ptr<output::AudioOutput> output,
                                                bool exclusive, std::shared_ptr<DspShared> dsp,
                                                const PlayerOptions& options, const TrackOpeners& openers) {
    // The openers read on this thread: their waits for a download hear the cancellation.
    const CancelWaitsScope cancel_waits(options.cancelled);
    // Looks through segments to the location they are cut from, so a part of a stream counts as
    // streaming too.
    const bool streaming = std::holds_alternative<MediaLocation::Stream>(innermost(request.location).form);
    Decision decision = decide(request, *output, exclusive, dsp->processing_active(), options, openers);
    auto negotiated = open_and_negotiate(request, *output, exclusive, options, openers, decision);
    if (!negotiated) return std::unexpected(negotiated.error());
    // Must follow the negotiation, which may stop the output between attempts, and precede play(),
    // so that a player opened paused makes no sound first.
    if (options.paused) {
        if (auto paused = output->pause(); !paused) return std::unexpected(PlayerError(paused.error()));
    }
    auto& track = negotiated->track;
    const TrackInfo& info = track.info;
    auto conversion = conversion_notes(info, negotiated->result, exclusive, options);
    if (!conversion) return std::unexpected(conversion.error());
    const SourceFormat source = info.delivered;
    const bool dop = info.delivered_is_dop;
    const DecodeOptions& decode = decision.decode;
    output::OutputFormat& format = conversion->format;
    std::optional<Resampler>& resampler = conversion->resampler;
    const bool bit_reduced = conversion->bit_reduced;
    const std::uint32_t output_rate = conversion->output_rate;

    // 12: the shared records.
    const std::uint64_t channels = source.channels;
    // Sized for the output rate, not the source's, because the decoder thread writes samples that
    // are already resampled.
    SampleRingEnds ring = make_sample_ring(SampleRing::capacity_for(output_rate, channels));
    auto shared = std::make_shared<PlaybackShared>();
    auto timeline = std::make_shared<Timeline>(
        TimelineEntry{info, request.location, request.gain_db, 0, 0, request.token});
    auto [sender, receiver] = detail::make_channel<PlayerCommand>();
    if (options.start > std::chrono::nanoseconds::zero()) {
        // Queued before the thread starts: its first pass seeks, before anything is written.
        sender.send(PlayerCommand{SeekCommand{seek_frame(info, options.start), request.token}});
        // Raised here because this seek bypasses the player's own seek call, which would otherwise
        // count it.
        shared->seek_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    auto [gain_events, processor] = DspProcessor::create(dsp, output_rate, channels, format.format);
    // Resampling and depth reduction leave values that must be rounded to the device's depth even
    // when no effect is active, so quantizing follows the processor's dither setting in these
    // cases.
    if (resampler || bit_reduced) processor->set_always_quantize(processor->dither());
    // Gives the first track its gain from frame 0, before the producer moves to the decoder
    // thread; a track without a gain plays at 0 dB.
    gain_events.push(GainEvent{0, request.gain_db.value_or(0.0f)});
    auto thread_shared = std::make_shared<DecoderThreadShared>();

    // 13: the decoder thread.
    const output::FormatRequest final_request = track.request();
    // One copy serves both the decoder thread and the player's fields, which outlive the local
    // `track`.
    const TrackInfo opened_info = info;
    // The shared records are copied in as shared pointers because the fields and the sample source
    // need them as well; the decoder, resampler, receiver and ring producer are moved, so from
    // here on only the thread may use them.
    DecoderThread thread(DecoderThread::Parts{
        .decoder = std::move(track.decoder),
        .info = opened_info,
        .commands = std::move(receiver),
        .format = format,
        .resampler = std::move(resampler),
        .location = request.location,
        .gain_db = request.gain_db,
        .gain_events = std::move(gain_events),
        .sample_ring = std::move(ring.producer),
        .shared = shared,
        .timeline = timeline,
        .thread_shared = thread_shared,
        .token = request.token,
        .options = decode,
        .request = final_request,
        .exclusive = exclusive,
        .openers = openers,
        .timings = options.timings.decoder,
    });
    std::optional<std::thread> handle;
    try {
        // Mutable so that the captured DecoderThread can be moved out. `done` keeps the shared
        // record alive for the final store, which comes after decoder_thread has returned.
        handle.emplace([thread = std::move(thread), done = thread_shared]() mutable {
            pthread_setname_np(pthread_self(), "decoder");
            decoder_thread(std::move(thread));
            done->thread_done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& failure) {
        return std::unexpected(PlayerError(output::OutputError::other(failure.code().message())));
    }

    // 14-15: the source goes to the output.
    std::unique_ptr<SampleProcessor> stage;
    // DoP goes to the output without a processing stage, because gain, dither or any other change
    // to the samples would break the packed DSD bits.
    if (!dop) stage = std::move(processor);
    SampleSource sample_source(SampleReader(std::move(ring.consumer), channels), shared,
                               SampleSource::start_threshold_for(output_rate, channels), dop, std::move(stage));
    // Destroying a std::thread that is still joinable terminates the process, so the handle has to
    // be detached before the error return.
    if (auto played = output->play(std::move(sample_source)); !played) {
        // The thread ends by itself once it finds the channel closed.
        handle->detach();
        return std::unexpected(PlayerError(played.error()));
    }

    // The last use of these locals: `format` and the shared pointers were copied for the thread
    // and the source above, so moving them earlier would have handed over empty values.
    auto fields = std::make_unique<Fields>(Fields{
        .info = opened_info,
        .commands = std::move(sender),
        .format = std::move(format),
        .output = std::move(output),
        .shared = std::move(shared),
        .timeline = std::move(timeline),
        .dsp = std::move(dsp),
        .thread_shared = std::move(thread_shared),
        .thread = std::move(handle),
        .source_rate = source.rate,
        .output_rate = output_rate,
        .paused = options.paused,
        .stopped = false,
        .streaming = streaming,
        .stop_timings = options.timings.stop,
    });
    return Player(std::move(fields));
}

std::vector<std::string> Player::signal_path() const {
    std::vector<std::string> lines;
    // The processing lines are left out for DoP, which passes no processing stage.
    if (!f_->info.delivered_is_dop) lines = f_->dsp->status_lines();
    // Picks the track by the frames already played, not by what is being decoded, which may be a
    // later track; without an entry the track opened first stands in.
    const auto audible = f_->timeline->audible(f_->shared->frames_played.load(std::memory_order_acquire));
    const TrackInfo& heard = audible ? audible->info : f_->info;
    if (heard.note) lines.push_back(*heard.note);
    lines.insert(lines.end(), f_->format.notes.begin(), f_->format.notes.end());
    if (const std::uint32_t ms = f_->thread_shared->crossfade_ms.load(std::memory_order_relaxed); ms != 0) {
        // Rounded to whole seconds with halves going up: 2500 ms reads as 3, 2400 ms as 2.
        lines.push_back(fmt::format(text::crossfade_line, static_cast<std::uint32_t>(std::lround(ms / 1000.0))));
    }
    if (f_->output->switched_to_system_mixer()) lines.emplace_back(text::system_mixer);
    return lines;
}

}  // namespace engine::player
