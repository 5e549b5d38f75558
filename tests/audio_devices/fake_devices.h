#pragma once
// Small helpers for scripting the fake audio system in these tests.

#include "platform/audio/fake_host.h"
#include "tests/common/log_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace test_devices {

namespace audio = platform::audio;

// A short name for a queried or initialised stream format: container/valid bits, "float" for
// float samples, " plain" for the non-extensible form, the channel mask when it is not the usual.
inline std::string form_name(const audio::WaveFormat& format) {
    std::string name = format.sample_kind() == audio::SubFormat::IeeeFloat
                           ? fmt::format("{}f", format.bits_per_sample)
                           : fmt::format("{}/{}", format.bits_per_sample, format.valid_bits());
    if (!format.extensible()) name += " plain";
    const auto usual = format.channels < 19 ? (1u << format.channels) - 1 : 0u;
    if (format.extensible() && format.channel_mask != usual) name += fmt::format(" mask {:#x}", format.channel_mask);
    return name;
}

// Accepts formats whose form_name (without " plain") is in `names`, in either form, at `rates`.
inline std::function<bool(const audio::WaveFormat&)> accepting(std::vector<std::string> names,
                                                              std::vector<std::uint32_t> rates = {44100, 48000}) {
    return [names, rates](const audio::WaveFormat& format) {
        auto name = form_name(format);
        if (auto plain = name.find(" plain"); plain != std::string::npos) name.erase(plain);
        return std::find(names.begin(), names.end(), name) != names.end() &&
               std::find(rates.begin(), rates.end(), format.samples_per_sec) != rates.end() && format.channels == 2;
    };
}

// Only the plain form of the named formats.
inline std::function<bool(const audio::WaveFormat&)> accepting_plain_only(std::vector<std::string> names) {
    auto inner = accepting(std::move(names));
    return [inner](const audio::WaveFormat& format) { return !format.extensible() && inner(format); };
}

inline std::vector<std::string> queried_forms(audio::FakeHost& host) {
    std::vector<std::string> names;
    for (const auto& call : host.calls_named("supports_exclusive")) names.push_back(form_name(*call.format));
    return names;
}

// The warning lines logged, in order.
inline std::vector<std::string> warnings(const test::LogCapture& logs) {
    std::vector<std::string> found;
    for (const auto& line : logs.lines()) {
        if (line.level == support::LogLevel::Warn) found.push_back(line.message);
    }
    return found;
}

inline audio::FakeEndpointScript endpoint(std::string id, std::string name) {
    audio::FakeEndpointScript script;
    script.id = std::move(id);
    script.friendly_name = std::move(name);
    return script;
}

}  // namespace test_devices
