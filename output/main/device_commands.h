#pragma once
// The commands that reach beyond the data folder without the Core: `devices` lists the render
// endpoints, `find` lists the Cores nearby, and `set device` warns about an identifier the endpoint
// list does not hold.

#include "engine/output/output.h"
#include "engine/output/device/devices.h"
#include "output/main/commands.h"
#include "output/net/discovery.h"
#include "support/error.h"

#include <functional>
#include <iosfwd>
#include <string_view>
#include <vector>

namespace veltaro_output::main {

// The render endpoints as the audio engine lists them; tests give their own.
using DeviceLister = std::function<engine::output::OutputResult<std::vector<engine::output::device::DeviceInfo>>()>;
// The render endpoints of this computer.
engine::output::OutputResult<std::vector<engine::output::device::DeviceInfo>> list_system_devices();

// The Cores that answer on the local network; tests give their own.
using CoreFinder = std::function<std::vector<net::DiscoveredCore>()>;

// The `devices` command: fails only when the listing fails.
support::Status devices_command(const CommandContext& context);
support::Status devices_command(std::ostream& out, const DeviceLister& list_devices);

// The `find` command: never fails, an empty result is a message.
support::Status find_command(const CommandContext& context);
void find_command(std::ostream& out, const CoreFinder& discover);

// `set` with the endpoint list its device check compares with.
support::Status set_command(const CommandContext& context, const DeviceLister& list_devices);

// Warns on `err` when the endpoint list holds no device with exactly this identifier. A listing
// that fails says nothing: the value is saved in any case and played on the default device while
// the endpoint is missing.
void check_device_listed(std::string_view device_id, std::ostream& err, const DeviceLister& list_devices);

}  // namespace veltaro_output::main
