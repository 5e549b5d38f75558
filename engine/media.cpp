/*
 * Opens tracks for reading, whether the file is complete or still being downloaded. StreamRegistry
 * maps a path to its download's StreamState, location_for turns that into a file or stream
 * location, and open_media makes the matching MediaSource. A growing reader blocks in
 * StreamState::wait_for until the writer has published enough bytes, then reads them with pread at
 * its own position. Waits end early through a cancel check kept per thread, and a playback slot,
 * also per thread, lets a wait read ahead while the output is buffering.
 */
#include "engine/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

IoError os_error(int code) { return IoError{IoErrorKind::Other, std::system_category().message(code)}; }

// Read-only, at once; POSIX opens share reading, writing and deleting with other handles.
IoResult<int> open_read_only(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    return fd;
}

IoResult<std::size_t> read_at(int fd, std::span<std::byte> buffer, std::uint64_t pos) {
    // A position that off_t cannot hold is past the end of any file, so it reads as the end
    // instead of being cast to a negative offset.
    if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(pos));
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal may interrupt the call before any data arrives; that is retried and not
        // reported as a failure.
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

// Both slots belong to the thread: a wait sees the playback and the cancel check set on the thread
// it runs on, so they must be set there before reading.
thread_local std::shared_ptr<player::PlaybackShared> current_playback_slot;
thread_local WaitCancelled current_cancel_check;

bool wait_cancelled() { return current_cancel_check && current_cancel_check(); }

IoResult<std::uint64_t> cancelled_wait() { return io_failure(IoErrorKind::Cancelled, media_text::cancelled); }

// The source of a complete file.
class PlainFileSource final : public MediaSource {
public:
    PlainFileSource(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
    ~PlainFileSource() override { ::close(fd_); }
    PlainFileSource(const PlainFileSource&) = delete;
    PlainFileSource& operator=(const PlainFileSource&) = delete;

    IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        auto got = read_at(fd_, buffer, pos_);
        // The position moves only after a successful read, so a failed one can be repeated from
        // the same place.
        if (got) pos_ += *got;
        return got;
    }

    IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) override {
        auto target = seek_target(from, offset);
        if (target) pos_ = *target;
        return target;
    }

    IoResult<std::uint64_t> stream_length() override {
        // Asks the file system each time, whereas byte_len keeps the length measured at opening.
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return std::unexpected(os_error(errno));
        return static_cast<std::uint64_t>(info.st_size);
    }

    std::uint64_t stream_position() const override { return pos_; }
    bool is_seekable() const override { return true; }
    std::optional<std::uint64_t> byte_len() const override { return length_; }

private:
    int fd_;
    std::uint64_t pos_ = 0;
    std::uint64_t length_;
};

}  // namespace

// ---- CancelWaitsScope -----------------------------------------------------------------------

CancelWaitsScope::CancelWaitsScope(WaitCancelled cancelled) : previous_(current_cancel_check) {
    // An empty check leaves the outer scope's check in force instead of turning cancellation off.
    if (cancelled) current_cancel_check = std::move(cancelled);
}

// Puts back the check that was in force at construction, so nested scopes must end in reverse
// order and on the thread that made them.
CancelWaitsScope::~CancelWaitsScope() { current_cancel_check = std::move(previous_); }

bool CancelWaitsScope::given_up() noexcept {
    try {
        return wait_cancelled();
    } catch (...) {
        // An exception must not leave a noexcept function, so a check that throws counts as not
        // cancelled.
        return false;
    }
}

// ---- StreamState ----------------------------------------------------------------------------

std::shared_ptr<StreamState> StreamState::create(std::optional<std::uint64_t> total_len) {
    // 0 stands for an unknown length, so a total of 0 passed in is treated as unknown as well.
    return std::make_shared<StreamState>(total_len.value_or(0));
}

void StreamState::raise_written(std::uint64_t count) noexcept {
    std::uint64_t seen = written_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, and the loop ends once the stored count is high enough. With
    // 100 stored, a late call with 80 changes nothing, so the count cannot go backwards.
    while (seen < count && !written_.compare_exchange_weak(seen, count, std::memory_order_release,
                                                           std::memory_order_relaxed)) {
    }
}

std::optional<std::string> StreamState::error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
}

void StreamState::fail(std::optional<std::string> text) {
    // Without a text the stream is just marked finished and an earlier error stays. The text is
    // stored before the flag, so that whoever sees the end can also find the reason.
    if (text) {
        std::lock_guard lock(error_mutex_);
        error_ = std::move(text);
    }
    finished_.store(true, std::memory_order_release);
}

// Blocks until want bytes are written or the download has finished, then may wait a little longer
// to build a reserve. The result is the number of bytes written, which can be less than want when
// the download ended short without an error.
IoResult<std::uint64_t> StreamState::wait_for(std::uint64_t want, const MediaTimings& timings) const {
    std::uint64_t last_seen = written();
    auto last_growth = Clock::now();
    std::shared_ptr<player::PlaybackShared> playback = current_playback_slot;
    // Remembered so that a seek made during the wait ends the read-ahead below.
    std::uint64_t generation = playback ? playback->seek_generation.load() : 0;
    bool waited = false;

    for (;;) {
        std::uint64_t now_written = written();
        if (now_written >= want || finished()) break;
        if (now_written == last_seen) {
            // The limit runs from the last growth, not from the start of the call, so a slow
            // download that keeps delivering does not time out.
            if (Clock::now() - last_growth > timings.stall_limit) {
                return io_failure(IoErrorKind::TimedOut, media_text::stalled);
            }
        } else {
            last_seen = now_written;
            last_growth = Clock::now();
        }
        if (wait_cancelled()) return cancelled_wait();
        waited = true;
        std::this_thread::sleep_for(timings.poll_interval);
    }

    // A stored failure matters only while the wanted bytes are missing.
    if (auto failure = error(); failure && written() < want) {
        return io_failure(IoErrorKind::Other, std::move(*failure));
    }
    // Read-ahead is skipped when the bytes were already there, when the stream ended short of
    // want, or when this thread has no playback.
    if (!waited || written() < want || !playback) return written();

    // The output ran dry and this thread feeds it: take more than the one byte asked for, so the
    // decoder does not trickle along at the download's pace.
    std::uint64_t target = want > std::numeric_limits<std::uint64_t>::max() - timings.read_ahead_bytes
                               ? std::numeric_limits<std::uint64_t>::max()
                               : want + timings.read_ahead_bytes;
    // Without this cap the loop would wait for bytes that do not exist. With want 1001, a
    // read-ahead of 500 and a total of 1200, the target drops from 1501 to 1200.
    if (total_len_ != 0 && total_len_ < target) target = total_len_;
    auto started = Clock::now();
    while (written() < target) {
        // None of these is an error, because the bytes asked for are already written; the reserve
        // is simply cut short.
        if (finished() || !playback->buffering.load() || playback->seek_generation.load() != generation ||
            Clock::now() - started >= timings.read_ahead_limit || wait_cancelled()) {
            break;
        }
        std::this_thread::sleep_for(timings.poll_interval);
    }
    return written();
}

// Gives the lowest position among the living readers: marks at 500 and 300 give 300. Once the last
// reader has gone, the previous floor is kept instead of jumping to 0 or to the end.
std::uint64_t StreamState::read_floor() const {
    std::lock_guard lock(readers_mutex_);
    std::optional<std::uint64_t> lowest;
    // One pass does both jobs: it drops the marks whose readers are gone and finds the minimum of
    // the others.
    std::erase_if(readers_, [&lowest](const auto& reader) {
        auto mark = reader.lock();
        if (!mark) return true;
        const std::uint64_t at = mark->load(std::memory_order_relaxed);
        if (!lowest || at < *lowest) lowest = at;
        return false;
    });
    if (lowest) last_floor_ = *lowest;
    return last_floor_;
}

// The reader holds the owning pointer and the list merely observes it, so a reader signs off by
// being destroyed. A new mark starts at 0, which pulls the floor back to 0 until that reader has
// read something.
std::shared_ptr<std::atomic<std::uint64_t>> StreamState::add_reader() const {
    auto mark = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::lock_guard lock(readers_mutex_);
    readers_.push_back(mark);
    return mark;
}

// ---- StreamRegistry -------------------------------------------------------------------------

StreamRegistry& StreamRegistry::global() {
    static StreamRegistry registry;
    return registry;
}

void StreamRegistry::insert(const std::filesystem::path& path, std::shared_ptr<StreamState> state) {
    std::shared_ptr<StreamState> replaced;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto& slot = entries_[path];
    replaced = std::exchange(slot, std::move(state));
}

void StreamRegistry::remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path);
}

bool StreamRegistry::is_downloading(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(path);
    return entry != entries_.end() && !entry->second->finished();
}

bool StreamRegistry::is_usable(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(path);
    // A download still running and one that finished well both count as usable; a stored error
    // rules the entry out.
    return entry != entries_.end() && !entry->second->error();
}

std::shared_ptr<StreamState> StreamRegistry::find(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(path);
    return entry == entries_.end() ? nullptr : entry->second;
}

MediaLocation StreamRegistry::location_for(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(path);
    if (entry == entries_.end()) return MediaLocation{MediaLocation::File{path}};
    const auto& state = entry->second;
    // A failed download stays a stream location, so its reader still gets the bytes that arrived
    // and then the stored error, not a file that seems to end early.
    if (state->finished() && !state->error()) return MediaLocation{MediaLocation::File{path}};
    return MediaLocation{MediaLocation::Stream{path, state}};
}

MediaLocation media_location_for(const std::filesystem::path& path, const StreamRegistry& registry) {
    return registry.location_for(path);
}

// ---- MediaLocation --------------------------------------------------------------------------

MediaLocation::Segment::Segment(std::uint64_t start, std::optional<std::uint64_t> end, MediaLocation inner)
    : start(start), end(end), inner(std::make_unique<MediaLocation>(std::move(inner))) {}

MediaLocation::Segment::Segment(const Segment& other)
    : start(other.start), end(other.end),
      inner(other.inner ? std::make_unique<MediaLocation>(*other.inner) : nullptr) {}

MediaLocation::Segment& MediaLocation::Segment::operator=(const Segment& other) {
    // The copy is complete before anything here is replaced, so an exception while copying leaves
    // this segment as it was, and other may even lie inside this segment's own inner location.
    if (this != &other) *this = Segment(other);
    return *this;
}

MediaLocation::Segment::Segment(Segment&&) noexcept = default;
MediaLocation::Segment& MediaLocation::Segment::operator=(Segment&&) noexcept = default;
MediaLocation::Segment::~Segment() = default;

const std::filesystem::path& MediaLocation::path() const {
    // Segments may be nested, so this recurses down to the file or stream. A moved-from segment
    // has no inner location and must not be asked.
    if (const auto* segment = std::get_if<Segment>(&form)) return segment->inner->path();
    if (const auto* stream = std::get_if<Stream>(&form)) return stream->path;
    return std::get<File>(form).path;
}

// ---- MediaSource ----------------------------------------------------------------------------

IoResult<std::uint64_t> checked_seek_target(std::uint64_t base, std::int64_t offset) {
    // Exact arithmetic: a sum beyond 64 bits must not wrap round into a plausible position.
    __int128 target = static_cast<__int128>(base) + offset;
    // For example, base 10 with offset -11 gives -1 and is refused, where unsigned arithmetic
    // would give a huge position.
    if (target < 0) return io_failure(IoErrorKind::InvalidInput, media_text::seek_before_start);
    if (target > std::numeric_limits<std::int64_t>::max()) {
        return io_failure(IoErrorKind::InvalidInput, media_text::seek_out_of_range);
    }
    return static_cast<std::uint64_t>(target);
}

IoResult<std::uint64_t> MediaSource::seek_target(SeekFrom from, std::int64_t offset) {
    std::uint64_t base = 0;
    if (from == SeekFrom::Current) base = stream_position();
    if (from == SeekFrom::End) {
        // For a growing stream of unknown length this can block until the download ends, and its
        // failure becomes the seek's failure.
        auto length = stream_length();
        if (!length) return length;
        base = *length;
    }
    return checked_seek_target(base, offset);
}

IoResult<void> MediaSource::read_exact(std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        auto got = read(buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        // A read of 0 bytes means the end, which is an error here because the buffer is not yet
        // full. The bytes read so far stay in it, and the position has moved past them.
        if (*got == 0) return io_failure(IoErrorKind::Other, media_text::early_end);
        buffer = buffer.subspan(*got);
    }
    return {};
}

// Appends to out and leaves its earlier content in place; the result counts just the bytes added
// by this call. After a failure, out keeps what was read before it.
IoResult<std::size_t> MediaSource::read_to_end(std::vector<std::byte>& out) {
    std::size_t total = 0;
    std::byte chunk[64 * 1024];
    for (;;) {
        auto got = read(chunk);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return total;
        out.insert(out.end(), chunk, chunk + *got);
        total += *got;
    }
}

namespace {

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) or
        // 0xF8 and above gives 0 and is rejected.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the payload bits of the lead byte. For C3 A9, 0x7F >> 2 is 0x1F, which leaves 3,
        // and the loop makes (3 << 6) | 0x29 = 0xE9.
        std::uint32_t scalar = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        // Smallest scalar allowed for each length, to refuse overlong forms: C0 AF decodes to
        // 0x2F, which is below 0x80.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

// Reads from the current position, not from the start, and checks the text as a whole, so one bad
// sequence fails the entire call.
IoResult<std::string> MediaSource::read_to_string() {
    std::vector<std::byte> bytes;
    if (auto got = read_to_end(bytes); !got) return std::unexpected(std::move(got.error()));
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_utf8(text)) return io_failure(IoErrorKind::InvalidInput, media_text::not_utf8);
    return text;
}

IoResult<std::size_t> MediaSource::read_vectored(std::span<const std::span<std::byte>> buffers) {
    for (const auto& buffer : buffers) {
        // Fills at most the first non-empty buffer. A short read is allowed, so callers must go by
        // the returned count.
        if (!buffer.empty()) return read(buffer);
    }
    return 0;
}

IoResult<void> MediaSource::rewind() {
    auto moved = seek(SeekFrom::Start, 0);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
}

IoResult<std::uint64_t> MediaSource::seek_relative(std::int64_t offset) {
    return seek(SeekFrom::Current, offset);
}

// ---- GrowingFileReader ----------------------------------------------------------------------

GrowingFileReader::GrowingFileReader(std::shared_ptr<StreamState> state, int fd, const MediaTimings& timings)
    : state_(std::move(state)), fd_(fd), timings_(timings), read_mark_(state_->add_reader()) {}

// The source is left with descriptor -1, which its destructor skips, so the file is closed once.
GrowingFileReader::GrowingFileReader(GrowingFileReader&& other) noexcept
    : state_(std::move(other.state_)), fd_(std::exchange(other.fd_, -1)), pos_(other.pos_),
      timings_(other.timings_), read_mark_(std::move(other.read_mark_)) {}

GrowingFileReader& GrowingFileReader::operator=(GrowingFileReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        state_ = std::move(other.state_);
        fd_ = std::exchange(other.fd_, -1);
        pos_ = other.pos_;
        timings_ = other.timings_;
        // Dropping the old mark takes this reader's former position out of its old stream's read
        // floor.
        read_mark_ = std::move(other.read_mark_);
    }
    return *this;
}

GrowingFileReader::~GrowingFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<GrowingFileReader> GrowingFileReader::open(const std::filesystem::path& path,
                                                    std::shared_ptr<StreamState> state,
                                                    const MediaTimings& timings) {
    auto started = Clock::now();
    for (;;) {
        // Looked at before the attempt: a download that finishes just after a failed attempt
        // may have created its file meanwhile, and gets one more.
        const bool finished = state->finished();
        auto fd = open_read_only(path);
        // state is moved from only on success, when the loop ends; failed attempts still need it.
        if (fd) return GrowingFileReader(std::move(state), *fd, timings);
        // The download task may not have created the file yet.
        if (finished || Clock::now() - started >= timings.open_retry_limit) {
            return std::unexpected(std::move(fd.error()));
        }
        if (wait_cancelled()) return std::unexpected(cancelled_wait().error());
        std::this_thread::sleep_for(timings.open_retry_interval);
    }
}

IoResult<std::size_t> GrowingFileReader::read(std::span<std::byte> buffer) {
    // Comes before the wait, so an empty buffer does not block on a stalled download.
    if (buffer.empty()) return 0;
    // One byte past the position is enough to go on, so a read returns what is there instead of
    // waiting to fill the buffer.
    auto available = state_->wait_for(pos_ + 1, timings_);
    if (!available) return std::unexpected(std::move(available.error()));
    // The wait succeeded without a byte at this position, so the download has ended and 0 reports
    // the end of the stream.
    if (pos_ >= *available) return 0;
    std::uint64_t room = *available - pos_;
    // Stops at the published count even if the file on disk is already longer: with 300 bytes
    // available at position 250, a 4096-byte buffer is cut to 50.
    if (room < buffer.size()) buffer = buffer.first(static_cast<std::size_t>(room));
    auto got = read_at(fd_, buffer, pos_);
    if (got) {
        pos_ += *got;
        // Tells read_floor how far this reader has come. A seek leaves the mark alone, so it
        // follows at the next successful read.
        read_mark_->store(pos_, std::memory_order_relaxed);
    }
    return got;
}

IoResult<std::uint64_t> GrowingFileReader::stream_length() {
    if (state_->total_len() != 0) return state_->total_len();
    // Unknown length: only the finished download tells.
    auto written = state_->wait_for(std::numeric_limits<std::uint64_t>::max(), timings_);
    if (!written) return written;
    return state_->written();
}

IoResult<std::uint64_t> GrowingFileReader::seek(SeekFrom from, std::int64_t offset) {
    // No file operation: each read positions the handle itself.
    auto target = seek_target(from, offset);
    // A target beyond the bytes written so far is accepted; the next read does the waiting.
    if (target) pos_ = *target;
    return target;
}

std::optional<std::uint64_t> GrowingFileReader::byte_len() const {
    if (state_->total_len() == 0) return std::nullopt;
    return state_->total_len();
}

// ---- open_media -----------------------------------------------------------------------------

IoResult<std::unique_ptr<MediaSource>> open_media(const MediaLocation& location, const MediaTimings& timings) {
    if (const auto* segment = std::get_if<MediaLocation::Segment>(&location.form)) {
        // The segment's bounds are not applied here: the caller gets a source for the whole inner
        // location and has to keep to start and end itself.
        return open_media(*segment->inner, timings);
    }
    if (const auto* stream = std::get_if<MediaLocation::Stream>(&location.form)) {
        auto reader = GrowingFileReader::open(stream->path, stream->state, timings);
        if (!reader) return std::unexpected(std::move(reader.error()));
        return std::make_unique<GrowingFileReader>(std::move(*reader));
    }
    const auto& file = std::get<MediaLocation::File>(location.form);
    auto fd = open_read_only(file.path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat info {};
    if (::fstat(*fd, &info) != 0) {
        // errno is turned into an error before close, which may overwrite it. Nothing owns the
        // descriptor yet, so this path has to close it.
        auto failure = os_error(errno);
        ::close(*fd);
        return std::unexpected(std::move(failure));
    }
    return std::make_unique<PlainFileSource>(*fd, static_cast<std::uint64_t>(info.st_size));
}

// ---- The per-thread playback slot -----------------------------------------------------------

void set_current_playback(std::shared_ptr<player::PlaybackShared> shared) {
    // Affects waits on the calling thread alone. wait_for takes its own copy at the start, so a
    // wait keeps its playback alive until it returns.
    current_playback_slot = std::move(shared);
}

std::shared_ptr<player::PlaybackShared> current_playback() { return current_playback_slot; }

}  // namespace engine
