#include "engine/decode/ogg_early_pages.h"

#include "engine/decode/container_length.h"
#include "support/log.h"

extern "C" {
#include <libavcodec/vorbis_parser.h>
}
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace engine {

namespace {

constexpr const char* log_target = "engine::decoder";
namespace text {
constexpr std::string_view granule_differs = "Ogg 페이지의 그래뉼이 패킷 길이의 합과 달라 페이지를 나눠 넘기지 않음";
}
constexpr std::size_t page_header = 27;
constexpr std::uint8_t continued = 0x01;
constexpr std::uint8_t first_page = 0x02;
constexpr std::uint8_t last_page = 0x04;
constexpr std::uint64_t no_granule = ~std::uint64_t{0};

std::uint32_t le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
void put_le(std::uint8_t* at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, starting at 0.
std::uint32_t ogg_crc(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i << 24;
            for (int bit = 0; bit < 8; ++bit) v = v & 0x80000000u ? v << 1 ^ 0x04C11DB7u : v << 1;
            t[i] = v;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (auto part : {head, body}) {
        for (std::uint8_t byte : part) crc = crc << 8 ^ table[(crc >> 24 ^ byte) & 0xFF];
    }
    return crc;
}

struct VorbisParser {
    AVVorbisParseContext* context = nullptr;
    VorbisParser() = default;
    VorbisParser(const VorbisParser&) = delete;
    VorbisParser& operator=(const VorbisParser&) = delete;
    ~VorbisParser() { av_vorbis_parse_free(&context); }
};

class OggEarlyPages final : public MediaSource {
public:
    OggEarlyPages(std::unique_ptr<MediaSource> inner, std::shared_ptr<StreamState> download)
        : inner_(std::move(inner)), download_(std::move(download)) {
        if (!download_) tail_ = Tail{0, 0};
    }

    IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        if (buffer.empty()) return std::size_t{0};
        while (!tail_ && !ended_ && pos_ >= end_) {
            if (auto made = produce(); !made) return std::unexpected(made.error());
        }
        if (tail_ && pos_ >= tail_->view) {
            if (auto moved = inner_->seek(SeekFrom::Start, static_cast<std::int64_t>(tail_->file + (pos_ - tail_->view))); !moved) {
                return std::unexpected(moved.error());
            }
            auto got = inner_->read(buffer);
            if (got) pos_ += *got;
            return got;
        }
        if (pos_ >= end_) return std::size_t{0};
        const Chunk& chunk = chunk_at(pos_);
        const std::uint64_t offset = pos_ - chunk.view;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), chunk.size - offset));
        if (!chunk.bytes.empty()) {
            std::memcpy(buffer.data(), chunk.bytes.data() + offset, count);
            pos_ += count;
            return count;
        }
        if (auto moved = inner_->seek(SeekFrom::Start, static_cast<std::int64_t>(chunk.file + offset)); !moved) {
            return std::unexpected(moved.error());
        }
        auto got = inner_->read(buffer.first(count));
        if (got) pos_ += *got;
        return got;
    }

    IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) override {
        std::uint64_t base = pos_;
        if (from == SeekFrom::Start) base = 0;
        if (from == SeekFrom::End) {
            auto length = stream_length();
            if (!length) return length;
            base = *length;
        }
        auto target = checked_seek_target(base, offset);
        if (target) pos_ = *target;
        return target;
    }
    IoResult<std::uint64_t> stream_length() override {
        auto length = inner_->stream_length();
        if (!length) return length;
        return view_length(*length);
    }
    std::uint64_t stream_position() const override { return pos_; }
    bool is_seekable() const override { return inner_->is_seekable(); }
    std::optional<std::uint64_t> byte_len() const override {
        auto length = inner_->byte_len();
        if (length) *length = view_length(*length);
        return length;
    }

private:
    // A piece of the view: bytes of the file from `file` on, or bytes made here.
    struct Chunk {
        std::uint64_t view;
        std::uint64_t file;
        std::uint64_t size;
        std::vector<std::uint8_t> bytes;  // empty: the file's
    };
    // From `view` on, the view is the file from `file` on.
    struct Tail {
        std::uint64_t view;
        std::uint64_t file;
    };
    // The page being handed on.
    struct Page {
        std::uint64_t at;  // in the file
        std::vector<std::uint8_t> head;
        std::vector<std::uint8_t> body;
        std::size_t have = 0;         // body bytes arrived
        std::size_t segments_out = 0;  // lacing values handed on in pages before
        std::size_t body_out = 0;
        std::size_t segments_taken = 0;  // lacing values whose packets were looked at
        std::size_t body_taken = 0;
        std::uint64_t durations = 0;  // of the packets that ended on it so far
        std::size_t audio_packets = 0;
        std::optional<std::uint64_t> same_duration;  // while all those packets last as long
        bool mixed_durations = false;
        bool split = false;
        std::uint8_t flags() const { return head[5]; }
        std::uint64_t granule() const {
            return static_cast<std::uint64_t>(le32(&head[6])) | static_cast<std::uint64_t>(le32(&head[10])) << 32;
        }
        std::uint32_t serial() const { return le32(&head[14]); }
        std::uint32_t sequence() const { return le32(&head[18]); }
        std::size_t segments() const { return head[26]; }
        std::uint8_t lacing(std::size_t i) const { return head[page_header + i]; }
    };
    enum class Codec { None, Vorbis, Opus };

    // What the view has more than the file (less, inside a page cut off by the download's end).
    std::int64_t extra() const {
        return tail_ ? static_cast<std::int64_t>(tail_->view) - static_cast<std::int64_t>(tail_->file) : extra_;
    }
    std::uint64_t view_length(std::uint64_t file_length) const {
        const std::int64_t extra_bytes = extra();
        if (extra_bytes < 0 && static_cast<std::uint64_t>(-extra_bytes) > file_length) return 0;
        return file_length + static_cast<std::uint64_t>(extra_bytes);
    }

    const Chunk& chunk_at(std::uint64_t at) {
        if (cursor_ >= chunks_.size() || chunks_[cursor_].view > at || chunks_[cursor_].view + chunks_[cursor_].size <= at) {
            auto it = std::upper_bound(chunks_.begin(), chunks_.end(), at,
                                       [](std::uint64_t v, const Chunk& c) { return v < c.view; });
            cursor_ = static_cast<std::size_t>(it - chunks_.begin()) - 1;
        }
        return chunks_[cursor_];
    }

    void add_file(std::uint64_t file, std::uint64_t size) {
        if (size == 0) return;
        if (!chunks_.empty() && chunks_.back().bytes.empty() && chunks_.back().file + chunks_.back().size == file) {
            chunks_.back().size += size;
        } else {
            chunks_.push_back({end_, file, size, {}});
        }
        end_ += size;
    }
    void add_made(std::vector<std::uint8_t> bytes) {
        const std::uint64_t size = bytes.size();
        chunks_.push_back({end_, 0, size, std::move(bytes)});
        end_ += size;
    }

    // From the file at `file` on, the view is the file as it is.
    void to_tail(std::uint64_t file) {
        tail_ = Tail{end_, file};
        page_.reset();
    }

    // Reads what has arrived at `at` (at least a byte, waiting for it); 0 at the end.
    IoResult<std::size_t> read_at(std::uint64_t at, std::span<std::uint8_t> into) {
        if (auto moved = inner_->seek(SeekFrom::Start, static_cast<std::int64_t>(at)); !moved) {
            return std::unexpected(moved.error());
        }
        return inner_->read(std::as_writable_bytes(into));
    }
    IoResult<std::size_t> read_all_at(std::uint64_t at, std::span<std::uint8_t> into) {
        std::size_t have = 0;
        while (have < into.size()) {
            auto got = read_at(at + have, into.subspan(have));
            if (!got) return got;
            if (*got == 0) break;
            have += *got;
        }
        return have;
    }

    // Adds to the view: a page whole, a part of one, or the file from here on.
    IoResult<void> produce() {
        if (!page_) {
            if (auto started = start_page(); !started || !page_) return started;
        }
        Page& page = *page_;
        while (page.have < page.body.size()) {
            auto got = read_at(page.at + page.head.size() + page.have, std::span(page.body).subspan(page.have));
            if (!got) return std::unexpected(got.error());
            if (*got == 0) {
                // The download ended inside the page: the rest is read as the file has it.
                to_tail(page.split ? page.at + page.head.size() + page.body_out : page.at);
                return {};
            }
            page.have += *got;
            if (page.have < page.body.size() && splittable(page) && hand_on_arrived(page)) return {};
        }
        finish_page(page);
        page_.reset();
        return {};
    }

    IoResult<void> start_page() {
        // No page split so far nor to come: the rest is the file itself.
        if (seq_shift_ == 0 && (!split_ || download_->finished())) {
            to_tail(next_);
            return {};
        }
        std::vector<std::uint8_t> head(page_header);
        auto got = read_all_at(next_, head);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
            ended_ = true;
            return {};
        }
        if (*got < page_header || std::memcmp(head.data(), "OggS", 4) != 0 || head[4] != 0) {
            to_tail(next_);
            return {};
        }
        head.resize(page_header + head[26]);
        got = read_all_at(next_ + page_header, std::span(head).subspan(page_header));
        if (!got) return std::unexpected(got.error());
        if (*got < head[26]) {
            to_tail(next_);
            return {};
        }
        Page page;
        page.at = next_;
        page.head = std::move(head);
        std::size_t body = 0;
        for (std::size_t i = 0; i < page.segments(); ++i) body += page.lacing(i);
        page.body.resize(body);
        // Past the first link (or a stream beside it) the pages are the file's: none was split
        // there, nor renumbered.
        const bool first = chunks_.empty();
        if ((page.flags() & first_page) ? !first : (!tracking_ || page.serial() != serial_)) {
            if (seq_shift_ == 0 || (page.flags() & first_page)) {
                to_tail(next_);
                return {};
            }
            split_ = false;
        }
        if (first) serial_ = page.serial();
        page_ = std::move(page);
        return {};
    }

    bool splittable(const Page& page) const {
        return split_ && tracking_ && headers_left_ == 0 && granule_ && page.serial() == serial_ &&
               !(page.flags() & (continued | first_page | last_page)) && page.granule() != no_granule &&
               !download_->finished();
    }

    // Looks at the packets that end before lacing value `until`: the headers are kept, the audio
    // packets' durations counted. False when a duration cannot be told.
    bool take_packets(Page& page, std::size_t until) {
        for (; page.segments_taken < until; ++page.segments_taken) {
            const std::uint8_t size = page.lacing(page.segments_taken);
            packet_.insert(packet_.end(), page.body.begin() + static_cast<std::ptrdiff_t>(page.body_taken),
                           page.body.begin() + static_cast<std::ptrdiff_t>(page.body_taken + size));
            page.body_taken += size;
            if (size == 255) continue;
            const bool ok = take_packet(page);
            packet_.clear();
            if (!ok) return false;
        }
        return true;
    }

    bool take_packet(Page& page) {
        if (!tracking_) {
            // The first packet of the first page names the codec.
            if ((page.flags() & first_page) && codec_ == Codec::None && page.serial() == serial_) {
                if (vorbis_header_type(packet_) == 1) {
                    codec_ = Codec::Vorbis;
                    headers_left_ = 3;
                } else if (packet_.size() >= 8 && std::memcmp(packet_.data(), "OpusHead", 8) == 0) {
                    codec_ = Codec::Opus;
                    headers_left_ = 2;
                }
                tracking_ = codec_ != Codec::None;
            }
            if (!tracking_) return true;
        }
        if (headers_left_ > 0) {
            headers_.push_back(packet_);
            if (--headers_left_ == 0 && codec_ == Codec::Vorbis) {
                // The parser takes the three headers Xiph-laced, as FFmpeg's extra data has them.
                std::vector<std::uint8_t> laced{2};
                for (int i = 0; i < 2; ++i) {
                    for (std::size_t left = headers_[i].size(); ; left -= 255) {
                        laced.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(left, 255)));
                        if (left < 255) break;
                    }
                }
                for (auto& header : headers_) laced.insert(laced.end(), header.begin(), header.end());
                vorbis_.context = av_vorbis_parse_init(laced.data(), static_cast<int>(laced.size()));
                if (!vorbis_.context) split_ = false;
            }
            return true;
        }
        if (!split_) return true;
        int duration = -1;
        if (codec_ == Codec::Opus) {
            duration = opus_packet_get_nb_samples(packet_.data(), static_cast<opus_int32>(packet_.size()), 48000);
        } else if (!packet_.empty()) {
            int flags = 0;
            duration = av_vorbis_parse_frame_flags(vorbis_.context, packet_.data(), static_cast<int>(packet_.size()), &flags);
            // The first audio packet only primes the decoder: no granule counts it.
            if (first_audio_ && duration >= 0) duration = 0;
        }
        if (duration < 0) return false;
        const auto frames = static_cast<std::uint64_t>(duration);
        // Vorbis's first packet has no length of its own.
        if (codec_ == Codec::Opus || !first_audio_) {
            if (!page.same_duration && !page.mixed_durations) page.same_duration = frames;
            if (page.same_duration != frames) {
                page.same_duration.reset();
                page.mixed_durations = true;
            }
        }
        first_audio_ = false;
        ++page.audio_packets;
        page.durations += frames;
        return true;
    }

    // Whether the stream may start at granule 0 for the first audio page to count up to its
    // granule: a stream begun later (a recording cut from a longer one) is not split before a
    // page of it has shown where it stands. `granule` is where the packets so far end; `left`
    // packets end on the page after them.
    bool may_start_at_zero(const Page& page, std::uint64_t granule, std::size_t left) const {
        if (codec_ == Codec::Opus) {
            // Opus encoders keep one frame length: the rest of the page must count up exactly.
            return page.same_duration && granule + left * *page.same_duration == page.granule();
        }
        // A Vorbis packet lasts from half its short block to half its long one.
        const std::uint8_t sizes = headers_[0].size() > 28 ? headers_[0][28] : 0;
        const std::uint64_t shortest = (std::uint64_t{1} << (sizes & 0x0F)) / 2;
        const std::uint64_t longest = (std::uint64_t{1} << (sizes >> 4)) / 2;
        return granule + left * shortest <= page.granule() && page.granule() <= granule + left * longest;
    }

    // Hands on the packets of the page that have arrived whole since the last part, as a page of
    // their own; false when none has.
    bool hand_on_arrived(Page& page) {
        std::size_t until = page.segments_out;
        std::size_t body = page.body_out;
        for (std::size_t i = page.segments_out, at = page.body_out; i < page.segments(); ++i) {
            at += page.lacing(i);
            if (at > page.have) break;
            if (page.lacing(i) < 255) until = i + 1, body = at;
        }
        if (until == page.segments_out) return false;
        if (!take_packets(page, until)) {
            split_ = false;
            return false;
        }
        const std::uint64_t granule = *granule_ + page.durations;
        std::size_t left = 0;
        for (std::size_t i = until; i < page.segments(); ++i) left += page.lacing(i) < 255;
        if (granule > page.granule()) {
            split_ = false;
            return false;
        }
        if (!audio_seen_ && !may_start_at_zero(page, granule, left)) return false;
        hand_on(page, until, body, 0, granule);
        return true;
    }

    // Lacing values from `segments_out` up to `until` (body bytes up to `body`) as a page.
    void hand_on(Page& page, std::size_t until, std::size_t body, std::uint8_t flags, std::uint64_t granule) {
        std::vector<std::uint8_t> head(page.head.begin(), page.head.begin() + page_header);
        head[5] = flags;
        put_le(&head[6], granule, 8);
        put_le(&head[18], page.sequence() + seq_shift_, 4);
        put_le(&head[22], 0, 4);
        head[26] = static_cast<std::uint8_t>(until - page.segments_out);
        head.insert(head.end(), page.head.begin() + static_cast<std::ptrdiff_t>(page_header + page.segments_out),
                    page.head.begin() + static_cast<std::ptrdiff_t>(page_header + until));
        put_le(&head[22], ogg_crc(head, std::span(page.body).subspan(page.body_out, body - page.body_out)), 4);
        // The page's own header counts off once its last part is out.
        extra_ += static_cast<std::int64_t>(head.size());
        if (until == page.segments()) extra_ -= static_cast<std::int64_t>(page.head.size());
        if (until < page.segments()) {
            page.split = true;
            ++seq_shift_;
        }
        add_made(std::move(head));
        add_file(page.at + page.head.size() + page.body_out, body - page.body_out);
        page.segments_out = until;
        page.body_out = body;
    }

    void finish_page(Page& page) {
        const bool ours = page.serial() == serial_;
        if (ours && !take_packets(page, page.segments())) split_ = false;
        if (ours && page.granule() != no_granule) {
            // The first audio page tells where the stream starts (unless it was split as if at 0).
            // A later page whose packets do not count up to its granule: the granules are not the
            // packets' sums, so no page after it is split.
            const bool counted = audio_seen_ || page.split;
            if (counted && *granule_ + page.durations != page.granule() && !(page.flags() & last_page)) {
                if (split_) support::log_debug(log_target, "{}", text::granule_differs);
                split_ = false;
            }
            granule_ = page.granule();
            if (headers_left_ == 0 && page.audio_packets > 0) audio_seen_ = true;
        }
        if (!page.split && (!ours || seq_shift_ == 0)) {
            add_file(page.at, page.head.size() + page.body.size());
        } else {
            const std::uint8_t flags = page.split ? page.flags() & ~continued : page.flags();
            hand_on(page, page.segments(), page.body.size(), flags, page.granule());
        }
        next_ = page.at + page.head.size() + page.body.size();
    }

    std::unique_ptr<MediaSource> inner_;
    std::shared_ptr<StreamState> download_;
    std::vector<Chunk> chunks_;
    std::size_t cursor_ = 0;
    std::uint64_t end_ = 0;  // of the view made so far
    std::optional<Tail> tail_;
    std::int64_t extra_ = 0;  // bytes the view has more than the file
    bool ended_ = false;
    std::uint64_t pos_ = 0;
    std::uint64_t next_ = 0;  // the file's next page
    std::optional<Page> page_;

    // The stream of the first page.
    std::uint32_t serial_ = 0;
    bool tracking_ = false;
    Codec codec_ = Codec::None;
    int headers_left_ = 0;
    std::vector<std::vector<std::uint8_t>> headers_;
    VorbisParser vorbis_;
    std::vector<std::uint8_t> packet_;
    bool first_audio_ = true;
    bool audio_seen_ = false;  // a page with audio has ended: the granules count from it on
    std::optional<std::uint64_t> granule_;  // of the stream's last page
    std::uint32_t seq_shift_ = 0;
    bool split_ = true;
};

}  // namespace

std::unique_ptr<MediaSource> ogg_early_pages(std::unique_ptr<MediaSource> inner, std::shared_ptr<StreamState> download) {
    return std::make_unique<OggEarlyPages>(std::move(inner), std::move(download));
}

}  // namespace engine
