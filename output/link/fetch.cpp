// Track fetch, download and cache pruning.

#include "output/link/fetch.h"

#include "engine/media.h"
#include "output/net/address.h"
#include "output/net/async.h"
#include "output/net/http.h"
#include "output/net/text_filters.h"
#include "output/net/tls.h"
#include "output/net/tls_byte_stream.h"
#include "support/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace veltaro_output::link {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "veltaro_output::link";

namespace text {
constexpr const char* not_connected = "Core에 연결되어 있지 않아요";
constexpr const char* refused = "음원을 받을 수 없어요 ({})";
constexpr const char* no_file = "임시 파일을 만들 수 없어요: {}";
constexpr const char* stalled = "음원 받기가 멈췄어요";
constexpr const char* cut_short = "음원을 끝까지 받지 못했어요";
constexpr const char* download_failed = "음원을 끝까지 받지 못함 ({}): {}";
constexpr const char* ended_early = "{}바이트 중 {}바이트에서 연결이 끝났어요";
constexpr const char* ended_before_last_chunk = "마지막 조각 전에 연결이 끝났어요 ({}바이트)";
constexpr const char* overtaken = "새 명령이 와서 음원 받기를 그만뒀어요";
constexpr const char* not_wanted = "듣지도 다음에 듣지도 않을 곡이라 음원 받기를 그만뒀어요: {}";
constexpr const char* file_gone = "캐시 파일이 없어져 음원을 다시 받아요: {}";
constexpr const char* cannot_release =
    "이 파일 시스템은 들은 부분의 공간을 돌려주지 못해 라디오를 256MB까지만 받아요: {}";
constexpr const char* live_limit = "라디오 파일이 256MB에 이르러 받기를 마쳐요";
}  // namespace text

constexpr std::string_view kWebRadioPrefix = "webradio:";
constexpr std::size_t kNameChars = 64;
constexpr std::size_t kStampDigits = 13;
constexpr std::size_t kBodyPiece = 65536;
// How often a fetch waiting for its reply head, or a download, looks whether it is still wanted.
constexpr std::chrono::milliseconds kWantedLook{500};
// A live stream's file keeps its head (a decoder opened again reads its headers there) and this
// much behind its slowest reader; the rest of what was read is given back to the disk.
constexpr std::uint64_t kLiveHeadKept = 64 * 1024;
constexpr std::uint64_t kLiveKeptBehind = 1024 * 1024;
// Where the file system cannot give space back, a live stream ends at this size.
constexpr std::uint64_t kLiveFileLimit = 256ull * 1024 * 1024;

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Drops `track_id`'s cache entry when it still names `path` (a newer fetch may have replaced it).
void forget_cached(PlaybackController& c, const std::string& track_id, const fs::path& path) {
    std::lock_guard lock(c.track_cache_mutex);
    if (auto it = c.track_cache.find(track_id); it != c.track_cache.end() && it->second.path == path) {
        c.track_cache.erase(it);
    }
}

// The cache file, open for writing while the player reads it through its own descriptor. Every
// call but the move is a file-system call: made on the blocking pool, one at a time per file.
class CacheFile {
public:
    static support::Result<CacheFile> create(const fs::path& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return support::fail(fmt::format(text::no_file, errno_text(errno)));
        return CacheFile(fd);
    }
    CacheFile(CacheFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    CacheFile& operator=(CacheFile&&) = delete;
    ~CacheFile() { close(); }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    // Gives the disk space of [from, to) back, the file's size and offsets unchanged (reads of it
    // give zeros); false where the file system cannot.
    bool release(std::uint64_t from, std::uint64_t to) {
        if (to <= from) return true;
        return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                           static_cast<off_t>(to - from)) == 0;
    }

    support::Status write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return support::fail(errno_text(errno));
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    explicit CacheFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The body's framing, as the reply head gives it.
struct Framing {
    std::optional<std::uint64_t> length;      // known length; none: chunked or until close
    std::optional<net::ChunkedDecoder> chunked;
};

bool overtaken(const PlaybackController& c, const FetchClaim& claim) {
    if (c.closed.load() || c.play_generation.load() != claim.play_generation) return true;
    return claim.prefetch_ticket && c.prefetch_generation.load() != *claim.prefetch_ticket;
}

// Returns once `wanted` says no; cancelled when the task it watches ends first.
asio::awaitable<void> watch_wanted(std::function<bool()> wanted) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kWantedLook);
        auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waited || !wanted()) co_return;
    }
}

// Runs `task` until it ends, or until it is no longer wanted: then the task is cancelled (so its
// connection closes), has ended by the time this returns, and the result is none. Both run on this
// coroutine's executor, which must be a strand: the task's operations, its timers, the watch and the
// cancellation between them never run at once on two threads.
template <typename T>
asio::awaitable<std::optional<T>> while_wanted(asio::awaitable<T> task, std::function<bool()> wanted) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, task_failure, result, watch_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(task), asio::deferred),
            asio::co_spawn(executor, watch_wanted(std::move(wanted)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return std::nullopt;
    if (task_failure) std::rethrow_exception(task_failure);
    co_return std::move(result);
}

struct Download {
    net::CoreConnection connection;
    CacheFile file;
    std::shared_ptr<engine::StreamState> state;
    Framing framing;
    std::uint64_t written = 0;
    std::shared_ptr<PlaybackController> controller;
    std::string track_id;
    fs::path path;
    bool live = false;  // a "webradio:" stream
    std::uint64_t released = kLiveHeadKept;  // a live stream's space given back below this
    bool cannot_release = false;
};

// The bytes into the file, on the blocking pool; a live stream's played part is given back.
support::Status store(Download& d, std::span<const std::uint8_t> bytes) {
    if (auto wrote = d.file.write(bytes); !wrote) return wrote;
    if (!d.live || d.cannot_release) return {};
    const std::uint64_t floor = d.state->read_floor();
    if (floor < kLiveKeptBehind) return {};
    const std::uint64_t to = (floor - kLiveKeptBehind) / kLiveHeadKept * kLiveHeadKept;
    if (to <= d.released) return {};
    if (!d.file.release(d.released, to)) {
        support::log_warn(kTarget, text::cannot_release, errno_text(errno));
        d.cannot_release = true;
        return {};
    }
    d.released = to;
    return {};
}

// The host and port to reach the Core on: the address that answered the session (the stored
// host, a tailnet address or an outside entry), on the registration's port unless it was an
// outside entry with a port of its own.
net::CoreAddress core_endpoint(const config::CoreRecord& record, const std::optional<std::string>& current) {
    const std::string& address = current ? *current : record.host;
    net::CoreAddress endpoint{record.host, record.port};
    if (auto parsed = net::parse_core_address(address)) endpoint = *parsed;
    const bool known_host = endpoint.host == record.host ||
                            std::ranges::find(record.tailnet, endpoint.host) != record.tailnet.end();
    if (known_host) endpoint.port = record.port;
    return endpoint;
}

// Known length reached, or the last chunk seen.
bool body_complete(const Download& d) {
    if (d.framing.chunked) return d.framing.chunked->done();
    return d.framing.length && d.written >= *d.framing.length;
}

// The body to its end: nothing on success, else the failure text.
asio::awaitable<std::optional<std::string>> receive_body(Download& d, const net::NetTimings& timings) {
    asio::thread_pool& pool = d.controller->blocking_pool;
    net::TlsByteStream stream(d.connection.stream);
    std::vector<std::uint8_t> piece(kBodyPiece);
    while (!body_complete(d)) {
        auto read = co_await stream.read_some(piece, timings.body_read);
        switch (read.kind) {
        case net::ReadOutcome::Kind::TimedOut:
            co_return text::stalled;
        case net::ReadOutcome::Kind::Failed:
            co_return read.error;
        case net::ReadOutcome::Kind::Closed:
            if (d.framing.length || d.framing.chunked) co_return text::cut_short;
            co_return std::nullopt;
        case net::ReadOutcome::Kind::Data:
            break;
        }
        std::span<const std::uint8_t> bytes(piece.data(), read.size);
        support::Bytes decoded;
        if (d.framing.chunked) {
            auto fed = d.framing.chunked->feed(bytes);
            if (!fed) co_return fed.error().text;
            decoded = std::move(*fed);
            bytes = decoded;
        }
        // Counted once in the file: a reader never waits on the runtime, only on `written`.
        auto wrote = co_await net::run_blocking(pool, [&d, &bytes] { return store(d, bytes); });
        if (!wrote) co_return wrote.error().text;
        d.written += bytes.size();
        d.state->raise_written(d.written);
        if (d.live && d.cannot_release && d.written >= kLiveFileLimit) {
            support::log_info(kTarget, text::live_limit);
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

struct ClaimLook {
    bool standing = false;  // a claim not overtaken
    bool at_work = false;   // one whose command is still at work on the file
};

// The claims on `path`, under fetch_claims_mutex. Overtaken claims are dropped; once the file's
// download has ended (`ended`), also those whose commands are done: what is left guards the file
// until its command has put it in use or given it up.
ClaimLook look_at_claims(PlaybackController& c, const fs::path& path, bool ended) {
    ClaimLook look;
    auto [it, end] = c.fetch_claims.equal_range(path);
    while (it != end) {
        const bool at_work = it->second.running && it->second.running->load();
        if (overtaken(c, it->second) || (ended && !at_work)) {
            it = c.fetch_claims.erase(it);
            continue;
        }
        look.standing = true;
        look.at_work = look.at_work || at_work;
        ++it;
    }
    return look;
}

bool in_use(PlaybackController& c, const fs::path& path) {
    std::lock_guard lock(c.in_use_files_mutex);
    return std::ranges::find(c.in_use_files, path) != c.in_use_files.end();
}

// A download is wanted while a command that fetched it is at work on it and not overtaken, or
// while a player may reach its file; a track's, also while a claim on it is not overtaken (a play
// done with it that nothing has replaced). A live stream never ends by itself, and a player that
// has ended by itself uses it no more. A track's download found unwanted is failed there and then,
// under the claims' lock, so that a fetch reusing it at that moment finds it failed and downloads
// anew instead of handing out a file that will never be whole.
bool download_wanted(const Download& d) {
    PlaybackController& c = *d.controller;
    {
        std::lock_guard lock(c.fetch_claims_mutex);
        const ClaimLook look = look_at_claims(c, d.path, false);
        if (!c.closed && (look.at_work || (look.standing && !d.live))) return true;
        // Claims before use: a command puts its file in use before its claim stops being at work.
        const bool reached = !c.closed && in_use(c, d.path);
        if (!d.live) {
            if (reached) return true;
            d.state->fail(std::string(text::overtaken));
            return false;
        }
        if (!reached) return false;
    }
    if (!player::player_finished(c.player_handle).value_or(false)) return true;
    std::lock_guard lock(c.in_use_files_mutex);
    std::erase(c.in_use_files, d.path);
    return false;
}

// The body until it ends or fails, or until it is no longer wanted: the read is cancelled and the
// connection closes with the download. A live stream ends so cleanly; a track, cut short, has failed.
asio::awaitable<std::optional<std::string>> receive_wanted(Download& d, const net::NetTimings& timings) {
    auto body = co_await while_wanted(receive_body(d, timings), [&d] { return download_wanted(d); });
    // Complete just as the watch failed it: it has ended as the watch decided.
    if (body && !(!*body && d.state->error())) co_return std::move(*body);
    if (body) co_return text::overtaken;
    if (d.live) co_return std::nullopt;
    support::log_info(kTarget, text::not_wanted, d.path.filename().string());
    co_return text::overtaken;
}

// The log's cause of a failed download: for an early end, where it ended (the error the player and
// the Core get says only that it did).
std::string failure_cause(const Download& d, const std::string& error) {
    if (error != text::cut_short) return error;
    if (d.framing.length) return fmt::format(text::ended_early, *d.framing.length, d.written);
    return fmt::format(text::ended_before_last_chunk, d.written);
}

asio::awaitable<void> download_task(std::unique_ptr<Download> d, net::NetTimings timings) {
    std::optional<std::string> error;
    bool dropped = false;
    try {
        // On a strand, for the watch (while_wanted).
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        error = co_await asio::co_spawn(strand, receive_wanted(*d, timings), asio::use_awaitable);
        dropped = error && *error == text::overtaken;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        if (!dropped) support::log_warn(kTarget, text::download_failed, d->path.filename().string(), failure_cause(*d, *error));
        forget_cached(*d->controller, d->track_id, d->path);
    }
    PlaybackController& c = *d->controller;
    bool delete_file = false;
    {
        // Under the claims' lock, so that a fetch that reuses the file either sees how it ended or
        // has its claim seen here.
        std::lock_guard lock(c.fetch_claims_mutex);
        if (!d->state->finished()) d->state->fail(error);
        const ClaimLook look = look_at_claims(c, d->path, true);
        // A file that will never be whole is kept only for a player that may reach it.
        if (error && !look.at_work && !in_use(c, d->path)) {
            delete_file = true;
            engine::StreamRegistry::global().remove(d->path);
        }
    }
    // The end of a download touches the disk only from the blocking pool.
    Download& ended = *d;
    co_await net::run_blocking(c.blocking_pool, [&ended, delete_file] {
        ended.file.close();
        if (delete_file) {
            std::error_code ignored;
            fs::remove(ended.path, ignored);
        }
        prune_cache(*ended.controller, ended.path);
    });
}

}  // namespace

std::string cache_file_name(std::string_view track_id, std::optional<std::string_view> content_type,
                            std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    // A clock set before 2001 still writes a stamp of thirteen digits, the only shape taken back.
    constexpr std::uint64_t kFirstStamp = 1'000'000'000'000;
    const std::uint64_t ms =
        since_epoch.count() < 0
            ? kFirstStamp
            : std::max(kFirstStamp, static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()));
    return fmt::format("{}-{}.{}", net::keep_name_chars(track_id, kNameChars), ms,
                       net::extension_for_content_type(content_type));
}

bool is_cache_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    const auto dash = name.substr(0, dot == std::string_view::npos ? 0 : dot).rfind('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos) return false;
    const auto id = name.substr(0, dash), ms = name.substr(dash + 1, dot - dash - 1);
    // The stamp as the program writes it: thirteen digits, no leading zero. Any run of digits
    // would take a user's "Live-2019.flac" or "Intro-0.mp3" for a cache file.
    const bool stamp = ms.size() == kStampDigits && ms.front() != '0' &&
                       ms.find_first_not_of("0123456789") == std::string_view::npos;
    return id.size() <= kNameChars && net::keep_name_chars(id, kNameChars) == id && stamp &&
           net::is_track_extension(name.substr(dot + 1));
}

void clear_cache(const fs::path& cache_dir) {
    std::error_code error;
    fs::directory_iterator it(cache_dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (is_cache_file_name(it->path().filename().string()) && it->is_regular_file(ignored)) {
            fs::remove(it->path(), ignored);
        }
    }
}

namespace {

// A fetch that hands out a cached file claims it as its own fetch would have: the claim keeps a
// running download going and, until its command is done, the file from pruning. Checked and taken
// under the claims' lock, where a download's end and the pruning decide: false when the file has
// been pruned or its download failed meanwhile.
bool claim_download(PlaybackController& c, const fs::path& path, FetchClaim claim) {
    std::lock_guard lock(c.fetch_claims_mutex);
    auto state = engine::StreamRegistry::global().find(path);
    if (!state || state->error()) return false;
    c.fetch_claims.emplace(path, std::move(claim));
    return true;
}

// Whether the cached file still holds what its download put there: a file removed, emptied or cut
// from outside is downloaded again. A file-system call.
bool file_intact(const fs::path& path, const engine::StreamState& state) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (!state.finished()) return size >= state.written();
    return size == (state.total_len() != 0 ? state.total_len() : state.written());
}

// Connects, sends the request and reads the reply head; the connection is left in `connection`.
// Overtaken once connected, it asks for nothing.
asio::awaitable<support::Result<net::ResponseHead>> request_track(std::optional<net::CoreConnection>& connection,
                                                                  net::CoreAddress endpoint, std::string pin,
                                                                  std::string request_path, net::NetTimings timings,
                                                                  std::function<bool()> overtaken_now) {
    auto connected = co_await net::connect_core(endpoint.host, endpoint.port, std::move(pin), timings);
    if (!connected) co_return std::unexpected(connected.error());
    if (overtaken_now()) co_return support::fail(text::overtaken);
    connection.emplace(std::move(*connected));
    net::TlsByteStream stream(connection->stream);
    net::HttpRequest request;
    request.method = "GET";
    request.path = std::move(request_path);
    if (auto sent = co_await stream.write_all(support::as_bytes(net::request_head(request))); !sent)
        co_return std::unexpected(sent.error());
    co_return co_await net::read_response_head(stream, timings.head_read);
}

// On a strand of its own: the connection, its timers and the download task that outlives this call.
asio::awaitable<support::Result<fs::path>> fetch_on_strand(std::shared_ptr<PlaybackController> controller,
                                                           FetchClaim claim, std::string track_id, std::string rev,
                                                           net::NetTimings timings) {
    PlaybackController& c = *controller;
    const bool web = track_id.starts_with(kWebRadioPrefix);
    if (!web) {
        std::optional<CachedTrack> cached;
        {
            std::lock_guard lock(c.track_cache_mutex);
            if (auto it = c.track_cache.find(track_id); it != c.track_cache.end()) cached = it->second;
        }
        auto& registry = engine::StreamRegistry::global();
        auto state = cached ? registry.find(cached->path) : nullptr;
        if (state && !state->error() && (rev.empty() || rev == cached->rev)) {
            const fs::path& path = cached->path;
            const bool intact =
                co_await net::run_blocking(c.blocking_pool, [&path, &state] { return file_intact(path, *state); });
            // The claim fails when the download failed or the file was pruned since the look.
            if (intact && claim_download(c, path, claim)) co_return path;
            if (!intact) {
                // Changed from outside (a user, a cleaner): the entry is no use without its file.
                support::log_info(kTarget, text::file_gone, path.filename().string());
                if (state->finished()) registry.remove(path);
            }
            forget_cached(c, track_id, path);
        }
    }

    std::optional<std::string> token;
    {
        std::lock_guard lock(c.session_token_mutex);
        token = c.session_token;
    }
    if (!token) co_return support::fail(text::not_connected);
    const config::CoreRecord record = core_record_snapshot(c);
    std::optional<std::string> current;
    {
        std::lock_guard lock(c.current_address_mutex);
        current = c.current_address;
    }
    const net::CoreAddress endpoint = core_endpoint(record, current);

    // The path carries the session token: it is never logged.
    std::string request_path =
        fmt::format("/api/audio/{}?t={}", net::percent_encode(track_id), net::percent_encode(*token));
    // A Core that takes the request and sends nothing would hold the command behind it until the
    // head's time limit: a newer command that overtakes it ends the wait at once, without effect.
    const auto overtaken_now = [&c, &claim] { return overtaken(c, claim); };
    if (overtaken_now()) co_return support::fail(text::overtaken);
    std::optional<net::CoreConnection> connection;
    auto answered = co_await while_wanted(
        request_track(connection, endpoint, record.fingerprint, std::move(request_path), timings, overtaken_now),
        [&overtaken_now] { return !overtaken_now(); });
    if (!answered) co_return support::fail(text::overtaken);
    auto& head = *answered;
    if (!head) co_return std::unexpected(head.error());
    // Overtaken as the head came: no file to keep, since no player would reach it.
    if (overtaken_now()) co_return support::fail(text::overtaken);
    if (head->status != 200) co_return support::fail(fmt::format(text::refused, head->status));

    Framing framing;
    support::Bytes first = std::move(head->body_start);
    if (net::is_chunked(head->headers)) {
        framing.chunked.emplace();
        auto decoded = framing.chunked->feed(first);
        if (!decoded) co_return std::unexpected(decoded.error());
        first = std::move(*decoded);
    } else {
        framing.length = net::content_length(head->headers);
    }

    const std::string* content_type = net::first_header(head->headers, "content-type");
    const fs::path path =
        c.cache_dir / cache_file_name(track_id, content_type ? std::optional<std::string_view>(*content_type)
                                                             : std::nullopt,
                                      std::chrono::system_clock::now());
    auto state = engine::StreamState::create(framing.length);
    // Created and written on the blocking pool; a failed first write closes the file there too.
    auto file = co_await net::run_blocking(c.blocking_pool, [&path, &first]() -> support::Result<CacheFile> {
        auto created = CacheFile::create(path);
        if (!created) return created;
        if (auto wrote = created->write(first); !wrote) return std::unexpected(wrote.error());
        return created;
    });
    if (!file) co_return std::unexpected(file.error());
    state->raise_written(first.size());
    engine::StreamRegistry::global().insert(path, state);
    if (!web) {
        std::lock_guard lock(c.track_cache_mutex);
        c.track_cache.insert_or_assign(track_id, CachedTrack{path, rev});
    }

    {
        std::lock_guard lock(c.fetch_claims_mutex);
        c.fetch_claims.emplace(path, std::move(claim));
    }
    auto download = std::make_unique<Download>(Download{std::move(*connection), std::move(*file), std::move(state),
                                                        std::move(framing), first.size(), std::move(controller),
                                                        std::move(track_id), path, web});
    asio::co_spawn(co_await asio::this_coro::executor, download_task(std::move(download), timings), asio::detached);
    co_return path;
}

}  // namespace

asio::awaitable<support::Result<fs::path>> fetch_track(std::shared_ptr<PlaybackController> controller,
                                                       FetchClaim claim, std::string track_id, std::string rev,
                                                       net::NetTimings timings) {
    co_return co_await net::on_own_strand(
        fetch_on_strand(std::move(controller), std::move(claim), std::move(track_id), std::move(rev), timings));
}

void prune_cache(PlaybackController& controller, const fs::path& ended) {
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(controller.cache_dir, error);
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        std::error_code time_error;
        if (!is_cache_file_name(it->path().filename().string()) || !it->is_regular_file(time_error)) continue;
        auto time = it->last_write_time(time_error);
        if (!time_error) entries.push_back({it->path(), time});
    }
    if (entries.size() <= kCacheFilesKept) return;
    std::ranges::stable_sort(entries, std::ranges::greater{}, &Entry::time);

    auto& registry = engine::StreamRegistry::global();
    for (auto entry = entries.begin() + kCacheFilesKept; entry != entries.end(); ++entry) {
        const fs::path& path = entry->path;
        if (path == ended) continue;
        {
            // Decided and unregistered under the claims' lock: a fetch either claimed the file
            // before (and it stays) or finds it gone and downloads anew. Claims before use: a
            // command puts its file in use before its claim stops being at work.
            std::lock_guard lock(controller.fetch_claims_mutex);
            if (registry.is_downloading(path) || look_at_claims(controller, path, true).at_work ||
                in_use(controller, path)) {
                continue;
            }
            registry.remove(path);
        }
        {
            std::lock_guard lock(controller.track_cache_mutex);
            std::erase_if(controller.track_cache, [&](const auto& item) { return item.second.path == path; });
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

}  // namespace veltaro_output::link
