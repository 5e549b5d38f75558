#pragma once
// The one shared state of the Core link while a registration is loaded. The supervisor builds it,
// every session of that registration uses it, and the long-running tasks (command loop, status
// reporter) and every track download hold it. Each field group that changes has its own lock;
// counters and flags are atomics. Where two of these locks are held at once: `fetch_claims`, then
// `in_use_files` (and the stream registry's); no save of core.json holds `record`. No Asio here, so the supervisor in the
// program shell can hold a controller.

#include "output/config/data_files.h"
#include "output/config/identity.h"
#include "output/player/player_handle.h"
#include "support/error.h"
#include "support/json.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace veltaro_output::net {
class Runtime;
template <typename T>
class AsyncQueue;  // output/net/async_queue.h, for code that pushes or pops
}  // namespace veltaro_output::net

namespace veltaro_output::link {

// A `render` message from the Core with the play generation that goes with it.
struct QueuedCommand {
    std::uint64_t generation = 0;
    support::Json command;  // the whole message object
};

// From the session to the command loop; closed when the supervisor gives the controller up.
using CommandQueue = net::AsyncQueue<QueuedCommand>;

// Texts for the Core, drained by the session's writer task. Two special items: kPongSentinel asks
// for a Pong frame, the empty text for the close.
using OutgoingQueue = net::AsyncQueue<std::string>;
inline constexpr std::string_view kPongSentinel = "\x01pong";

// The answer to one call: the `ok` value (null when absent) or an error text.
using CallReply = support::Result<support::Json>;
// Receives exactly one reply and is closed with it; a slot closed without one was dropped.
using CallSlot = net::AsyncQueue<CallReply>;

// Call id to the slot its caller waits on.
class PendingCalls {
public:
    // A slot already stored under `id` is dropped (its waiter learns so).
    void insert(std::uint64_t id, std::shared_ptr<CallSlot> slot);
    // Removes the slot without an answer.
    void remove(std::uint64_t id);
    // Removes the slot of `id` and delivers the reply into it; false when nobody waits for `id`.
    bool complete(std::uint64_t id, CallReply reply);
    // Empties the map, delivering the error `text` to every waiter.
    void fail_all(const std::string& text);

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<CallSlot>> slots_;
};

// A downloaded (or downloading) track of the cache.
struct CachedTrack {
    std::filesystem::path path;
    std::string rev;  // the `rev` of the command that fetched it
};

// The command a track is fetched for. It is overtaken by a newer play or stop (its
// `play_generation` no longer current), by a newer next when it is a next (its `prefetch_ticket`),
// and by the controller's end. `running` is set while the command is still at work: until then it
// may still put the track in use.
struct FetchClaim {
    std::uint64_t play_generation = 0;
    std::optional<std::uint64_t> prefetch_ticket;
    std::shared_ptr<const std::atomic<bool>> running;
};

// Only ever used through std::shared_ptr (controller_new).
struct PlaybackController {
    PlaybackController(std::filesystem::path data_dir, config::CoreRecord record,
                       std::optional<config::FileStamp> core_json_stamp, std::string device_id,
                       config::Identity signing_key, player::PlayerHandle player_handle,
                       std::shared_ptr<CommandQueue> command_queue, boost::asio::thread_pool& blocking_pool);

    const std::filesystem::path data_dir;
    const std::string device_id;
    const player::PlayerHandle player_handle;
    const std::filesystem::path cache_dir;  // data_dir / "cache"
    const config::Identity signing_key;     // signs the session's authentication
    // Where every file-system call of the link runs (cache files, core.json, the session's file
    // checks): a slow disk must never hold a runtime worker, since one held worker holds them all.
    boost::asio::thread_pool& blocking_pool;

    std::mutex record_mutex;
    config::CoreRecord record;

    std::mutex current_address_mutex;
    // The address that answered, as dialed: the host alone, or host:port for an outside entry.
    std::optional<std::string> current_address;

    std::mutex session_token_mutex;
    std::optional<std::string> session_token;  // a secret: never logged

    std::mutex outgoing_mutex;
    std::shared_ptr<OutgoingQueue> outgoing;  // present while a session is up

    PendingCalls pending_calls;
    std::atomic<std::uint64_t> call_id_counter{1};
    std::atomic<std::uint64_t> play_generation{0};
    std::atomic<std::uint64_t> prefetch_generation{0};

    std::mutex command_sender_mutex;
    std::shared_ptr<CommandQueue> command_sender;  // taken out when the controller is given up

    std::mutex core_json_stamp_mutex;
    std::optional<config::FileStamp> core_json_stamp;

    std::mutex in_use_files_mutex;
    // What a player may still reach: the track heard and the one queued after it.
    std::vector<std::filesystem::path> in_use_files;

    std::mutex track_cache_mutex;
    std::map<std::string, CachedTrack> track_cache;

    std::mutex fetch_claims_mutex;
    // Each running download's file with the claims of the fetches that handed it out; an
    // overtaken claim is dropped as soon as it is seen.
    std::multimap<std::filesystem::path, FetchClaim> fetch_claims;

    std::atomic<bool> status_resend{false};
    std::atomic<bool> closed{false};
};

// Empties the cache folder, builds the controller and starts its command loop and status reporter
// on the runtime. Call on the thread that drives the supervisor.
std::shared_ptr<PlaybackController> controller_new(net::Runtime& runtime, std::filesystem::path data_dir,
                                                   config::CoreRecord record,
                                                   std::optional<config::FileStamp> core_json_stamp,
                                                   std::string device_id, config::Identity signing_key,
                                                   player::PlayerHandle player_handle);

// Queues one message for the Core on the current session; false (and the message is dropped)
// while no session is up or its writer has ended.
bool send_to_core(PlaybackController& controller, const support::Json& message);

// Sets `closed`, raises `play_generation` and takes the command sender out, closing the command
// queue: the command loop runs what was queued before (every play and next of it superseded, so
// only stop, pause and the other controls take effect) and ends, the status reporter ends at its
// next tick. Give the controller up before stopping its playback.
void give_up_controller(PlaybackController& controller);

// A copy of the registration as the controller holds it.
config::CoreRecord core_record_snapshot(PlaybackController& controller);

// Compact JSON with keys in ascending byte order, as every message to the Core is written.
std::string compact_json(const support::Json& value);

}  // namespace veltaro_output::link
