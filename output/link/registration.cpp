#include "output/link/registration.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>

namespace veltaro_output::link {

namespace {

constexpr std::string_view kCoreJson = "core.json";

// Saves one at a time, each of the record as it stands when it starts: saves that wait for one
// another still leave the newest record on disk.
std::mutex save_order;

// On the blocking pool: a save may wait for the disk or for another process's save. The record's
// lock is held only for the copy, so the session, which reads the record, never waits for a save.
void save_in_background(const std::shared_ptr<PlaybackController>& controller) {
    boost::asio::post(controller->blocking_pool, [controller] {
        std::lock_guard order(save_order);
        const config::CoreRecord record = core_record_snapshot(*controller);
        std::lock_guard stamp_lock(controller->core_json_stamp_mutex);
        // Changed from outside (also by a `pair` saving at this very moment): the values stay in memory.
        auto saved =
            config::save_core_record_if_unchanged(controller->data_dir, record, controller->core_json_stamp);
        if (saved && *saved) controller->core_json_stamp = **saved;
    });
}

}  // namespace

void update_core_record(const std::shared_ptr<PlaybackController>& controller, const RecordUpdate& update) {
    bool changed = false;
    {
        std::lock_guard lock(controller->record_mutex);
        auto& record = controller->record;
        const auto old = record;
        if (update.name) record.name = *update.name;
        if (update.tailnet) record.tailnet = *update.tailnet;
        if (update.outside && !update.outside->empty()) record.outside = *update.outside;
        changed = record != old;
    }
    if (changed) save_in_background(controller);
}

void update_core_address(const std::shared_ptr<PlaybackController>& controller, const std::string& host,
                         std::uint16_t port) {
    bool changed = false;
    {
        std::lock_guard lock(controller->record_mutex);
        auto& record = controller->record;
        changed = record.host != host || record.port != port;
        record.host = host;
        record.port = port;
    }
    if (changed) save_in_background(controller);
}

bool core_json_changed(PlaybackController& controller) {
    // The file's stamp is taken under the lock: a save between the look and the comparison would
    // otherwise count as a change from outside.
    std::lock_guard lock(controller.core_json_stamp_mutex);
    return config::file_stamp(controller.data_dir, kCoreJson) != controller.core_json_stamp;
}

}  // namespace veltaro_output::link
