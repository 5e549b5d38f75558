#pragma once
// Where a track's bytes come from. The Core link downloads each track into a cache file and
// playback starts while the download runs: a `StreamState` records the download's progress, the
// `StreamRegistry` finds it by file path, and `open_media` gives the decoders one seekable byte
// source over a plain file or over a file that is still growing (`GrowingFileReader`, whose reads
// wait for bytes that have not arrived yet).

#include "engine/player/playback_shared.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace engine {

// ---- I/O failures -------------------------------------------------------------------------

// Cancelled: a wait for download bytes given up because they are no longer wanted.
enum class IoErrorKind : std::uint8_t { TimedOut, InvalidInput, Other, Cancelled };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;

    const std::string& what() const noexcept { return text; }
    bool operator==(const IoError&) const = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_failure(IoErrorKind kind, std::string text) {
    return std::unexpected<IoError>(IoError{kind, std::move(text)});
}

// The fixed texts of the media sources.
namespace media_text {
inline constexpr const char* stalled = "음원 수신이 중단됐어요";
inline constexpr const char* cancelled = "새 명령이 와서 음원 기다리기를 그만뒀어요";
inline constexpr const char* seek_before_start = "파일 앞쪽 밖으로 탐색";
// A seek whose target does not fit a signed 64-bit position.
inline constexpr const char* seek_out_of_range = "탐색 위치가 64비트 범위를 벗어남";
inline constexpr const char* early_end = "파일이 예상보다 일찍 끝났어요";
inline constexpr const char* not_utf8 = "UTF-8 텍스트가 아니에요";
}  // namespace media_text

// ---- Timings ------------------------------------------------------------------------------

struct MediaTimings {
    // Polling interval of reads and seeks waiting for bytes, and of the read-ahead.
    std::chrono::milliseconds poll_interval{5};
    // A download that has not grown for longer than this fails the waiting read.
    std::chrono::nanoseconds stall_limit = std::chrono::seconds(60);
    // Opening a file that does not exist yet is retried this often, for this long.
    std::chrono::milliseconds open_retry_interval{20};
    std::chrono::nanoseconds open_retry_limit = std::chrono::seconds(60);
    // While the output is buffering, a read that had to wait also waits for this many bytes
    // beyond the wanted one, for at most this long (six seconds: "more than five whole seconds").
    std::uint64_t read_ahead_bytes = 1 << 20;
    std::chrono::nanoseconds read_ahead_limit = std::chrono::seconds(6);
};

// ---- Giving up a wait -----------------------------------------------------------------------

// Asked while a read waits for download bytes: true once the bytes are no longer wanted.
using WaitCancelled = std::function<bool()>;

// For its lifetime, every wait of this thread for a download's bytes, or for its file to appear,
// ends with a Cancelled error as soon as `cancelled` says so. The decoders open their byte sources
// themselves, so an open that may have to give up is told through the thread it runs on. An
// empty `cancelled` leaves an outer scope in force.
class CancelWaitsScope {
public:
    explicit CancelWaitsScope(WaitCancelled cancelled);
    ~CancelWaitsScope();
    CancelWaitsScope(const CancelWaitsScope&) = delete;
    CancelWaitsScope& operator=(const CancelWaitsScope&) = delete;

    // Whether this thread's scope says its waits are no longer wanted (false outside any scope).
    static bool given_up() noexcept;

private:
    WaitCancelled previous_;
};

// ---- Download progress ----------------------------------------------------------------------

// One download in progress or finished. Writers raise `written` after each write into the file
// and call `fail` exactly once at the end; any number of readers wait on it.
class StreamState {
public:
    // A total length of 0 (or none) means unknown.
    static std::shared_ptr<StreamState> create(std::optional<std::uint64_t> total_len);

    explicit StreamState(std::uint64_t total_len) : total_len_(total_len) {}

    std::uint64_t total_len() const noexcept { return total_len_; }
    std::uint64_t written() const noexcept { return written_.load(std::memory_order_acquire); }
    bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

    // Raises `written` to `count` unless it already stands higher; it never falls.
    void raise_written(std::uint64_t count) noexcept;

    // A copy of the download's failure text, if any.
    std::optional<std::string> error() const;

    // Ends the download: with a text it failed (the text replaces any stored one), without one
    // it ended cleanly.
    void fail(std::optional<std::string> text = std::nullopt);

    // Waits until `want` bytes are written or the download has finished; returns the bytes
    // available. On the decoder thread, while the output is buffering, a wait also reads ahead.
    // Under a CancelWaitsScope a wait that has to wait ends once the scope's check says so.
    IoResult<std::uint64_t> wait_for(std::uint64_t want, const MediaTimings& timings = {}) const;

    // The lowest position of the readers open on the file: what every one of them has read past.
    // While none is open, where the last of them stood (0 before the first). A writer that frees
    // the file's disk space behind its readers (a live stream) frees only below it.
    std::uint64_t read_floor() const;
    // A reader's position, kept up to date by the reader and counted while the reader holds it.
    std::shared_ptr<std::atomic<std::uint64_t>> add_reader() const;

private:
    mutable std::mutex readers_mutex_;
    mutable std::vector<std::weak_ptr<const std::atomic<std::uint64_t>>> readers_;
    mutable std::uint64_t last_floor_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> finished_{false};
    const std::uint64_t total_len_;
    mutable std::mutex error_mutex_;  // after the registry's mutex when both are held
    std::optional<std::string> error_;
};

// ---- Locations ----------------------------------------------------------------------------

struct MediaLocation {
    // A file still being downloaded (or whose download failed).
    struct Stream {
        std::filesystem::path path;
        std::shared_ptr<StreamState> state;
    };
    // A plain, complete file.
    struct File {
        std::filesystem::path path;
    };
    // A part of the inner location; `start` and `end` count seventy-fifths of a second and are
    // applied by the decoder front end.
    struct Segment {
        std::uint64_t start = 0;
        std::optional<std::uint64_t> end;
        std::unique_ptr<MediaLocation> inner;

        Segment(std::uint64_t start, std::optional<std::uint64_t> end, MediaLocation inner);
        Segment(const Segment& other);
        Segment& operator=(const Segment& other);
        Segment(Segment&&) noexcept;
        Segment& operator=(Segment&&) noexcept;
        ~Segment();
    };

    std::variant<Stream, File, Segment> form;

    // The file the bytes come from (through any segments).
    const std::filesystem::path& path() const;
};

// The process-wide map from cache-file path to download. Paths compare component by
// component. Each entry holds its own reference; removing one disturbs no reader.
class StreamRegistry {
public:
    static StreamRegistry& global();

    void insert(const std::filesystem::path& path, std::shared_ptr<StreamState> state);
    void remove(const std::filesystem::path& path);
    bool is_downloading(const std::filesystem::path& path) const;
    bool is_usable(const std::filesystem::path& path) const;

    // The registered state, or null.
    std::shared_ptr<StreamState> find(const std::filesystem::path& path) const;

    // See media_location_for.
    MediaLocation location_for(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<StreamState>> entries_;
};

// File for an unregistered path or a download that completed cleanly; Stream otherwise.
MediaLocation media_location_for(const std::filesystem::path& path,
                                 const StreamRegistry& registry = StreamRegistry::global());

// ---- Byte sources -------------------------------------------------------------------------

enum class SeekFrom : std::uint8_t { Start, Current, End };

// What the decoders read through: a seekable byte source.
class MediaSource {
public:
    virtual ~MediaSource() = default;

    // Reads up to `buffer.size()` bytes; 0 only at the end (or for an empty buffer).
    virtual IoResult<std::size_t> read(std::span<std::byte> buffer) = 0;
    // Moves the position; returns the new one. Positions beyond the end are allowed.
    virtual IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) = 0;
    // The whole length in bytes (may wait for a download to finish).
    virtual IoResult<std::uint64_t> stream_length() = 0;
    virtual std::uint64_t stream_position() const = 0;
    virtual bool is_seekable() const = 0;
    // The length when known without waiting.
    virtual std::optional<std::uint64_t> byte_len() const = 0;

    // Built on the calls above.
    IoResult<void> read_exact(std::span<std::byte> buffer);  // the whole buffer, or a failure
    IoResult<std::size_t> read_to_end(std::vector<std::byte>& out);  // appends; returns count
    IoResult<std::string> read_to_string();                         // fails unless UTF-8
    // Reads into the first non-empty buffer only, as a plain read would.
    IoResult<std::size_t> read_vectored(std::span<const std::span<std::byte>> buffers);
    IoResult<void> rewind();
    IoResult<std::uint64_t> seek_relative(std::int64_t offset);

protected:
    // The position a seek moves to (the length may wait); the caller stores it.
    IoResult<std::uint64_t> seek_target(SeekFrom from, std::int64_t offset);
};

// The position `base + offset`, or invalid input when it is negative or does not fit 63 bits.
IoResult<std::uint64_t> checked_seek_target(std::uint64_t base, std::int64_t offset);

// The byte source of a Stream location: reads wait until the bytes they need have been written,
// and surface the download's failure text when they will never come.
class GrowingFileReader final : public MediaSource {
public:
    // Retries a file that does not exist yet until the download finishes or the retry limit.
    static IoResult<GrowingFileReader> open(const std::filesystem::path& path,
                                            std::shared_ptr<StreamState> state,
                                            const MediaTimings& timings = {});

    GrowingFileReader(GrowingFileReader&& other) noexcept;
    GrowingFileReader& operator=(GrowingFileReader&& other) noexcept;
    GrowingFileReader(const GrowingFileReader&) = delete;
    GrowingFileReader& operator=(const GrowingFileReader&) = delete;
    ~GrowingFileReader() override;

    IoResult<std::size_t> read(std::span<std::byte> buffer) override;
    IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) override;
    IoResult<std::uint64_t> stream_length() override;
    std::uint64_t stream_position() const override { return pos_; }
    bool is_seekable() const override { return true; }
    std::optional<std::uint64_t> byte_len() const override;

private:
    GrowingFileReader(std::shared_ptr<StreamState> state, int fd, const MediaTimings& timings);

    std::shared_ptr<StreamState> state_;
    int fd_ = -1;
    std::uint64_t pos_ = 0;
    MediaTimings timings_;
    std::shared_ptr<std::atomic<std::uint64_t>> read_mark_;  // pos_ as the writer sees it
};

// Opens the location for reading: a plain file source, or a GrowingFileReader for a Stream.
IoResult<std::unique_ptr<MediaSource>> open_media(const MediaLocation& location,
                                                  const MediaTimings& timings = {});

// The calling thread's playback record: set once by each decoder thread at its start, so that
// its reads of a growing file read ahead while the output is buffering.
void set_current_playback(std::shared_ptr<player::PlaybackShared> shared);
std::shared_ptr<player::PlaybackShared> current_playback();

}  // namespace engine
