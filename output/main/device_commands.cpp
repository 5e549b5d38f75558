/*
 * Lists the audio output devices, searches the network for Cores and warns about a device
 * identifier that is not in the list. The commands from the table only pass their output stream
 * and a real source, list_system_devices or discover_nearby_cores, to an overload that does the
 * printing, so that overload runs with any callable of the same shape. Each source is called once
 * per command and its result is not kept.
 */
#include "output/main/device_commands.h"

#include "output/main/pair_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>

namespace veltaro_output::main {
namespace {

constexpr std::string_view kNoDevices = "출력 장치가 없어요.\n";
constexpr std::string_view kDefaultMark = " (기본)";
constexpr std::string_view kBluetoothMark = " (블루투스)";
constexpr std::string_view kIdLine = "    ID: {}\n";
constexpr std::string_view kSharedModeLine = "    공유 모드: {}\n";
constexpr std::string_view kChannelMapsLine = "    채널 배치: {}\n";
constexpr std::string_view kChannelMapSeparator = ", ";
constexpr std::string_view kNoCoreFound = "찾지 못했어요. Core가 켜져 있는지, 같은 네트워크인지 확인해 주세요.\n";
constexpr std::string_view kUnlistedDevice =
    "주의: 지금 목록에 없는 장치 ID예요 (꽂혀 있지 않으면 기본 장치로 재생해요).\n";

}  // namespace

engine::output::OutputResult<std::vector<engine::output::device::DeviceInfo>> list_system_devices() {
    return engine::output::device::list_devices();
}

support::Status devices_command(const CommandContext& context) {
    return devices_command(context.out, list_system_devices);
}

support::Status devices_command(std::ostream& out, const DeviceLister& list_devices) {
    auto devices = list_devices();
    if (!devices) return support::fail(devices.error().text());
    // An empty list is still a success: the message is printed, the loop has nothing to visit and
    // the status stays ok.
    if (devices->empty()) out << kNoDevices;
    for (const auto& device : *devices) {
        out << device.name;
        if (device.is_default) out << kDefaultMark;
        if (device.bluetooth) out << kBluetoothMark;
        out << '\n' << fmt::format(kIdLine, device.id) << fmt::format(kSharedModeLine, device.mix_format);
        // Without this test a device that reports no channel maps would get a label with nothing
        // after it.
        if (!device.channel_maps.empty()) {
            out << fmt::format(kChannelMapsLine, fmt::join(device.channel_maps, kChannelMapSeparator));
        }
    }
    return {};
}

support::Status find_command(const CommandContext& context) {
    find_command(context.out, discover_nearby_cores);
    return {};
}

void find_command(std::ostream& out, const CoreFinder& discover) {
    // Shown before the wait, which takes the whole listening time.
    out << kSearchingForCores << std::flush;
    auto cores = discover();
    if (cores.empty()) out << kNoCoreFound;
    for (const auto& line : format_core_list(cores)) out << line << '\n';
}

void check_device_listed(std::string_view device_id, std::ostream& err, const DeviceLister& list_devices) {
    auto devices = list_devices();
    if (!devices) return;
    // Compares the identifier only, so typing a device's displayed name brings the warning too.
    bool listed = std::ranges::any_of(*devices, [&](const auto& device) { return device.id == device_id; });
    if (!listed) err << kUnlistedDevice;
}

}  // namespace veltaro_output::main
