#pragma once
// Keeping core.json in step with what the Core reports, without overwriting a file that was
// changed from outside: the controller writes only over the very file it last read or wrote, and
// records the stamp of its own writes so that only outside changes count as registration changes.

#include "output/link/controller.h"
#include "output/link/core_messages.h"

#include <cstdint>
#include <memory>
#include <string>

namespace veltaro_output::link {

// Both change the record at once and save it on the controller's blocking pool, without waiting.
void update_core_record(const std::shared_ptr<PlaybackController>& controller, const RecordUpdate& update);
// After a rediscovered address answered.
void update_core_address(const std::shared_ptr<PlaybackController>& controller, const std::string& host,
                         std::uint16_t port);

// Whether core.json's modification time differs from the one the controller recorded (appearing
// and disappearing count). A file-system call: run it on the blocking pool.
bool core_json_changed(PlaybackController& controller);

}  // namespace veltaro_output::link
