#include "engine/decode/container_length.h"

#include "engine/decode/framework.h"
#include "engine/decode/opus.h"
#include "engine/frame_math.h"
#include "platform/ffmpeg.h"

#include <opus.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

namespace ff = platform::ffmpeg;

std::span<const std::uint8_t> extradata_of(const AVCodecParameters& params) {
    if (!params.extradata || params.extradata_size <= 0) return {};
    return {params.extradata, static_cast<size_t>(params.extradata_size)};
}

// The type of a Vorbis header packet (1 identification, 3 comment, 5 setup), or 0 for any other.
int vorbis_header_type(std::span<const std::uint8_t> packet) {
    if (packet.size() < 7 || (packet[0] & 1) == 0 || std::memcmp(packet.data() + 1, "vorbis", 6) != 0) return 0;
    return packet[0];
}

// Channels at byte 11, the rate at 12 (little-endian).
std::optional<VorbisIdentification> vorbis_identification(std::span<const std::uint8_t> packet) {
    if (packet.size() < 16 || vorbis_header_type(packet) != 1) return std::nullopt;
    return VorbisIdentification{
        packet[12] | packet[13] << 8 | packet[14] << 16 | static_cast<std::uint32_t>(packet[15]) << 24, packet[11]};
}

namespace {

// The lengths counted for the last few complete files: a reopen of the same file during a play (a
// seek back into the track before, the probe ahead of a PCM-to-DSD open) does not read all its
// packets again. A file is the same while its inode, size and modification time are.
class CountedLengths {
public:
    struct File {
        dev_t device;
        ino_t inode;
        off_t size;
        std::int64_t modified_ns;
        bool operator==(const File&) const = default;
    };

    static std::optional<File> identify(const std::filesystem::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return File{info.st_dev, info.st_ino, info.st_size,
                    static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }

    static CountedLengths& instance() {
        static CountedLengths lengths;
        return lengths;
    }

    // The length counted for the file before (itself none when it could not be counted), if any.
    std::optional<std::optional<std::uint64_t>> find(const File& file) {
        std::lock_guard lock(mutex_);
        for (const auto& [known, frames] : entries_) {
            if (known == file) return frames;
        }
        return std::nullopt;
    }

    void keep(const File& file, std::optional<std::uint64_t> frames) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == file; });
        if (entries_.size() == kept) entries_.pop_front();
        entries_.emplace_back(file, frames);
    }

private:
    static constexpr std::size_t kept = 4;
    std::mutex mutex_;
    std::deque<std::pair<File, std::optional<std::uint64_t>>> entries_;
};

}  // namespace

namespace {

// Where the Xing/Info frame and its tag stand in `head`, the bytes that end where the first audio
// frame begins: the MPEG layer III frame that ends there, the tag after its side information. A
// text "Info" elsewhere (in an ID3v2 tag) is no tag.
struct XingPlace {
    size_t frame;
    size_t tag;
};
std::optional<XingPlace> xing_place(std::span<const std::uint8_t> head) {
    static constexpr std::array<int, 16> kbps_v1{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr std::array<int, 16> kbps_v2{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static constexpr std::array<int, 4> rates_v1{44100, 48000, 32000, 0};
    for (size_t at = 0; at + 4 <= head.size(); ++at) {
        const std::uint8_t* h = head.data() + at;
        const int version = h[1] >> 3 & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || version == 1 || (h[1] >> 1 & 3) != 1) continue;
        const bool mpeg1 = version == 3;
        const int kbps = (mpeg1 ? kbps_v1 : kbps_v2)[h[2] >> 4];
        const int rate = rates_v1[h[2] >> 2 & 3] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
        if (kbps == 0 || rate == 0) continue;
        const size_t length = static_cast<size_t>((mpeg1 ? 144000 : 72000) * kbps / rate + (h[2] >> 1 & 1));
        if (at + length != head.size()) continue;
        const bool mono = (h[3] >> 6) == 3;
        const size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const size_t tag = at + 4 + ((h[1] & 1) == 0 ? 2 : 0) + side;
        if (tag + 8 > head.size()) continue;
        if (std::memcmp(head.data() + tag, "Xing", 4) == 0 || std::memcmp(head.data() + tag, "Info", 4) == 0) {
            return XingPlace{at, tag};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<LameTag> lame_tag(const MediaLocation& location, int64_t first_frame_pos) {
    constexpr int64_t search = 4096;
    if (first_frame_pos <= 0) return std::nullopt;
    auto media = open_media(location);
    if (!media) return std::nullopt;
    const int64_t from = std::max<int64_t>(0, first_frame_pos - search);
    if (!(*media)->seek(SeekFrom::Start, from)) return std::nullopt;
    std::vector<std::uint8_t> head(static_cast<size_t>(first_frame_pos - from));
    size_t got = 0;
    while (got < head.size()) {
        auto n = (*media)->read(std::as_writable_bytes(std::span(head).subspan(got)));
        if (!n || *n == 0) return std::nullopt;
        got += *n;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    const auto xing = xing_place(head);
    if (!xing) return std::nullopt;
    auto be32 = [&](size_t at) {
        return static_cast<std::uint32_t>(head[at]) << 24 | static_cast<std::uint32_t>(head[at + 1]) << 16 |
               static_cast<std::uint32_t>(head[at + 2]) << 8 | head[at + 3];
    };
    const std::uint32_t flags = be32(xing->tag + 4);
    size_t at = xing->tag + 8;
    std::optional<std::uint64_t> frames;
    std::optional<std::uint64_t> stream_end;
    if ((flags & 1) && at + 4 <= head.size()) frames = be32(at);
    if (flags & 1) at += 4;  // frames
    if ((flags & 2) && at + 4 <= head.size()) stream_end = static_cast<std::uint64_t>(from) + xing->frame + be32(at);
    if (flags & 2) at += 4;    // bytes
    if (flags & 4) at += 100;  // table of contents
    if (flags & 8) at += 4;    // quality
    if (at + 24 > bytes.size()) return std::nullopt;
    const std::string_view encoder = bytes.substr(at, 4);
    if (encoder != "LAME" && encoder != "Lavf" && encoder != "Lavc") return std::nullopt;
    const std::uint64_t delay = static_cast<std::uint64_t>(head[at + 21]) << 4 | head[at + 22] >> 4;
    const std::uint64_t padding = static_cast<std::uint64_t>(head[at + 22] & 0x0F) << 8 | head[at + 23];
    return LameTag{delay + padding, frames, delay, padding, stream_end};
}

OggLinks::OggLinks(bool opus, std::uint32_t track_rate, std::uint16_t channels, std::span<const std::uint8_t> header)
    : opus_(opus),
      track_rate_(std::max<std::uint32_t>(track_rate, 1)),
      rate_(track_rate_),
      channels_(channels),
      stream_header_(header.begin(), header.end()) {
    if (opus_) {
        opus_header_ = stream_header_;
        pre_skip_ = read_opus_head(header).pre_skip;
    }
}

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// An OpusHead's channel count, at byte 9.
std::optional<std::uint16_t> opus_head_channels(std::span<const std::uint8_t> header) {
    if (header.size() < 19 || !starts_with(header, "OpusHead")) return std::nullopt;
    return header[9];
}

}  // namespace

OggLinks::Packet OggLinks::follow(const AVPacket& packet, std::span<const std::uint8_t> stream_header) {
    const std::span<const std::uint8_t> bytes(packet.data, static_cast<size_t>(std::max(packet.size, 0)));
    if (!opus_) {
        if (const auto identification = vorbis_identification(bytes)) {
            begin(identification->rate, identification->channels, 0);
            return Packet::NewLink;
        }
        if (vorbis_header_type(bytes) != 0) return Packet::Header;
        place(packet);
        return Packet::Audio;
    }
    if (const auto channels = opus_head_channels(bytes)) {
        opus_header_.assign(bytes.begin(), bytes.end());
        begin(OpusDecoder::rate, *channels, read_opus_head(bytes).pre_skip);
        return Packet::NewLink;
    }
    if (starts_with(bytes, "OpusTags")) return Packet::Header;
    Packet kind = Packet::Audio;
    if (const auto channels = opus_head_channels(stream_header); channels && !std::ranges::equal(stream_header, stream_header_)) {
        stream_header_.assign(stream_header.begin(), stream_header.end());
        opus_header_ = stream_header_;
        begin(OpusDecoder::rate, *channels, read_opus_head(stream_header).pre_skip);
        kind = Packet::NewLinkAudio;
    }
    place(packet);
    return kind;
}

void OggLinks::begin(std::uint32_t rate, std::uint16_t channels, std::uint64_t pre_skip) {
    rate = std::max<std::uint32_t>(rate, 1);
    if (rate != track_rate_ && rate == rate_ && channels == channels_) {
        run_before_ += link_frames_;
    } else {
        run_start_ = end_;
        run_before_ = 0;
    }
    link_frames_ = 0;
    origin_.reset();
    rate_ = rate;
    channels_ = channels;
    pre_skip_ = pre_skip;
    ++later_links_;
}

void OggLinks::place(const AVPacket& packet) {
    if (packet.pts == AV_NOPTS_VALUE) return;
    if (!origin_) {
        // Vorbis's first packet only primes the decoder: the link's audio starts where it ends.
        const std::int64_t lead = opus_ ? static_cast<std::int64_t>(pre_skip_) : std::max<std::int64_t>(packet.duration, 0);
        origin_ = packet.pts + lead;
    }
    if (packet.duration <= 0) return;
    link_frames_ = std::max(link_frames_, packet.pts + packet.duration - *origin_);
    // The resampler puts out its input's frames at the track's rate rounded up.
    const __int128 scaled = static_cast<__int128>(run_before_ + link_frames_) * track_rate_;
    end_ = std::max(end_, run_start_ + static_cast<std::int64_t>((scaled + rate_ - 1) / rate_));
}

std::int64_t OggLinks::frame_at(std::int64_t ts) const {
    // A header has no place of its own: the link's start.
    const __int128 scaled = static_cast<__int128>(run_before_ + ts - origin_.value_or(ts)) * track_rate_;
    __int128 frames = scaled / rate_;
    if (scaled % rate_ != 0 && scaled < 0) --frames;  // floor
    return run_start_ + static_cast<std::int64_t>(frames);
}

std::optional<std::uint64_t> wav_data_frames(const MediaLocation& location) {
    auto media = open_media(location);
    if (!media) return std::nullopt;
    MediaSource& bytes = **media;
    auto read = [&](auto& buffer) { return bytes.read_exact(std::as_writable_bytes(std::span(buffer))).has_value(); };
    auto le = [](const std::uint8_t* at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | at[i];
        return value;
    };
    std::array<std::uint8_t, 12> riff{};
    if (!read(riff) || std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return std::nullopt;
    // Only the chunks before the data, which have arrived: FFmpeg read them to open the file.
    std::uint64_t block_align = 0;
    constexpr int most_chunks = 64;
    for (int chunk = 0; chunk < most_chunks; ++chunk) {
        std::array<std::uint8_t, 8> head{};
        if (!read(head)) return std::nullopt;
        const std::uint64_t size = le(head.data() + 4, 4);
        std::uint64_t skip = size + (size & 1);
        if (std::memcmp(head.data(), "data", 4) == 0) {
            // A writer that could not go back to fill the size in leaves it 0 or all ones.
            if (block_align == 0 || size == 0 || size == 0xFFFFFFFF) return std::nullopt;
            return size / block_align;
        }
        if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            std::array<std::uint8_t, 16> format{};
            if (size < format.size() || !read(format)) return std::nullopt;
            block_align = le(format.data() + 12, 2);
            skip -= format.size();
        }
        if (!bytes.seek(SeekFrom::Current, static_cast<std::int64_t>(skip))) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// A complete Opus track's frames from its first packet and its last few: none where the time
// base cannot place a packet. Every Opus packet lasts a whole number of 2.5 ms frames, 120 frames
// at 48 kHz: a packet's place is its timestamp rounded to them, where the ticks of the first and
// the last packet cannot add up to 60 frames (Matroska's milliseconds are 48).
std::optional<std::uint64_t> opus_length_from_tail(PacketFeed& feed, std::uint32_t rate) {
    constexpr std::uint64_t grain = 120;
    const AVStream& stream = feed.stream();
    const AVRational time_base = stream.time_base;
    if (time_base.num <= 0 || time_base.den <= 0 ||
        static_cast<std::uint64_t>(time_base.num) * rate * 2 >= grain * static_cast<std::uint64_t>(time_base.den)) {
        return std::nullopt;
    }
    const auto header = extradata_of(*stream.codecpar);
    auto first = feed.next();
    if (!first || !*first || (*first)->pts == AV_NOPTS_VALUE) return std::nullopt;
    const int64_t first_ts = (*first)->pts;
    const std::uint64_t front = std::max(read_opus_head(header).pre_skip, ff::skip_samples(**first).start);
    // From the last second or so on.
    const int64_t duration = feed.duration().value_or(0);
    const int64_t near_end = av_rescale_q(std::max<int64_t>(duration - AV_TIME_BASE, 0), AVRational{1, AV_TIME_BASE}, time_base);
    if (!feed.seek_back_to(first_ts + near_end)) return std::nullopt;
    std::optional<std::uint64_t> end;
    for (;;) {
        auto got = feed.next();
        if (!got) return std::nullopt;
        if (!*got) break;
        const AVPacket& packet = **got;
        const int frames = opus_packet_get_nb_samples(packet.data, packet.size, static_cast<opus_int32>(rate));
        if (packet.pts == AV_NOPTS_VALUE || packet.pts < first_ts || frames <= 0) return std::nullopt;
        const auto place = frame_math::scale(static_cast<std::uint64_t>(packet.pts - first_ts),
                                             static_cast<std::uint64_t>(time_base.num) * rate,
                                             static_cast<std::uint64_t>(time_base.den)) +
                           grain / 2;
        const auto kept = static_cast<std::uint64_t>(frames);
        end = place - place % grain + kept - std::min(ff::skip_samples(packet).end, kept);
    }
    if (!end || *end <= front) return std::nullopt;
    return *end - front;
}

// What a count of a file's packets came to. One cut short by a packet the feed could not read
// says nothing of the file for good (a read may go through the next time): it is not kept.
struct Count {
    std::optional<std::uint64_t> frames;
    bool cut_short = false;
};

// Back to the first packet, whatever the count came to, so that playback loses nothing of it.
std::expected<Count, DecoderError> rewound(PacketFeed& feed, Count count) {
    if (auto back = feed.rewind(); !back) return std::unexpected(back.error());
    return count;
}

// Every packet's frames, by a codec of its own, from the first packet on. What the feed cannot
// read, playback cannot either, and a packet that only a decode could count (a lost one, damaged
// data) may decode to anything: the length is not known then, and the track plays all the same.
Count count_packets(PacketFeed& feed) {
    const AVStream& stream = feed.stream();
    auto counter = CodecRegistry::instance().make(*stream.codecpar, stream.time_base);
    if (!counter) return {};
    std::uint64_t frames = 0;
    for (;;) {
        auto got = feed.next();
        if (!got) return Count{std::nullopt, true};
        if (!*got) break;
        const auto counted = (*counter)->skip(**got, std::numeric_limits<std::uint64_t>::max());
        if (!counted) return {};
        frames += *counted;
    }
    if (frames == 0) return {};
    return Count{frames};
}

std::expected<Count, DecoderError> count_frames(PacketFeed& feed, std::uint32_t rate) {
    if (feed.stream().codecpar->codec_id == AV_CODEC_ID_OPUS) {
        const auto frames = opus_length_from_tail(feed, rate);
        if (auto back = feed.rewind(); !back) return std::unexpected(back.error());
        if (frames) return Count{frames};
    }
    return rewound(feed, count_packets(feed));
}

// Every packet through the links, from the first packet on. A page the demuxer dropped (its
// checksum wrong) leaves a gap in the granules that playback does not fill: it is no length. It
// shows between the packets either side of it, or, lost just before the last page, as FFmpeg's
// last packet spanning all the granules up to the end. A gap is told from FFmpeg's own
// timestamps, which may miss a page's granule by a few hundred frames, by being longer than any
// packet. A packet the feed cannot read ends the count, with no length.
Count follow_links(PacketFeed& feed, std::uint32_t track_rate) {
    constexpr std::int64_t most_frames = 5760;  // an Opus packet's 120 ms; Vorbis's blocks are shorter
    auto gap = [](std::int64_t frames) { return frames > most_frames ? frames : 0; };
    auto header_of = [&] { return extradata_of(*feed.stream().codecpar); };
    const AVCodecParameters& params = *feed.stream().codecpar;
    OggLinks links(params.codec_id == AV_CODEC_ID_OPUS, track_rate,
                   static_cast<std::uint16_t>(std::clamp(params.ch_layout.nb_channels, 0, 0xFFFF)), header_of());
    std::int64_t lost = 0;
    for (;;) {
        auto got = feed.next();
        if (!got) return Count{std::nullopt, true};
        if (!*got) break;
        const AVPacket& packet = **got;
        const std::int64_t before = links.end();
        if (links.follow(packet, header_of()) != OggLinks::Packet::Audio || packet.pts == AV_NOPTS_VALUE) continue;
        lost += gap(links.frame_at(packet.pts) - before);
        if (packet.duration > most_frames) {
            lost += std::max<std::int64_t>(links.end() - std::max(before, links.frame_at(packet.pts + most_frames)), 0);
        }
    }
    if (links.end() - lost <= 0) return {};
    return Count{static_cast<std::uint64_t>(links.end() - lost)};
}

// The length of `file` as counted before, or counted now and kept.
template <typename Counter>
std::expected<std::optional<std::uint64_t>, DecoderError> remembered(const std::filesystem::path& file, Counter count) {
    const auto identity = CountedLengths::identify(file);
    if (auto known = identity ? CountedLengths::instance().find(*identity) : std::nullopt) return *known;
    auto counted = count();
    if (!counted) return std::unexpected(counted.error());
    if (identity && !counted->cut_short) CountedLengths::instance().keep(*identity, counted->frames);
    return counted->frames;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, DecoderError> counted_length(const std::filesystem::path& file,
                                                                         PacketFeed& feed, std::uint32_t rate) {
    return remembered(file, [&] { return count_frames(feed, rate); });
}

std::expected<std::optional<std::uint64_t>, DecoderError> ogg_length(const std::filesystem::path& file,
                                                                     PacketFeed& feed, std::uint32_t track_rate) {
    return remembered(file, [&] { return rewound(feed, follow_links(feed, track_rate)); });
}

}  // namespace engine
