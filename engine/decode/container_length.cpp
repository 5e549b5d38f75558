#include "engine/decode/container_length.h"

#include "engine/decode/framework.h"
#include "engine/decode/opus.h"
#include "engine/frame_math.h"
#include "platform/ffmpeg.h"

#include <opus.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

namespace ff = platform::ffmpeg;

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
    size_t tag = bytes.find("Xing");
    if (tag == std::string_view::npos) tag = bytes.find("Info");
    if (tag == std::string_view::npos || tag + 8 > bytes.size()) return std::nullopt;
    const std::uint32_t flags = static_cast<std::uint32_t>(head[tag + 4]) << 24 | static_cast<std::uint32_t>(head[tag + 5]) << 16 |
                                static_cast<std::uint32_t>(head[tag + 6]) << 8 | head[tag + 7];
    size_t at = tag + 8;
    std::optional<std::uint64_t> frames;
    if ((flags & 1) && at + 4 <= bytes.size()) {
        frames = static_cast<std::uint64_t>(head[at]) << 24 | static_cast<std::uint64_t>(head[at + 1]) << 16 |
                 static_cast<std::uint64_t>(head[at + 2]) << 8 | head[at + 3];
    }
    if (flags & 1) at += 4;    // frames
    if (flags & 2) at += 4;    // bytes
    if (flags & 4) at += 100;  // table of contents
    if (flags & 8) at += 4;    // quality
    if (at + 24 > bytes.size()) return std::nullopt;
    const std::string_view encoder = bytes.substr(at, 4);
    if (encoder != "LAME" && encoder != "Lavf" && encoder != "Lavc") return std::nullopt;
    const std::uint64_t delay = static_cast<std::uint64_t>(head[at + 21]) << 4 | head[at + 22] >> 4;
    const std::uint64_t padding = static_cast<std::uint64_t>(head[at + 22] & 0x0F) << 8 | head[at + 23];
    return LameTag{delay + padding, frames};
}

// Links one after another, each under a serial number of its own: the links from the first on
// that state its format, by their last granule positions.
std::optional<std::uint64_t> ogg_chain_length(const MediaLocation& location) {
    auto media = open_media(location);
    if (!media) return std::nullopt;
    MediaSource& bytes = **media;
    const auto size = bytes.byte_len();
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> buffer;
    auto read_at = [&](std::uint64_t at, std::uint64_t count) -> bool {
        count = std::min(count, *size - std::min(at, *size));
        buffer.resize(static_cast<size_t>(count));
        return bytes.seek(SeekFrom::Start, static_cast<std::int64_t>(at)) &&
               bytes.read_exact(std::as_writable_bytes(std::span(buffer)));
    };
    auto le = [&](size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | buffer[at + static_cast<size_t>(i)];
        return value;
    };
    // A file of one link ends with a page of its first serial number: no walk through its pages.
    constexpr std::uint64_t tail = 65536;
    if (!read_at(0, 27) || buffer.size() < 27 || std::memcmp(buffer.data(), "OggS", 4) != 0) return std::nullopt;
    const std::uint64_t first_serial = le(14, 4);
    if (!read_at(*size > tail ? *size - tail : 0, tail)) return std::nullopt;
    const std::string_view end_bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    const size_t last_page = end_bytes.rfind("OggS");
    if (last_page == std::string_view::npos || last_page + 27 > buffer.size() || le(last_page + 14, 4) == first_serial) {
        return std::nullopt;
    }

    struct Link {
        std::uint64_t serial;
        std::uint32_t rate;
        std::uint8_t channels;
        std::uint64_t pre_skip;
        std::uint64_t end = 0;  // the last granule position
    };
    std::vector<Link> links;
    for (std::uint64_t at = 0; at + 27 <= *size;) {
        if (!read_at(at, 27 + 255 + 19) || buffer.size() < 27 || std::memcmp(buffer.data(), "OggS", 4) != 0) return std::nullopt;
        const size_t segments = buffer[26];
        if (buffer.size() < 27 + segments) return std::nullopt;
        std::uint64_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += buffer[27 + i];
        const std::uint64_t serial = le(14, 4);
        const std::uint64_t granule = le(6, 8);
        if (buffer[5] & 2) {
            // A link's first page: its identification header.
            const size_t head = 27 + segments;
            if (buffer.size() < head + 19) return std::nullopt;
            const auto packet = std::span(buffer).subspan(head);
            if (const auto vorbis = vorbis_identification(packet)) {
                links.push_back({serial, vorbis->rate, vorbis->channels, 0});
            } else if (std::memcmp(packet.data(), "OpusHead", 8) == 0) {
                links.push_back({serial, OpusDecoder::rate, packet[9], read_opus_head(packet).pre_skip});
            } else {
                return std::nullopt;
            }
        } else if (links.empty() || links.back().serial != serial) {
            return std::nullopt;  // interleaved streams
        } else if (granule != std::numeric_limits<std::uint64_t>::max()) {
            links.back().end = granule;
        }
        at += 27 + segments + body;
    }
    std::uint64_t frames = 0;
    size_t counted = 0;
    for (const Link& link : links) {
        if (link.rate != links.front().rate || link.channels != links.front().channels) break;
        frames += link.end > link.pre_skip ? link.end - link.pre_skip : 0;
        ++counted;
    }
    if (counted < 2 || frames == 0) return std::nullopt;
    return frames;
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
    const AVCodecParameters& params = *stream.codecpar;
    const std::span<const std::uint8_t> header(params.extradata, params.extradata ? static_cast<size_t>(params.extradata_size) : 0);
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

// Every packet's frames, by a codec of its own, from the first packet on.
std::expected<std::optional<std::uint64_t>, DecoderError> count_packets(PacketFeed& feed) {
    const AVStream& stream = feed.stream();
    auto counter = CodecRegistry::instance().make(*stream.codecpar, stream.time_base);
    if (!counter) return std::nullopt;
    std::uint64_t frames = 0;
    for (;;) {
        auto got = feed.next();
        if (!got) return std::unexpected(got.error());
        if (!*got) break;
        const auto counted = (*counter)->skip(**got, std::numeric_limits<std::uint64_t>::max());
        if (!counted) return std::nullopt;
        frames += *counted;
    }
    if (frames == 0) return std::nullopt;
    return frames;
}

std::expected<std::optional<std::uint64_t>, DecoderError> count_frames(PacketFeed& feed, std::uint32_t rate) {
    if (feed.stream().codecpar->codec_id == AV_CODEC_ID_OPUS) {
        const auto frames = opus_length_from_tail(feed, rate);
        if (auto rewound = feed.rewind(); !rewound) return std::unexpected(rewound.error());
        if (frames) return frames;
    }
    auto frames = count_packets(feed);
    if (!frames) return frames;
    if (auto rewound = feed.rewind(); !rewound) return std::unexpected(rewound.error());
    return frames;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, DecoderError> counted_length(const std::filesystem::path& file,
                                                                         PacketFeed& feed, std::uint32_t rate) {
    const auto identity = CountedLengths::identify(file);
    if (auto known = identity ? CountedLengths::instance().find(*identity) : std::nullopt) return *known;
    auto counted = count_frames(feed, rate);
    if (counted && identity) CountedLengths::instance().keep(*identity, *counted);
    return counted;
}

}  // namespace engine
