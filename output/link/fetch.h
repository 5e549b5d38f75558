#pragma once
// Tracks from the Core into the cache folder. `fetch_track` returns the file as soon as the
// Core's reply head has arrived, so playback starts while the download runs: the download's
// progress is registered with the engine's stream registry, where the player's reader waits on it.
// At the end of each download the cache is pruned to the newest files.

#include "output/link/controller.h"
#include "output/net/timings.h"
#include "support/error.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro_output::link {

// Files kept by pruning, on top of those still downloading, in use or just finished.
inline constexpr std::size_t kCacheFilesKept = 20;

// The cached download of the track when it is still usable, its file still there and its `rev`
// fits, else a new download. Runs on a runtime worker; the download goes on as a task of its own.
// An overtaken claim does not connect, and once the claim is overtaken, a wait for the Core's
// connection or reply head ends within a second, with an error and nothing left behind (no file,
// nothing registered, the connection closed). A download goes on while a command that fetched it
// runs and is not overtaken, or while its file is in use; a track's download goes on too while
// its claims are not overtaken, a live stream only while a player that has not finished uses it.
// A track's download that ends so has failed: its partial file is never taken for the track.
boost::asio::awaitable<support::Result<std::filesystem::path>> fetch_track(
    std::shared_ptr<PlaybackController> controller, FetchClaim claim, std::string track_id, std::string rev,
    net::NetTimings timings = {});

// Deletes the oldest cache files beyond the newest kCacheFilesKept, sparing `ended`, files still
// downloading and the files in use. Only files named as cache_file_name names them are counted
// or deleted: the folder may hold what a user put there (a data folder can be any folder). A file
// whose claim is still at work (a next waiting for the play before it) is spared too. File-system
// calls: run it on the blocking pool.
void prune_cache(PlaybackController& controller, const std::filesystem::path& ended);

// "{name chars of the id}-{milliseconds since 1970}.{extension of the Content-Type}"
std::string cache_file_name(std::string_view track_id, std::optional<std::string_view> content_type,
                            std::chrono::system_clock::time_point now);
// Whether `name` has the shape cache_file_name gives.
bool is_cache_file_name(std::string_view name);

// Deletes the files of the cache folder named as cache_file_name names them, and nothing else.
void clear_cache(const std::filesystem::path& cache_dir);

}  // namespace veltaro_output::link
