#pragma once
// Keeping core.json in step with what the Core reports, without overwriting a file that was
// changed from outside: the controller writes only over the very file it last read or wrote, and
// records the stamp of its own writes so that only outside changes count as registration changes.

#include "output/link/controller.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltaro_output::link {

// What `ready` brings; an absent field leaves the stored one.
struct RecordUpdate {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> tailnet;  // also when empty
    std::optional<std::vector<std::string>> outside;  // an empty list keeps the stored one
};

void update_core_record(PlaybackController& controller, const RecordUpdate& update);
// After a rediscovered address answered.
void update_core_address(PlaybackController& controller, const std::string& host, std::uint16_t port);

// Whether core.json's modification time differs from the one the controller recorded (appearing
// and disappearing count).
bool core_json_changed(PlaybackController& controller);

// The elements that are dotted-decimal IPv4 addresses in 100.64.0.0/10, written again.
std::vector<std::string> tailnet_addresses(const support::Json& array);
// Each text element as host:port (an IPv6 host in brackets), taken unchanged otherwise.
std::vector<std::string> host_port_list(const support::Json& array, std::uint16_t port);

}  // namespace veltaro_output::link
