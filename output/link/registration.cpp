#include "output/link/registration.h"

namespace veltaro_output::link {

namespace {

constexpr std::string_view kCoreJson = "core.json";

// Runs with `record` locked: the controller's lock order is record, then core_json_stamp.
void save_under_stamp_rule(PlaybackController& controller, const config::CoreRecord& record) {
    std::lock_guard lock(controller.core_json_stamp_mutex);
    // Changed from outside (also by a `pair` saving at this very moment): the values stay in memory.
    auto saved = config::save_core_record_if_unchanged(controller.data_dir, record, controller.core_json_stamp);
    if (saved && *saved) controller.core_json_stamp = **saved;
}

}  // namespace

void update_core_record(PlaybackController& controller, const RecordUpdate& update) {
    std::lock_guard lock(controller.record_mutex);
    auto& record = controller.record;
    const auto old = record;
    if (update.name) record.name = *update.name;
    if (update.tailnet) record.tailnet = *update.tailnet;
    if (update.outside && !update.outside->empty()) record.outside = *update.outside;
    if (record != old) save_under_stamp_rule(controller, record);
}

void update_core_address(PlaybackController& controller, const std::string& host, std::uint16_t port) {
    std::lock_guard lock(controller.record_mutex);
    auto& record = controller.record;
    const auto old = record;
    record.host = host;
    record.port = port;
    if (record != old) save_under_stamp_rule(controller, record);
}

bool core_json_changed(PlaybackController& controller) {
    auto now = config::file_stamp(controller.data_dir, kCoreJson);
    std::lock_guard lock(controller.core_json_stamp_mutex);
    return now != controller.core_json_stamp;
}

}  // namespace veltaro_output::link
