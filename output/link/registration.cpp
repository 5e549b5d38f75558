#include "output/link/registration.h"

#include "output/net/address.h"

#include <boost/asio/ip/address_v4.hpp>

namespace veltaro_output::link {

namespace {

constexpr std::string_view kCoreJson = "core.json";

// Runs with `record` locked: the controller's lock order is record, then core_json_stamp.
void save_under_stamp_rule(PlaybackController& controller, const config::CoreRecord& record) {
    std::lock_guard lock(controller.core_json_stamp_mutex);
    auto now = config::file_stamp(controller.data_dir, kCoreJson);
    if (now != controller.core_json_stamp) return;  // changed from outside: the values stay in memory
    (void)config::save_core_record(controller.data_dir, record);  // a failure is logged there
    controller.core_json_stamp = config::file_stamp(controller.data_dir, kCoreJson);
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

std::vector<std::string> tailnet_addresses(const support::Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& element : array) {
        if (!element.is_string()) continue;
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address_v4(element.get<std::string>(), ec);
        if (ec) continue;
        auto bytes = address.to_bytes();
        if (bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127) out.push_back(address.to_string());
    }
    return out;
}

std::vector<std::string> host_port_list(const support::Json& array, std::uint16_t port) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& element : array) {
        if (element.is_string()) out.push_back(net::format_host_port(element.get<std::string>(), port));
    }
    return out;
}

}  // namespace veltaro_output::link
