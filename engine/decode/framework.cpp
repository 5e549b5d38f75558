#include "engine/decode/framework.h"

#include "engine/decode/container_length.h"
#include "engine/decode/flac_frames.h"
#include "engine/decode/format_conform.h"
#include "engine/decode/ogg_early_pages.h"
#include "engine/frame_math.h"
#include "engine/decode/opus.h"
#include "platform/ffmpeg.h"
#include "support/numeric.h"
#include "support/sample_buffer.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/vorbis_parser.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

namespace engine {

namespace ff = platform::ffmpeg;

namespace {

constexpr int io_buffer_size = 65536;
// The frames FFmpeg's MP3 decoder puts out ahead of the encoder's, trimmed at the start with the
// LAME tag's delay.
constexpr std::uint64_t mp3_decoder_delay = 529;
// The raw FLAC bytes our frame splitter cuts come in chunks of this size at most (FFmpeg's own
// 1 KB meant a packet, an allocation and a copy for every KB of the stream). Each read still
// returns what has arrived, so a growing file is not waited on for more.
constexpr const char* flac_raw_chunk = "16384";

std::span<const std::uint8_t> bytes_of(const AVPacket& packet) {
    return {packet.data, static_cast<size_t>(std::max(packet.size, 0))};
}

namespace text {
constexpr std::string_view no_audio_track = "오디오 트랙이 없어요";
constexpr std::string_view no_codec_params = "오디오 코덱 정보가 없어요";
constexpr std::string_view unknown_rate = "샘플레이트를 알 수 없어요";
constexpr std::string_view unknown_channels = "채널 수를 알 수 없어요";
constexpr std::string_view float_note = "실수 → 정수 변환 ({}bit 실수 원본)";
}  // namespace text

// ---- the codecs ----------------------------------------------------------------------------------

// An FFmpeg decoder for one of the allowed codec ids.
class FfmpegCodec final : public AudioCodec {
public:
    static std::expected<std::unique_ptr<AudioCodec>, CodecFailure> make(const AVCodecParameters& params,
                                                                         const AVRational& packet_time_base,
                                                                         bool crc_checked = false) {
        const AVCodec* codec = avcodec_find_decoder(params.codec_id);
        if (!codec) {
            return std::unexpected(CodecFailure{CodecFailure::Kind::Unsupported,
                                                fmt::format("no decoder for codec {}", avcodec_get_name(params.codec_id))});
        }
        auto self = std::unique_ptr<FfmpegCodec>(new FfmpegCodec(params.codec_id));
        self->context_.reset(avcodec_alloc_context3(codec));
        if (!self->context_) return std::unexpected(CodecFailure{CodecFailure::Kind::Other, "out of memory"});
        if (int rc = avcodec_parameters_to_context(self->context_.get(), &params); rc < 0) {
            return std::unexpected(CodecFailure{CodecFailure::Kind::Other, ff::error_text(rc)});
        }
        // Frames then carry timestamps that account for the samples the codec trims.
        self->context_->pkt_timebase = packet_time_base;
        // A damaged FLAC frame must be refused rather than played as noise (by its CRC-16, unless
        // that was checked already).
        if (params.codec_id == AV_CODEC_ID_FLAC) {
            self->context_->err_recognition |= AV_EF_EXPLODE | (crc_checked ? 0 : AV_EF_CRCCHECK);
        }
        if (int rc = avcodec_open2(self->context_.get(), codec, nullptr); rc < 0) {
            return std::unexpected(CodecFailure{CodecFailure::Kind::Unsupported, ff::error_text(rc)});
        }
        return self;
    }

    void reset() override { avcodec_flush_buffers(context_.get()); }
    std::string_view short_name() const override { return avcodec_get_name(codec_id_); }
    std::string_view long_name() const override {
        const AVCodecDescriptor* d = avcodec_descriptor_get(codec_id_);
        return d && d->long_name ? d->long_name : short_name();
    }

    std::expected<std::span<AVFrame* const>, CodecFailure> decode(const AVPacket& packet) override {
        return run(&packet);
    }
    std::expected<std::span<AVFrame* const>, CodecFailure> finish() override { return run(nullptr); }

private:
    explicit FfmpegCodec(AVCodecID id) : codec_id_(id) {}

    std::expected<std::span<AVFrame* const>, CodecFailure> run(const AVPacket* packet) {
        ready_.clear();
        int rc = avcodec_send_packet(context_.get(), packet);
        if (rc < 0 && rc != AVERROR_EOF) return std::unexpected(failure(rc));
        for (;;) {
            if (ready_.size() == pool_.size()) pool_.emplace_back(av_frame_alloc());
            AVFrame* frame = pool_[ready_.size()].get();
            if (!frame) return std::unexpected(CodecFailure{CodecFailure::Kind::Other, "out of memory"});
            av_frame_unref(frame);
            rc = avcodec_receive_frame(context_.get(), frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            // Frames handed out before a failure on the same packet are sound (the last FLAC
            // frame, then the tag after it): they are delivered, and the rest of the packet goes.
            if (rc < 0 && !ready_.empty()) break;
            if (rc < 0) return std::unexpected(failure(rc));
            // FFmpeg's MP3 decoder learns a frame's rate only after it made the frame, which so
            // carries the rate of the frame before: its context has the frame's own.
            if (codec_id_ == AV_CODEC_ID_MP3) frame->sample_rate = context_->sample_rate;
            ready_.push_back(frame);
        }
        // After draining, the decoder takes packets again only once flushed.
        if (!packet) avcodec_flush_buffers(context_.get());
        return std::span<AVFrame* const>(ready_);
    }

    static CodecFailure failure(int rc) {
        const bool damaged = rc == AVERROR_INVALIDDATA || rc == AVERROR_BUG2 || rc == AVERROR(EINVAL);
        return CodecFailure{damaged ? CodecFailure::Kind::Damaged : CodecFailure::Kind::Other, ff::error_text(rc)};
    }

    AVCodecID codec_id_;
    ff::CodecContext context_;
    std::vector<ff::Frame> pool_;
    std::vector<AVFrame*> ready_;
};

// FFmpeg's Vorbis decoder, whose packets we can count without decoding them: a packet decodes to
// a quarter of its own block plus a quarter of the one before, which the packets' modes tell,
// except the first after the start or a reset, which only primes the decoder.
class VorbisCodec final : public AudioCodec {
public:
    static std::expected<std::unique_ptr<AudioCodec>, CodecFailure> make(const AVCodecParameters& params,
                                                                         const AVRational& packet_time_base) {
        auto inner = FfmpegCodec::make(params, packet_time_base);
        if (!inner) return inner;
        // Without the headers to go by, no counting: the packets are decoded.
        AVVorbisParseContext* parser = params.extradata ? av_vorbis_parse_init(params.extradata, params.extradata_size) : nullptr;
        ff::Packet before(av_packet_alloc());
        if (!parser || !before) {
            av_vorbis_parse_free(&parser);
            return inner;
        }
        return std::unique_ptr<AudioCodec>(new VorbisCodec(std::move(*inner), parser, std::move(before)));
    }
    ~VorbisCodec() override { av_vorbis_parse_free(&parser_); }

    void reset() override {
        inner_->reset();
        link_primes_ = false;
        // After packets passed over, the next decode primes with the one before it, as a decode
        // straight through did. After a seek the packet before is another.
        prime_ = before_skipped_ && before_->size > 0;
    }
    std::string_view short_name() const override { return inner_->short_name(); }
    std::string_view long_name() const override { return inner_->long_name(); }

    std::expected<std::span<AVFrame* const>, CodecFailure> decode(const AVPacket& packet) override {
        // What the priming packet itself yields is what a reset costs: nothing to keep. Should it
        // fail, the packet is decoded all the same.
        if (std::exchange(prime_, false)) (void)inner_->decode(*before_.get());
        keep_as_before(packet, false);
        // A chained link's identification header starts the decoder afresh, whose first audio
        // packet after it, as at the very start, only primes it: what FFmpeg puts out for it
        // there is no audio of the link.
        if (vorbis_header_type(bytes_of(packet)) == 1) {
            link_primes_ = true;
        } else if (packet.size > 0 && (packet.data[0] & 1) == 0 && std::exchange(link_primes_, false)) {
            auto primed = inner_->decode(packet);
            if (!primed) return primed;
            return std::span<AVFrame* const>();
        }
        return inner_->decode(packet);
    }
    std::expected<std::span<AVFrame* const>, CodecFailure> finish() override { return inner_->finish(); }

    std::optional<std::uint64_t> skip(const AVPacket& packet, std::uint64_t at_most) override {
        // A packet that trims its own samples is decoded, so that the trims are the codec's.
        if (packet.size <= 0 || av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, nullptr)) return std::nullopt;
        // The parser knows the block before from the packet before, decoded or passed over.
        const bool first = before_->size == 0;
        if (!first && !parsed_before_) parse(*before_.get());
        const int frames = parse(packet);
        if (frames < 0 || (!first && static_cast<std::uint64_t>(frames) > at_most)) {
            parsed_before_ = false;
            return std::nullopt;
        }
        if (!keep_as_before(packet, true)) return std::nullopt;
        return first ? 0 : static_cast<std::uint64_t>(frames);
    }

private:
    VorbisCodec(std::unique_ptr<AudioCodec> inner, AVVorbisParseContext* parser, ff::Packet before)
        : inner_(std::move(inner)), parser_(parser), before_(std::move(before)) {}

    int parse(const AVPacket& packet) {
        int flags = 0;  // header packets (a chained link's) count no frames and are no failure
        return av_vorbis_parse_frame_flags(parser_, packet.data, packet.size, &flags);
    }
    bool keep_as_before(const AVPacket& packet, bool skipped) {
        av_packet_unref(before_.get());
        before_skipped_ = parsed_before_ = skipped;
        return av_packet_ref(before_.get(), &packet) >= 0;
    }

    std::unique_ptr<AudioCodec> inner_;
    AVVorbisParseContext* parser_;
    ff::Packet before_;  // the packet before the next one
    bool before_skipped_ = false;  // `before_` was passed over, not decoded
    bool parsed_before_ = false;   // the parser has seen `before_` last
    bool prime_ = false;
    bool link_primes_ = false;  // a link's header was decoded, and no audio packet since
};

bool is_allowed_ffmpeg_codec(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_MP3:  // layer 3 only: MP1 and MP2 have ids of their own
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_ALAC:
        case AV_CODEC_ID_VORBIS:
        case AV_CODEC_ID_PCM_S8:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_U16LE:
        case AV_CODEC_ID_PCM_U16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_U24LE:
        case AV_CODEC_ID_PCM_U24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_U32LE:
        case AV_CODEC_ID_PCM_U32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_F64BE:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_PCM_MULAW:
            return true;
        default:
            return false;
    }
}

// ---- the byte source under FFmpeg ----------------------------------------------------------------

// Hands FFmpeg the bytes of one media source and keeps the real I/O error, since FFmpeg only
// passes an int back, until a read goes through again.
class AvioSource {
public:
    explicit AvioSource(std::unique_ptr<MediaSource> source) : source_(std::move(source)) {}

    // The context reading through this source, whose own error mark a good read clears too.
    void attach(AVIOContext* io) { io_ = io; }

    static int read(void* opaque, uint8_t* buffer, int size) {
        return static_cast<AvioSource*>(opaque)->on_read(buffer, size);
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        return static_cast<AvioSource*>(opaque)->on_seek(offset, whence);
    }

    const std::optional<IoError>& error() const { return error_; }
    std::optional<std::uint64_t> byte_len() const { return source_->byte_len(); }

private:
    int on_read(uint8_t* buffer, int size) noexcept {
        try {
            auto got = source_->read(std::as_writable_bytes(std::span(buffer, static_cast<size_t>(size))));
            if (!got) {
                error_ = got.error();
                // A wait given up for a newer command is an exit asked for, not a failed read.
                return got.error().kind == IoErrorKind::Cancelled ? AVERROR_EXIT : AVERROR(EIO);
            }
            // A read that went through ends whatever failed before (a download that stalled for a
            // while, then a seek): the end of the file is then just the end. Seeks leave the error
            // alone: FFmpeg seeks back itself after a failed read, before it reports the failure.
            error_.reset();
            if (io_) io_->error = 0;
            if (*got == 0) return AVERROR_EOF;
            return static_cast<int>(*got);
        } catch (...) {
            error_ = IoError{IoErrorKind::Other, "read failed"};
            return AVERROR(EIO);
        }
    }

    int64_t on_seek(int64_t offset, int whence) noexcept {
        try {
            const auto asked = platform::ffmpeg::avio_seek(whence, source_->byte_len());
            if (asked.answer) return *asked.answer;
            const SeekFrom from = asked.origin == SEEK_SET   ? SeekFrom::Start
                                  : asked.origin == SEEK_CUR ? SeekFrom::Current
                                                             : SeekFrom::End;
            auto pos = source_->seek(from, offset);
            if (!pos) {
                // A seek before the start is FFmpeg's to handle; a failed download is ours to report.
                if (pos.error().kind != IoErrorKind::InvalidInput) error_ = pos.error();
                return AVERROR(EIO);
            }
            return static_cast<int64_t>(*pos);
        } catch (...) {
            return -1;
        }
    }

    std::unique_ptr<MediaSource> source_;
    std::optional<IoError> error_;
    AVIOContext* io_ = nullptr;
};

// ---- the framework decoder -----------------------------------------------------------------------

struct Location {
    const std::filesystem::path* path = nullptr;
    bool growing = false;
    std::shared_ptr<StreamState> download;  // while growing
};

Location innermost(const MediaLocation& location) {
    const MediaLocation* at = &location;
    while (auto* segment = std::get_if<MediaLocation::Segment>(&at->form)) at = segment->inner.get();
    auto* stream = std::get_if<MediaLocation::Stream>(&at->form);
    return {&at->path(), stream != nullptr, stream ? stream->state : nullptr};
}

// The container short names the rest of the program knows, by FFmpeg's demuxer name.
std::optional<std::string_view> container_name(std::string_view demuxer) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> names{{
        {"wav", "wave"},
        {"aiff", "aiff"},
        {"ogg", "ogg"},
        {"matroska,webm", "mkv"},
        {"mov,mp4,m4a,3gp,3g2,mj2", "isomp4"},
        {"mp3", "mp3"},
        {"aac", "aac"},  // ADTS
        {"flac", "flac"},
    }};
    for (auto& [ours, name] : names) {
        if (ours == demuxer) return name;
    }
    return std::nullopt;
}

class FfmpegTrack final : public FrameworkDecoder {
public:
    static std::expected<std::unique_ptr<DecoderKind>, DecoderError> open(const MediaLocation& location,
                                                                          std::unique_ptr<MediaSource> media);

    const TrackInfo& info() const override { return info_; }
    BlockResult decode() override;
    SeekResult seek(std::uint64_t frame) override;

private:
    FfmpegTrack() = default;

    // The track's packets lent to the length counters.
    class Feed final : public PacketFeed {
    public:
        explicit Feed(FfmpegTrack& track) : track_(track) {}
        const AVStream& stream() const override { return *track_.format_->streams[track_.track_id_]; }
        std::optional<int64_t> duration() const override {
            if (track_.format_->duration == AV_NOPTS_VALUE) return std::nullopt;
            return track_.format_->duration;
        }
        std::expected<const AVPacket*, DecoderError> next() override {
            auto got = track_.read_demuxed_packet();
            if (!got) return std::unexpected(got.error());
            return *got ? track_.packet_.get() : nullptr;
        }
        bool seek_back_to(int64_t ts) override {
            return av_seek_frame(track_.format_.get(), track_.track_id_, ts, AVSEEK_FLAG_BACKWARD) >= 0;
        }
        std::expected<void, DecoderError> rewind() override { return track_.restart(false); }

    private:
        FfmpegTrack& track_;
    };

    // The steps of opening, in their order.
    std::expected<void, DecoderError> open_io(std::unique_ptr<MediaSource> media);
    // Names the container (and sets how it is read) by its first bytes and the path's extension.
    std::expected<std::string_view, DecoderError> probe_container(const Location& where);
    // The best audio stream, its codec from our allow-list and its format.
    std::expected<void, DecoderError> take_audio_stream(std::string_view container);
    void choose_seek_method(std::string_view container, const Location& where, const AVStream& stream);
    // The track's description, as the front end and the player see it.
    void describe(const Location& where, std::string_view container, const AVCodecParameters& params);
    // The length, from what the container says, where FFmpeg's own is missing or wrong.
    std::expected<void, DecoderError> find_length(const MediaLocation& location, const Location& where,
                                                  std::string_view container);
    // An MP3's LAME tag: the encoder delay and padding taken off the length, and the frame count
    // where no length is known.
    std::expected<void, DecoderError> take_lame_tag(const MediaLocation& location, std::uint64_t frame_size);

    DecoderError map_read_failure(int rc) const;
    std::uint64_t frames_of(int64_t ts) const;
    // The frame of a timestamp on the track's time line (negative before its start).
    int64_t frame_at(int64_t ts) const;
    // The first frame of the packet in `packet_`, when known.
    std::optional<int64_t> packet_start() const;
    // The frame after the packet in `packet_` that starts at `start`, when known.
    std::optional<int64_t> packet_end(int64_t start) const;
    // Opens the demuxer on `io_` at its current position (the start of the file).
    std::expected<void, DecoderError> open_container();
    // Seeks without the container: from the start again when the frame lies behind, then packet
    // by packet up to the one holding the frame.
    std::expected<void, DecoderError> read_forward_to(std::uint64_t frame);
    // Reads the file from its start again, with a fresh codec when asked.
    std::expected<void, DecoderError> restart(bool fresh_codec);
    // Count: passes over the packet in `packet_` undecoded when all its frames lie before the
    // target's pre-roll and the codec can count them; true when it did.
    bool skip_before_target();
    // Where the first of `count` frames just decoded lies on the track, when known.
    std::optional<int64_t> first_frame_decoded(bool from_packet, const AVFrame& first, std::uint64_t count) const;
    // Of `count` frames just decoded, how many lie before a seek's target; moves the seek on.
    std::uint64_t frames_before_target(bool from_packet, std::span<AVFrame* const> frames, std::uint64_t count);
    int64_t ts_of(std::uint64_t frame) const;
    // Of `count` frames decoded from `samples_`'s frame `first` on, drops those in `padding_`;
    // what is left, moved together. Moves `position_` on.
    size_t cut_padding(size_t first, size_t count);
    // The stream's frame of a track frame, `padding_` passed over.
    std::uint64_t stream_frame(std::uint64_t frame);
    // Whether `padding_` is still to be dropped (it goes when a file joined on shows).
    bool padding_goes();
    std::uint64_t padding_from() const { return padding_ ? padding_->from : UINT64_MAX; }
    // Reads the next packet of our track into `packet_`, from `flac_` or the demuxer; false at
    // the end of the data.
    std::expected<bool, DecoderError> read_packet();
    // read_packet without `flac_`: the demuxer's next packet of our track.
    std::expected<bool, DecoderError> read_demuxed_packet();
    // Appends the frames to `samples_`, those of another format conformed to the track's, up to a
    // format with no conversion, which sets `failure_`; false for a sample format FFmpeg's frames
    // cannot be read in.
    bool convert(std::span<AVFrame* const> frames);
    // A chained Ogg link's new header, just met: an Opus link takes a codec made for its header
    // (its pre-skip, its output gain, its channel count).
    void follow_new_header(OggLinks::Packet kind);
    // Ogg Vorbis and Opus: places the packet just read on the links, and passes a link's headers
    // to the codec (a Vorbis link's codebooks among them), also when a seek reads over them.
    void follow_link();
    std::optional<std::uint64_t> exact_length(const AVStream& stream) const;
    // The links of an Ogg stream read from its start.
    OggLinks first_link() const;
    AVCodecID codec_id() const { return format_->streams[track_id_]->codecpar->codec_id; }

    TrackInfo info_;
    // Outlives the FFmpeg state below, which may still speak as it goes.
    ff::LogRepeats log_repeats_;
    // Destroyed in reverse order: the format context before the AVIO context before the source.
    std::unique_ptr<AvioSource> source_;
    ff::IoContext io_;
    ff::FormatContext format_;
    std::unique_ptr<AudioCodec> codec_;
    ff::Packet packet_;
    ff::Packet demuxed_;  // read into before it becomes `packet_`, which keeps the last one at the end
    bool packet_pending_ = false;  // `packet_` holds a packet read but not yet decoded
    bool ended_ = false;
    // An MP3's padding where the codec does not trim it (no file size told FFmpeg the window), or
    // the padding after the length an MP4 states for AAC, in
    // frames of the stream from the track's start: dropped, and what follows it (a file joined
    // on) plays. The stream's frame the next one delivered is.
    struct Window {
        std::uint64_t from;
        std::uint64_t to;
        std::optional<std::uint64_t> joined_after;  // a byte of the download there: no padding
    };
    std::optional<Window> padding_;
    std::uint64_t position_ = 0;
    // Ogg Vorbis and Opus, whose links each count their timestamps from their own start.
    bool chained_ = false;
    bool header_read_ = false;  // the packet read is a header the codec has had
    OggLinks links_;
    // Frames of another format than the track's play converted to it, since the output was
    // opened for the track's; one with no conversion ends the track after the frames before it.
    FormatConform conform_;
    std::optional<DecoderError> failure_;
    support::SampleBuffer other_;  // a frame of another format, before it is conformed
    support::SampleBuffer samples_;
    AVRational time_base_{0, 1};
    int64_t start_ts_ = 0;
    // Frames the codec trims at the start while the container's timestamps count them (Matroska's
    // codec delay), in frames: milliseconds would misplace them.
    std::uint64_t delay_frames_ = 0;
    int track_id_ = 0;
    std::uint32_t rate_ = 0;
    std::uint16_t channels_ = 0;
    bool is_flac_ = false;
    std::vector<std::uint8_t> extra_data_;
    const AVInputFormat* input_ = nullptr;
    std::string url_;
    bool fast_seek_ = false;
    std::shared_ptr<StreamState> download_;  // the download of a file still growing
    // A native FLAC file: its frames come from `flac_`, not FFmpeg's parser.
    bool split_flac_ = false;
    std::optional<FlacPackets> flac_;
    // The first frame of the packet read last and the frame after it, while `packet_` holds it.
    std::optional<int64_t> last_start_;
    std::optional<int64_t> last_end_;

    // How this track finds a frame, fixed at opening.
    enum class SeekMethod {
        // The demuxer seeks by time; the landing place comes from what is decoded there.
        Container,
        // Packet by packet by their timestamps, from the start when the frame lies behind: for
        // growing files and Ogg, where the demuxer's own seek reads the tail or guesses.
        ReadForward,
        // Decoding from the start when the frame lies behind, counting frames: where timestamps
        // are too coarse to place a frame (Matroska counts milliseconds).
        Count,
    };
    SeekMethod seek_method_ = SeekMethod::Container;
    // Container and ReadForward: frames decoded ahead of the target, for lossy codecs to settle.
    std::uint64_t preroll_ = 0;
    // Count: frames the codec has put out (or counted over) since the file was read from its start.
    std::uint64_t decoded_ = 0;
    // Count: packets were passed over undecoded; the codec starts afresh at the next decode.
    bool skipped_packets_ = false;

    // Where the frames being decoded stand against the frame the last seek asked for.
    struct Delivering {};  // at or past it: every frame goes out
    struct Placing {       // not known yet: the first decoded frame's place will tell
        std::uint64_t target;
    };
    struct Dropping {  // this many frames still come before it
        std::uint64_t frames;
    };
    std::variant<Delivering, Placing, Dropping> seek_state_;
};

DecoderError unsupported(std::string_view text) { return DecoderError::unsupported(std::string(text)); }

std::expected<std::unique_ptr<DecoderKind>, DecoderError> FfmpegTrack::open(const MediaLocation& location,
                                                                            std::unique_ptr<MediaSource> media) {
    ff::route_log_to_logger();
    // Once this thread's waits for download bytes are given up, what FFmpeg says is about the data
    // the give-up cut short (a packet cut off looks damaged to it, "Packet corrupt"): it would
    // mislead, and the open is being abandoned anyway.
    ff::set_log_quiet_while(&CancelWaitsScope::given_up);
    const Location where = innermost(location);
    auto self = std::unique_ptr<FfmpegTrack>(new FfmpegTrack());
    const ff::LogRepeats::Scope counted(self->log_repeats_);
    // An Ogg download's packets reach the demuxer as they arrive, not a page (a second) late.
    if (where.growing) media = ogg_early_pages(std::move(media), where.download);
    if (auto io = self->open_io(std::move(media)); !io) return std::unexpected(io.error());
    const auto container = self->probe_container(where);
    if (!container) return std::unexpected(container.error());
    if (auto opened = self->open_container(); !opened) return std::unexpected(opened.error());
    if (auto taken = self->take_audio_stream(*container); !taken) return std::unexpected(taken.error());
    const AVStream& stream = *self->format_->streams[self->track_id_];
    self->choose_seek_method(*container, where, stream);
    self->describe(where, *container, *stream.codecpar);
    if (auto length = self->find_length(location, where, *container); !length) return std::unexpected(length.error());
    return self;
}

std::expected<void, DecoderError> FfmpegTrack::open_io(std::unique_ptr<MediaSource> media) {
    source_ = std::make_unique<AvioSource>(std::move(media));
    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (!buffer) return std::unexpected(DecoderError::decode("out of memory"));
    io_.reset(avio_alloc_context(buffer, io_buffer_size, 0, source_.get(), &AvioSource::read, nullptr, &AvioSource::seek));
    if (!io_) {
        av_free(buffer);
        return std::unexpected(DecoderError::decode("out of memory"));
    }
    source_->attach(io_.get());
    packet_.reset(av_packet_alloc());
    demuxed_.reset(av_packet_alloc());
    if (!packet_ || !demuxed_) return std::unexpected(DecoderError::decode("out of memory"));
    return {};
}

std::expected<std::string_view, DecoderError> FfmpegTrack::probe_container(const Location& where) {
    // The path names the format for the probe by its extension.
    url_ = where.path->string();
    if (int rc = av_probe_input_buffer2(io_.get(), &input_, url_.c_str(), nullptr, 0, 0); rc < 0) {
        if (source_->error()) return std::unexpected(DecoderError::io(*source_->error()));
        return std::unexpected(DecoderError::unsupported(ff::error_text(rc)));
    }
    const auto container = container_name(input_->name);
    if (!container) return std::unexpected(DecoderError::unsupported(fmt::format("unsupported container {}", input_->name)));
    // A tail read of a file still being written waits for the whole download: while it grows only
    // MP4 (whose index may sit at the end) may seek freely, and only with a known length. Without
    // one, a seekable MP4 looks for further atoms after the media data, at the very end; read as a
    // stream, it stops at the media data and still reaches an index at the end by reading forward.
    if (where.growing && (*container != "isomp4" || !source_->byte_len())) io_->seekable = 0;
    fast_seek_ = *container == "flac";
    download_ = where.download;
    // FFmpeg's parser misses frames of native FLAC files that ours cuts (frames of 65,535 samples
    // of loud audio), so it serves complete files too.
    split_flac_ = *container == "flac";
    return *container;
}

std::expected<void, DecoderError> FfmpegTrack::take_audio_stream(std::string_view container) {
    const int rc = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (rc < 0) {
        if (source_->error()) return std::unexpected(DecoderError::io(*source_->error()));
        return std::unexpected(unsupported(text::no_audio_track));
    }
    const AVStream& stream = *format_->streams[rc];
    track_id_ = rc;
    const AVCodecParameters& params = *stream.codecpar;
    if (params.codec_type != AVMEDIA_TYPE_AUDIO) return std::unexpected(unsupported(text::no_codec_params));

    auto codec = CodecRegistry::instance().make(params, stream.time_base, split_flac_);
    if (!codec) {
        if (codec.error().kind == CodecFailure::Kind::Unsupported) {
            return std::unexpected(DecoderError::unsupported(codec.error().text));
        }
        return std::unexpected(DecoderError::decode(codec.error().text));
    }
    codec_ = std::move(*codec);

    // A rate or channel count of 0 is refused here: both divide later.
    if (params.sample_rate <= 0) return std::unexpected(unsupported(text::unknown_rate));
    if (params.ch_layout.nb_channels <= 0 || params.ch_layout.nb_channels > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(unsupported(text::unknown_channels));
    }
    // Opus always decodes at 48 kHz, whatever rate the container states.
    rate_ = params.codec_id == AV_CODEC_ID_OPUS ? OpusDecoder::rate : static_cast<std::uint32_t>(params.sample_rate);
    channels_ = static_cast<std::uint16_t>(params.ch_layout.nb_channels);
    time_base_ = stream.time_base;
    is_flac_ = params.codec_id == AV_CODEC_ID_FLAC;
    if (params.extradata) extra_data_.assign(params.extradata, params.extradata + params.extradata_size);
    if (split_flac_) {
        AvioSource* source = source_.get();
        flac_.emplace(FlacPackets::Track{io_.get(), track_id_, rate_, time_base_.num, time_base_.den, extra_data_,
                                         [source] { return source->error(); }});
        flac_->opened(format_.get());
    }
    start_ts_ = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
    // Matroska's first timestamp is that of the codec's delay, which the codec trims: the track's
    // first frame comes that much later.
    if (container == "mkv" && params.initial_padding > 0) delay_frames_ = static_cast<std::uint64_t>(params.initial_padding);
    return {};
}

void FfmpegTrack::choose_seek_method(std::string_view container, const Location& where, const AVStream& stream) {
    // While the file grows, only seeks that need no look at its tail go through the container:
    // WAV and AIFF compute the place, MP4 reads its index, FLAC its seek table. The others read
    // forward to the frame. So do Vorbis and Opus in Ogg: after FFmpeg's own seek there, packet
    // timestamps can be thousands of frames off (FLAC frames carry their own place).
    // Matroska's timestamps count milliseconds, a place only FLAC frames can correct: the other
    // codecs there count decoded frames. So does ADTS, whose packets FFmpeg numbers a packet late
    // once the stream is opened again (the first has no timestamp, the second takes its).
    const bool growing_seekable = container == "wave" || container == "aiff" || container == "isomp4" ||
                                  (fast_seek_ && avformat_index_get_entries_count(&stream) > 0);
    if ((container == "mkv" && !is_flac_) || container == "aac") {
        seek_method_ = SeekMethod::Count;
    } else if ((where.growing && !growing_seekable) || (container == "ogg" && !is_flac_)) {
        seek_method_ = SeekMethod::ReadForward;
    }
    // A native FLAC file without a seek table, complete or not, is searched by the frame numbers
    // in its frames: FFmpeg's own search relies on its parser, which misses frames ours cuts.
    if (flac_ && avformat_index_get_entries_count(&stream) == 0) seek_method_ = SeekMethod::ReadForward;
    // Lossy codecs build their state from the packets before: decoding after a seek starts a
    // little before the target.
    const AVCodecParameters& params = *stream.codecpar;
    const bool lossless = is_flac_ || params.codec_id == AV_CODEC_ID_ALAC || codec_->short_name().starts_with("pcm_");
    if (!lossless) preroll_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(params.seek_preroll, 0)), rate_ / 4);
}

void FfmpegTrack::describe(const Location& where, std::string_view container, const AVCodecParameters& params) {
    const std::string codec_name(codec_->short_name());
    const auto bits_per_sample = static_cast<std::uint32_t>(
        params.bits_per_raw_sample > 0 ? params.bits_per_raw_sample : std::max(params.bits_per_coded_sample, 0));
    const auto depth = source_bit_depth(
        codec_name, bits_per_sample,
        std::span<const std::uint8_t>(params.extradata, params.extradata ? static_cast<size_t>(params.extradata_size) : 0));
    info_.path = *where.path;
    info_.container = std::string(container);
    info_.codec = codec_name;
    info_.source = info_.delivered = SourceFormat{rate_, depth.bits, channels_};
    if (depth.is_float) {
        info_.delivered.bits = 0;
        info_.note = fmt::format(fmt::runtime(text::float_note), info_.source.bits);
    }
    conform_ = FormatConform(info_.delivered);
}

std::expected<void, DecoderError> FfmpegTrack::find_length(const MediaLocation& location, const Location& where,
                                                           std::string_view container) {
    const AVStream& stream = *format_->streams[track_id_];
    info_.total_frames = exact_length(stream);
    // Counting reopens the container: `stream` is gone after it.
    const bool is_mp3 = codec_id() == AV_CODEC_ID_MP3;
    const auto frame_size = static_cast<std::uint64_t>(std::max(stream.codecpar->frame_size, 0));
    chained_ = container == "ogg" && !is_flac_;
    if (chained_) {
        links_ = first_link();
        if (!where.growing) {
            // FFmpeg's length is the last link's, from the first link's start.
            Feed feed(*this);
            auto chain = ogg_length(*where.path, feed, rate_);
            if (!chain) return std::unexpected(chain.error());
            info_.total_frames = *chain;
        }
    }
    if (seek_method_ == SeekMethod::Count) {
        // Matroska's milliseconds are no length in frames, and the trims at the end sit in the
        // last packet: the length is what the packets count to, which a file still downloading
        // cannot tell yet.
        info_.total_frames.reset();
        if (!where.growing) {
            Feed feed(*this);
            auto counted = counted_length(*where.path, feed, rate_);
            if (!counted) return std::unexpected(counted.error());
            info_.total_frames = *counted;
        }
    }
    if (container == "wave" && !info_.total_frames && !source_->byte_len()) info_.total_frames = wav_data_frames(location);
    if (is_mp3) return take_lame_tag(location, frame_size);
    // AAC in MP4 states its length (the edit list's), but FFmpeg decodes the encoder's padding
    // after it, in the last two packets at most.
    if (container == "isomp4" && codec_id() == AV_CODEC_ID_AAC && info_.total_frames) {
        padding_ = Window{*info_.total_frames, *info_.total_frames + 2 * std::max<std::uint64_t>(frame_size, 1024), std::nullopt};
    }
    return {};
}

std::expected<void, DecoderError> FfmpegTrack::take_lame_tag(const MediaLocation& location, std::uint64_t frame_size) {
    // Without the file's size FFmpeg takes no length from the Xing frame count, nor trims the
    // encoder's padding: the tag's own count and padding say where the audio ends.
    if (!info_.total_frames && source_->byte_len()) return {};
    // The first packet is kept for the first decode; its position tells where the tag ends.
    auto first = read_packet();
    if (!first) return std::unexpected(first.error());
    packet_pending_ = *first;
    const auto tag = *first ? lame_tag(location, packet_->pos) : std::nullopt;
    if (tag && info_.total_frames) {
        info_.total_frames = *info_.total_frames > tag->trimmed ? std::optional(*info_.total_frames - tag->trimmed) : std::nullopt;
    } else if (tag && tag->frames && frame_size > 0 && *tag->frames * frame_size > tag->trimmed) {
        // The count is a length and a padding window, not where the stream ends: as FFmpeg does
        // with a file's size, what lies between the counted audio's end and the end of the
        // counted frames (less the decoder's delay, trimmed at the start) goes.
        const std::uint64_t counted = *tag->frames * frame_size;
        info_.total_frames = counted - tag->trimmed;
        if (counted > tag->delay + mp3_decoder_delay && counted - tag->delay - mp3_decoder_delay > *info_.total_frames) {
            padding_ = Window{*info_.total_frames, counted - tag->delay - mp3_decoder_delay, std::nullopt};
            // A file joined on shows as bytes well beyond the tagged ones (a sixteenth more, as
            // FFmpeg judges a file of known size), and has no padding there.
            if (tag->stream_end) padding_->joined_after = *tag->stream_end + *tag->stream_end / 16;
        }
    }
    return {};
}


OggLinks FfmpegTrack::first_link() const {
    const AVCodecParameters& params = *format_->streams[track_id_]->codecpar;
    return OggLinks(params.codec_id == AV_CODEC_ID_OPUS, rate_, channels_, extradata_of(params));
}

int64_t FfmpegTrack::frame_at(int64_t ts) const {
    if (chained_) return links_.frame_at(ts);
    ts -= start_ts_;
    const auto delay = static_cast<int64_t>(std::min<std::uint64_t>(delay_frames_, INT64_MAX / 2));
    if (time_base_.num <= 0 || time_base_.den <= 0) return ts - delay;
    const __int128 scaled = static_cast<__int128>(ts) * time_base_.num * rate_;
    __int128 frame = scaled / time_base_.den;
    if (scaled % time_base_.den != 0 && scaled < 0) --frame;  // floor
    return static_cast<int64_t>(frame) - delay;
}

std::uint64_t FfmpegTrack::frames_of(int64_t ts) const {
    if (ts <= 0) return 0;
    if (time_base_.num <= 0 || time_base_.den <= 0) return static_cast<std::uint64_t>(ts);
    return frame_math::scale(static_cast<std::uint64_t>(ts), static_cast<std::uint64_t>(time_base_.num) * rate_,
                             static_cast<std::uint64_t>(time_base_.den));
}

int64_t FfmpegTrack::ts_of(std::uint64_t frame) const {
    if (time_base_.num <= 0 || time_base_.den <= 0) return static_cast<int64_t>(std::min<std::uint64_t>(frame, INT64_MAX));
    // Rounded up, so that the timestamp does not fall before the frame.
    const std::uint64_t ts = frame_math::scale_up(frame, static_cast<std::uint64_t>(time_base_.den),
                                                  static_cast<std::uint64_t>(time_base_.num) * rate_);
    return static_cast<int64_t>(std::min<std::uint64_t>(ts, INT64_MAX / 2));
}

std::optional<std::uint64_t> FfmpegTrack::exact_length(const AVStream& stream) const {
    // FLAC's stream information counts its frames, where a container may count milliseconds or,
    // downloading, guess from the bit rate.
    if (is_flac_) {
        std::span<const std::uint8_t> info(extra_data_);
        if (info.size() >= 8 && std::memcmp(info.data(), "fLaC", 4) == 0) info = info.subspan(8);
        if (info.size() >= 18) {
            const std::uint64_t total = static_cast<std::uint64_t>(info[13] & 0x0F) << 32 |
                                        static_cast<std::uint64_t>(info[14]) << 24 | static_cast<std::uint64_t>(info[15]) << 16 |
                                        static_cast<std::uint64_t>(info[16]) << 8 | info[17];
            if (total > 0) return total;
        }
    }
    // Durations FFmpeg estimates from the bit rate are guesses, not lengths.
    if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
    std::uint64_t frames = 0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        frames = frames_of(stream.duration);
    } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
        frames = frame_math::scale(static_cast<std::uint64_t>(format_->duration), rate_, AV_TIME_BASE);
    }
    // Opus counts its pre-skip in the stream's length.
    const auto padding = static_cast<std::uint64_t>(std::max(stream.codecpar->initial_padding, 0));
    if (frames <= padding) return std::nullopt;
    return frames - padding;
}

std::expected<void, DecoderError> FfmpegTrack::open_container() {
    auto failure = [&](int rc) -> DecoderError {
        if (source_->error()) return DecoderError::io(*source_->error());
        return DecoderError::unsupported(ff::error_text(rc));
    };
    format_.reset();
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return std::unexpected(DecoderError::decode("out of memory"));
    raw->pb = io_.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // FLAC seeks by its seek table instead of searching the file.
    if (fast_seek_) raw->flags |= AVFMT_FLAG_FAST_SEEK;
    if (split_flac_) raw->flags |= AVFMT_FLAG_NOPARSE;
    // WAV, AIFF, MP3 and ADTS packets carry no timestamps, for which the stream probe waits out 50
    // packets (200 KB of CD audio) before a download may play: their first packet tells it all.
    // WAV's probe reads on for 64 KB more unless bounded by its size; its header has told all.
    const std::string_view demuxer = input_->name;
    if (demuxer == "wav" || demuxer == "aiff" || demuxer == "mp3" || demuxer == "aac") raw->max_ts_probe = 1;
    if (demuxer == "wav") raw->probesize = 32;
    const int64_t start = avio_tell(io_.get());
    AVDictionary* options = nullptr;
    if (split_flac_) av_dict_set(&options, "raw_packet_size", flac_raw_chunk, 0);
    int rc = avformat_open_input(&raw, url_.c_str(), input_, &options);
    av_dict_free(&options);
    format_.reset(raw);
    if (rc < 0) return std::unexpected(failure(rc));
    if (split_flac_) {
        // The audio stream, whatever else comes before it (cover art is a stream of its own).
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (!take_flac_stream_info(*format_->streams[i]->codecpar)) continue;
            if (flac_) flac_->opened(format_.get());
            return {};
        }
        // No stream information to go by (a raw FLAC stream): FFmpeg's parser after all.
        split_flac_ = false;
        if (avio_seek(io_.get(), start, SEEK_SET) < 0) return std::unexpected(failure(AVERROR(EIO)));
        return open_container();
    }
    if (rc = avformat_find_stream_info(format_.get(), nullptr); rc < 0) return std::unexpected(failure(rc));
    return {};
}

std::expected<void, DecoderError> FfmpegTrack::restart(bool fresh_codec) {
    if (avio_seek(io_.get(), 0, SEEK_SET) < 0) {
        if (source_->error()) return std::unexpected(DecoderError::io(*source_->error()));
        return std::unexpected(DecoderError::seek("cannot return to the start"));
    }
    if (auto reopened = open_container(); !reopened) return std::unexpected(reopened.error());
    last_start_.reset();
    last_end_.reset();
    // A codec that has had a later link's headers has that link's setup: the first link's
    // packets would decode to noise.
    if (chained_) {
        fresh_codec = fresh_codec || links_.later_links() > 0;
        links_ = first_link();
    }
    if (fresh_codec) {
        // A codec reset forgets where the stream began (Opus's pre-skip): a new one knows it.
        const AVStream& stream = *format_->streams[track_id_];
        auto codec = CodecRegistry::instance().make(*stream.codecpar, stream.time_base, split_flac_);
        if (!codec) return std::unexpected(DecoderError::seek(codec.error().text));
        codec_ = std::move(*codec);
    }
    return {};
}

std::expected<void, DecoderError> FfmpegTrack::read_forward_to(std::uint64_t frame) {
    const auto wanted = static_cast<int64_t>(std::min<std::uint64_t>(frame, INT64_MAX)) - static_cast<int64_t>(preroll_);
    // The packet that holds the frame is the first that ends after it: the one read last (just
    // played, or the last of the file) when it does, else one still ahead, else one from the start.
    if (last_start_ && last_end_ && *last_start_ <= wanted && *last_end_ > wanted) {
        packet_pending_ = true;
        return {};
    }
    // A native FLAC file jumps to a frame near the target, among the bytes there, instead of
    // reading every frame before it.
    std::optional<std::pair<int64_t, int64_t>> near;
    const auto there = download_ ? std::optional(download_->written()) : source_->byte_len();
    if (flac_ && there) {
        bool lost = false;
        near = flac_->find_frame_before(wanted, static_cast<int64_t>(std::min<std::uint64_t>(*there, INT64_MAX)), lost);
        if (lost) {
            last_start_.reset();
            last_end_.reset();
        }
    }
    if (near && (!last_end_ || *last_end_ > wanted || *last_end_ < near->second)) {
        if (!flac_->move_to_byte(near->first)) {
            if (source_->error()) return std::unexpected(DecoderError::io(*source_->error()));
            return std::unexpected(DecoderError::seek("cannot reach the frame"));
        }
        avformat_flush(format_.get());
        flac_->moved();
        last_start_.reset();
        last_end_.reset();
    } else if (!near && (!last_end_ || *last_end_ > wanted)) {
        if (auto restarted = restart(false); !restarted) return restarted;
    }
    for (;;) {
        auto got = read_packet();
        if (!got) return std::unexpected(got.error());
        if (!*got) return {};
        if (last_end_ && *last_end_ > wanted) {
            packet_pending_ = true;
            return {};
        }
    }
}

std::optional<int64_t> FfmpegTrack::packet_end(int64_t start) const {
    // A FLAC frame says how many frames it holds; a container's duration may be rounded
    // (Matroska counts milliseconds).
    if (is_flac_) {
        if (auto header = flac_header(std::span<const std::uint8_t>(packet_->data, static_cast<size_t>(packet_->size)))) {
            return start + static_cast<int64_t>(header->block);
        }
    }
    if (packet_->duration <= 0) return std::nullopt;
    // A link at another rate than the track's counts its own.
    if (chained_ && packet_->pts != AV_NOPTS_VALUE) return links_.frame_at(packet_->pts + packet_->duration);
    return start + static_cast<int64_t>(frames_of(packet_->duration));
}

std::optional<int64_t> FfmpegTrack::packet_start() const {
    if (is_flac_) {
        const auto start = flac_frame_start(std::span<const std::uint8_t>(packet_->data, static_cast<size_t>(packet_->size)), extra_data_);
        if (start) return static_cast<int64_t>(std::min<std::uint64_t>(*start, INT64_MAX));
    }
    const int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    return frame_at(ts);
}

DecoderError FfmpegTrack::map_read_failure(int rc) const {
    if (source_->error()) return DecoderError::io(*source_->error());
    return DecoderError::decode(ff::error_text(rc));
}

std::expected<bool, DecoderError> FfmpegTrack::read_packet() {
    if (packet_pending_) {
        packet_pending_ = false;
        return true;
    }
    auto got = flac_ ? flac_->read(*packet_.get()) : read_demuxed_packet();
    if (got && *got) {
        if (chained_) follow_link();
        last_start_ = packet_start();
        last_end_ = last_start_ ? packet_end(*last_start_) : std::nullopt;
    } else if (!got) {
        // What `packet_` holds after a failed read is not known.
        last_start_.reset();
        last_end_.reset();
    }
    return got;
}

void FfmpegTrack::follow_link() {
    const auto kind = links_.follow(*packet_.get(), extradata_of(*format_->streams[track_id_]->codecpar));
    header_read_ = kind == OggLinks::Packet::Header || kind == OggLinks::Packet::NewLink;
    if (kind == OggLinks::Packet::NewLink || kind == OggLinks::Packet::NewLinkAudio) follow_new_header(kind);
    // Vorbis's headers go to its codec, whatever format they state; Opus's made one of its own.
    if (header_read_ && codec_id() == AV_CODEC_ID_VORBIS) {
        (void)codec_->decode(*packet_.get());
    }
}

std::expected<bool, DecoderError> FfmpegTrack::read_demuxed_packet() {
    for (;;) {
        av_packet_unref(demuxed_.get());
        const int rc = av_read_frame(format_.get(), demuxed_.get());
        if (rc == AVERROR_EOF) {
            // A failed download is an error; a file cut short simply ends.
            if (source_->error()) return std::unexpected(DecoderError::io(*source_->error()));
            return false;
        }
        if (rc < 0) return std::unexpected(map_read_failure(rc));
        // A packet cut off by a read given up is not decoded (it would look damaged): stop here.
        if (source_->error() && source_->error()->kind == IoErrorKind::Cancelled)
            return std::unexpected(DecoderError::io(*source_->error()));
        if (demuxed_->stream_index == track_id_) {
            av_packet_unref(packet_.get());
            av_packet_move_ref(packet_.get(), demuxed_.get());
            // FFmpeg's Ogg demuxer keeps a packet's duration in 32 unsigned bits: an end trimmed to
            // before the last packet's start (a stream whose one audio page is also its last) comes
            // out as nearly 2^32. Such a packet has no duration to go by.
            if (packet_->duration > std::numeric_limits<std::int32_t>::max()) packet_->duration = 0;
            return true;
        }
    }
}

bool FfmpegTrack::convert(std::span<AVFrame* const> frames) {
    for (AVFrame* frame : frames) {
        const auto rate = frame->sample_rate > 0 ? static_cast<std::uint32_t>(frame->sample_rate) : rate_;
        const auto channels = support::clamp_cast<std::uint16_t>(std::max(frame->ch_layout.nb_channels, 0));
        if (conform_.plays_as_is(rate, channels)) {
            conform_.end_stretch(samples_);
            if (!ff::append_s32(*frame, samples_)) return false;
            continue;
        }
        other_.clear();
        if (!ff::append_s32(*frame, other_)) return false;
        if (auto converted = conform_.convert(rate, channels, other_, samples_); !converted) {
            failure_ = converted.error();
            return true;
        }
    }
    return true;
}

void FfmpegTrack::follow_new_header(OggLinks::Packet kind) {
    const AVStream& stream = *format_->streams[track_id_];
    if (stream.codecpar->codec_id != AV_CODEC_ID_OPUS) return;
    // A link under a serial number of its own has its header in the stream's parameters, one
    // under the serial before only in the packet.
    auto codec = kind == OggLinks::Packet::NewLinkAudio
                     ? CodecRegistry::instance().make(*stream.codecpar, stream.time_base)
                     : OpusDecoder::create(links_.opus_header(), links_.channels(), stream.time_base);
    // Should no codec be made for it, the one made for the header before plays on.
    if (codec) codec_ = std::move(*codec);
}

BlockResult FfmpegTrack::decode() {
    const ff::LogRepeats::Scope counted(log_repeats_);
    const size_t channels = channels_;
    for (;;) {
        if (failure_) {
            ended_ = true;
            return std::unexpected(*std::exchange(failure_, std::nullopt));
        }
        if (ended_) return std::nullopt;
        samples_.clear();
        auto got = read_packet();
        if (!got) return std::unexpected(got.error());
        if (*got && std::exchange(header_read_, false)) continue;
        if (*got && skip_before_target()) continue;
        if (std::exchange(skipped_packets_, false)) codec_->reset();
        auto frames = *got ? codec_->decode(*packet_.get()) : codec_->finish();
        if (!*got) ended_ = true;
        if (!frames) {
            const CodecFailure& failure = frames.error();
            if (failure.kind == CodecFailure::Kind::Damaged) {
                log_skipped_damaged(failure.text);
                continue;
            }
            if (failure.kind == CodecFailure::Kind::Unsupported) return std::unexpected(DecoderError::unsupported(failure.text));
            return std::unexpected(DecoderError::decode(failure.text));
        }
        if (!convert(*frames)) {
            log_skipped_damaged("unknown sample format");
            samples_.clear();
            continue;
        }
        // What a stretch of another format still holds plays before the end.
        if (!*got) conform_.end_stretch(samples_);
        const size_t count = samples_.size() / channels;
        const auto dropped = static_cast<size_t>(frames_before_target(*got, *frames, count));
        decoded_ += count;
        if (dropped == count) continue;
        const size_t kept = cut_padding(dropped, count - dropped);
        if (kept == 0) continue;
        return Block(samples_).subspan(dropped * channels, kept * channels);
    }
}

std::uint64_t FfmpegTrack::frames_before_target(bool from_packet, std::span<AVFrame* const> frames,
                                                std::uint64_t count) {
    if (auto* placing = std::get_if<Placing>(&seek_state_)) {
        if (frames.empty()) return 0;
        const auto start = first_frame_decoded(from_packet, *frames.front(), count);
        const auto target = static_cast<int64_t>(std::min<std::uint64_t>(placing->target, INT64_MAX));
        seek_state_ = Dropping{start && *start < target ? static_cast<std::uint64_t>(target - *start) : 0};
    }
    auto* dropping = std::get_if<Dropping>(&seek_state_);
    if (!dropping) return 0;
    const std::uint64_t dropped = std::min(dropping->frames, count);
    dropping->frames -= dropped;
    if (dropping->frames == 0) seek_state_ = Delivering{};
    return dropped;
}

std::optional<int64_t> FfmpegTrack::first_frame_decoded(bool from_packet, const AVFrame& first, std::uint64_t count) const {
    // FLAC frames say exactly where they start.
    if (is_flac_ && from_packet) {
        if (auto start = packet_start()) return start;
    }
    // Vorbis's first output after a reset is the overlap of the packet before with this one,
    // which reaches back before this packet's timestamp where a long block precedes a short one:
    // it ends where the packet does.
    if (from_packet && last_end_ && codec_id() == AV_CODEC_ID_VORBIS) return *last_end_ - static_cast<int64_t>(count);
    // The first decoded frame's timestamp counts what the codec trimmed; the packet's own place
    // is the last resort.
    if (first.pts != AV_NOPTS_VALUE) return frame_at(first.pts);
    return last_start_;
}

bool FfmpegTrack::skip_before_target() {
    if (seek_method_ != SeekMethod::Count) return false;
    auto* dropping = std::get_if<Dropping>(&seek_state_);
    if (!dropping || dropping->frames <= preroll_) return false;
    const auto skipped = codec_->skip(*packet_.get(), dropping->frames - preroll_);
    if (!skipped) return false;
    dropping->frames -= *skipped;
    decoded_ += *skipped;
    skipped_packets_ = true;
    return true;
}

bool FfmpegTrack::padding_goes() {
    if (!padding_) return false;
    // Judged by the bytes that have arrived: a join still on its way loses the window's frames.
    if (padding_->joined_after && download_ && download_->written() > *padding_->joined_after) padding_.reset();
    return padding_.has_value();
}

size_t FfmpegTrack::cut_padding(size_t first, size_t count) {
    const std::uint64_t start = position_;
    position_ += count;
    if (position_ <= padding_from() || !padding_goes()) return count;
    const auto from = static_cast<size_t>(std::clamp(padding_->from, start, position_) - start);
    const auto to = static_cast<size_t>(std::clamp(padding_->to, start, position_) - start);
    const auto at = samples_.begin() + static_cast<std::ptrdiff_t>(first * channels_);
    samples_.erase(at + static_cast<std::ptrdiff_t>(from * channels_), at + static_cast<std::ptrdiff_t>(to * channels_));
    return count - (to - from);
}

std::uint64_t FfmpegTrack::stream_frame(std::uint64_t frame) {
    if (frame < padding_from() || !padding_goes()) return frame;
    return frame + (padding_->to - padding_->from);
}

SeekResult FfmpegTrack::seek(std::uint64_t asked) {
    const ff::LogRepeats::Scope counted(log_repeats_);
    // Frames after an MP3's padding (a file joined on) lie beyond it in the stream.
    const std::uint64_t frame = stream_frame(asked);
    packet_pending_ = false;
    samples_.clear();
    ended_ = false;
    failure_.reset();
    conform_.interrupt();
    position_ = frame;
    switch (seek_method_) {
        case SeekMethod::Count:
            // Ahead: decoding goes on and counts; behind: from the start again.
            if (frame < decoded_) {
                if (auto restarted = restart(true); !restarted) return std::unexpected(restarted.error());
                decoded_ = 0;
            }
            seek_state_ = Dropping{frame - decoded_};
            if (frame == decoded_) seek_state_ = Delivering{};
            return asked;
        case SeekMethod::ReadForward:
            if (auto moved = read_forward_to(frame); !moved) return std::unexpected(moved.error());
            break;
        case SeekMethod::Container: {
            // Within the pre-roll of the start, decoding starts where a whole decode does: a seek to
            // the start's time skips the packets before it (AAC's priming packet in MP4).
            if (preroll_ > 0 && frame <= preroll_) {
                if (auto restarted = restart(true); !restarted) return std::unexpected(restarted.error());
                break;
            }
            const int64_t target = ts_of(frame - preroll_ + delay_frames_) + start_ts_;
            if (int rc = av_seek_frame(format_.get(), track_id_, target, AVSEEK_FLAG_BACKWARD); rc < 0) {
                if (source_->error()) return std::unexpected(DecoderError::io(*source_->error()));
                return std::unexpected(DecoderError::seek(ff::error_text(rc)));
            }
            last_start_.reset();
            last_end_.reset();
            if (flac_) flac_->moved();
            break;
        }
    }
    // Where the container landed shows once the first frames there are decoded.
    codec_->reset();
    seek_state_ = Placing{frame};
    return asked;
}

}  // namespace

// ---- registry ------------------------------------------------------------------------------------

CodecRegistry::CodecRegistry() = default;

const CodecRegistry& CodecRegistry::instance() {
    static const CodecRegistry registry;
    return registry;
}

bool CodecRegistry::knows(int codec_id) const {
    const auto id = static_cast<AVCodecID>(codec_id);
    return id == AV_CODEC_ID_OPUS || is_allowed_ffmpeg_codec(id);
}

std::expected<std::unique_ptr<AudioCodec>, CodecFailure> CodecRegistry::make(const AVCodecParameters& params,
                                                                        const AVRational& packet_time_base,
                                                                        bool crc_checked) const {
    if (params.codec_id == AV_CODEC_ID_OPUS) return OpusDecoder::create(params, packet_time_base);
    if (!is_allowed_ffmpeg_codec(params.codec_id)) {
        return std::unexpected(CodecFailure{CodecFailure::Kind::Unsupported,
                                            fmt::format("no decoder for codec {}", avcodec_get_name(params.codec_id))});
    }
    if (params.codec_id == AV_CODEC_ID_VORBIS) return VorbisCodec::make(params, packet_time_base);
    if (auto why = ff::undecodable(params)) return std::unexpected(CodecFailure{CodecFailure::Kind::Unsupported, std::move(*why)});
    return FfmpegCodec::make(params, packet_time_base, crc_checked);
}

std::expected<std::unique_ptr<DecoderKind>, DecoderError> FrameworkDecoder::open(const MediaLocation& location) {
    auto media = open_media(location);
    if (!media) return std::unexpected(DecoderError::io(media.error()));
    return FfmpegTrack::open(location, std::move(*media));
}

std::expected<std::unique_ptr<DecoderKind>, DecoderError> FrameworkDecoder::open(const MediaLocation& location,
                                                                               std::unique_ptr<MediaSource> bytes) {
    return FfmpegTrack::open(location, std::move(bytes));
}

}  // namespace engine
