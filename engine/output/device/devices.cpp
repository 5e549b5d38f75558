/*
 * Answers questions about render endpoints without opening a stream: which ones are active, which
 * stereo formats one takes in exclusive mode, and whether exclusive mode reaches its device. The
 * entry points that take a shared host run their work on a helper thread and block until it is
 * joined, so the work can borrow their arguments. A failure to walk the endpoint list ends the
 * listing, while an unreadable detail of one endpoint only leaves its field empty or explained in
 * text.
 */
#include "engine/output/device/devices.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <system_error>
#include <thread>

namespace engine::output::device {
namespace {

constexpr std::string_view kMixFormat = "{} / {}bit {} / {}";
constexpr std::string_view kMixRate = "{} kHz";
constexpr std::string_view kMixChannels = "{} ch";
// Where the system's path takes the stream's own rate or channel count.
constexpr std::string_view kStreamRate = "트랙 샘플레이트 그대로";
constexpr std::string_view kStreamChannels = "트랙 채널 수 그대로";
constexpr std::string_view kFloat = "실수";
constexpr std::string_view kInteger = "정수";
constexpr std::string_view kUnknownKind = "?";
constexpr std::string_view kMixUnknown = "알 수 없음 ({})";

// The 44.1 and 48 kHz families up to sixteen times the base: 44100 × 16 = 705600 and 48000 × 16 =
// 768000. With the five formats below this makes 50 combinations, and the probe's result keeps
// this order, rate first.
constexpr std::array<std::uint32_t, 10> kProbeRates{44100,  48000,  88200,  96000,  176400,
                                                    192000, 352800, 384000, 705600, 768000};
constexpr std::array kProbeFormats{SampleFormat::Int16, SampleFormat::Int24Packed, SampleFormat::Int24In32,
                                   SampleFormat::Int32, SampleFormat::Float32};

// Runs `body` on a thread of its own and waits for it. A body that ends abnormally gives
// ThreadStopped; a thread the system refuses gives its text.
template <typename T, typename Body>
OutputResult<T> on_short_thread(Body body) {
    // Written by the worker and read only after the join, so it needs no lock; it stays empty when
    // the body throws.
    std::optional<OutputResult<T>> result;
    try {
        std::thread worker([&] {
            try {
                result.emplace(body());
            } catch (...) {
                // An exception that left the thread's function would end the process through
                // std::terminate, so it becomes an empty result.
                result.reset();
            }
        });
        worker.join();
    } catch (const std::system_error& refused) {
        return std::unexpected(OutputError::other(refused.code().message()));
    }
    if (!result) return std::unexpected(OutputError::thread_stopped());
    return std::move(*result);
}

// The shared-mode format text and the speaker layouts, from one client of the endpoint. Layouts
// that cannot be read are left out, as a device that reports none.
void read_client(audio::Endpoint& endpoint, DeviceInfo& info) {
    // Without a client there are no layouts either: the reason goes into the format text and the
    // endpoint stays in the list.
    auto client = endpoint.activate();
    if (!client) {
        info.mix_format = fmt::format(kMixUnknown, map_device_error(client.error()).text());
        return;
    }
    auto mix = (*client)->mix_format();
    info.mix_format = mix ? describe_mix_format(*mix) : fmt::format(kMixUnknown, map_device_error(mix.error()).text());
    if (auto maps = (*client)->channel_maps()) info.channel_maps = std::move(*maps);
}

}  // namespace

std::string describe_mix_format(const audio::WaveFormat& format) {
    std::string_view kind = kUnknownKind;
    if (format.sample_kind() == audio::SubFormat::IeeeFloat) kind = kFloat;
    if (format.sample_kind() == audio::SubFormat::Pcm) kind = kInteger;
    // The division by 1000 turns 44100 into 44.1; the zero test picks the text for a path without
    // a rate of its own.
    const auto rate = format.samples_per_sec != 0
                          ? fmt::format(kMixRate, static_cast<double>(format.samples_per_sec) / 1000.0)
                          : std::string(kStreamRate);
    const auto channels = format.channels != 0 ? fmt::format(kMixChannels, format.channels)
                                               : std::string(kStreamChannels);
    return fmt::format(kMixFormat, rate, format.valid_bits(), kind, channels);
}

OutputResult<std::vector<DeviceInfo>> enumerate_devices(audio::Host& host) {
    auto enumerator = host.create_enumerator();
    if (!enumerator) return std::unexpected(map_device_error(enumerator.error()));
    auto& devices = **enumerator;
    // Needed only to mark the default entry, so failing to get the default endpoint does not end
    // the listing.
    std::string default_id;
    if (auto fallback = devices.default_endpoint()) {
        if (auto id = (*fallback)->id()) default_id = std::move(*id);
    }
    auto active = devices.active_endpoints();
    if (!active) return std::unexpected(map_device_error(active.error()));
    auto count = (*active)->count();
    if (!count) return std::unexpected(map_device_error(count.error()));
    std::vector<DeviceInfo> listed;
    for (std::uint32_t index = 0; index < *count; ++index) {
        auto endpoint = (*active)->item(index);
        // One endpoint that cannot be fetched fails the whole listing; a partial list is not
        // returned.
        if (!endpoint) return std::unexpected(map_device_error(endpoint.error()));
        auto& device = **endpoint;
        DeviceInfo info;
        info.id = device.id().value_or("");
        read_client(device, info);
        info.is_default = info.id == default_id;
        info.name = device.friendly_name().value_or("");
        info.bluetooth = is_bluetooth(device);
        listed.push_back(std::move(info));
    }
    return listed;
}

OutputResult<std::vector<DeviceInfo>> list_devices(std::shared_ptr<audio::Host> host) {
    return on_short_thread<std::vector<DeviceInfo>>([&] { return enumerate_devices(*host); });
}

OutputResult<std::vector<DeviceInfo>> list_devices() { return list_devices(audio::system_host()); }

OutputResult<std::vector<SupportedFormat>> probe_exclusive_formats(audio::Host& host,
                                                                   const std::optional<std::string>& endpoint_id) {
    auto selected = select_device(host, endpoint_id);
    if (!selected) return std::unexpected(selected.error());
    auto client = selected->device->activate();
    if (!client) return std::unexpected(map_device_error(client.error()));
    std::vector<SupportedFormat> supported;
    for (auto rate : kProbeRates) {
        for (auto format : kProbeFormats) {
            // Only the yes or no is kept here, not the form the device agreed to. A question that
            // fails counts as a refusal, so a device that answers none gives an empty list instead
            // of an error.
            auto answer = query_exclusive_format(**client, wave_format_for(format, rate, 2));
            if (answer && *answer) supported.push_back(SupportedFormat{rate, 2, format});
        }
    }
    return supported;
}

bool exclusive_reaches_device(std::shared_ptr<audio::Host> host, std::optional<std::string> endpoint_id) {
    // The fallback is not logged here, since this question opens nothing.
    const auto answer = on_short_thread<bool>([&]() -> OutputResult<bool> {
        auto selected = select_device(*host, endpoint_id, false);
        return !selected || selected->device->exclusive_reaches_device();
    });
    // A thread that could not start or ended abnormally gives the same answer as an endpoint that
    // cannot be selected.
    return answer.value_or(true);
}

OutputResult<std::vector<SupportedFormat>> probe_formats(std::shared_ptr<audio::Host> host,
                                                         std::optional<std::string> endpoint_id) {
    return on_short_thread<std::vector<SupportedFormat>>([&] { return probe_exclusive_formats(*host, endpoint_id); });
}

}  // namespace engine::output::device
