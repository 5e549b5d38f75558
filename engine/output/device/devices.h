#pragma once
// Two read-only questions about the render endpoints, each answered on a short-lived thread that
// is joined at once: the list of active endpoints, and the stereo formats one endpoint takes in
// exclusive mode.

#include "engine/output/output.h"
#include "engine/output/device/stream.h"
#include "platform/audio/audio.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine::output::device {

// One render endpoint as `list_devices` gives it.
struct DeviceInfo {
    std::string id;          // empty when it cannot be read
    std::string name;        // the friendly name; empty when it cannot be read
    std::string mix_format;  // describe_mix_format, or the reason it is unknown
    bool is_default = false;
    bool bluetooth = false;
    // The speaker layouts the device reports ("FL FR RL RR FC LFE"); empty when it reports none.
    std::vector<std::string> channel_maps;
    bool operator==(const DeviceInfo&) const = default;
};

// "48 kHz / 32bit 실수 / 2 ch"; a rate or channel count of 0 (the path takes the stream's own) says so.
std::string describe_mix_format(const audio::WaveFormat& format);

// Every active render endpoint, in the system's order.
OutputResult<std::vector<DeviceInfo>> list_devices();
OutputResult<std::vector<DeviceInfo>> list_devices(std::shared_ptr<audio::Host> host);
// The body of the listing thread.
OutputResult<std::vector<DeviceInfo>> enumerate_devices(audio::Host& host);

// The exclusive-mode stereo formats of the endpoint (the default one when none is given or the
// chosen one is unusable), on a short-lived thread.
OutputResult<std::vector<SupportedFormat>> probe_formats(std::shared_ptr<audio::Host> host,
                                                         std::optional<std::string> endpoint_id);
// Whether exclusive mode reaches the endpoint's device (the default one when none is given or the
// chosen one is unusable), on a short-lived thread; an endpoint that cannot be selected counts as
// one that does, as the opening then fails on its own.
bool exclusive_reaches_device(std::shared_ptr<audio::Host> host, std::optional<std::string> endpoint_id);
// The body of the probe thread.
OutputResult<std::vector<SupportedFormat>> probe_exclusive_formats(audio::Host& host,
                                                                   const std::optional<std::string>& endpoint_id);

}  // namespace engine::output::device
