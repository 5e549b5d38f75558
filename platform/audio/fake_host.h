#pragma once
// A scripted audio system for tests: endpoints with their properties and accepted formats,
// failures injected into any call, a record of the calls made, and a virtual clock on which the
// devices consume what is written. It plays its script and nothing more: the output's rules stay
// in the code under test.
//
// Thread-safe: a test may script and inspect it while a render thread uses it.

#include "platform/audio/audio.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio {

// Virtual time: it moves only when someone sleeps on it or advances it. Actions scheduled for a
// moment run, in time order, on the thread that moves the clock past it.
class FakeClock final : public Clock {
public:
    time_point now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds duration);
    // Time since the clock was made.
    std::chrono::nanoseconds elapsed();
    // Runs `action` once the clock reaches `at` (time since the clock was made).
    void at(std::chrono::nanoseconds at, std::function<void()> action);

private:
    struct Scheduled {
        std::chrono::nanoseconds at;
        std::uint64_t order;
        std::function<void()> action;
    };
    std::mutex mutex_;
    std::chrono::nanoseconds elapsed_{0};
    std::uint64_t next_order_ = 0;
    std::vector<Scheduled> scheduled_;
};

struct FakeEndpointScript {
    std::string id;
    std::optional<std::string> friendly_name;  // none: cannot be read
    std::optional<std::string> enumerator_name = std::string("HDAUDIO");  // none: cannot be read
    DeviceState state = DeviceState::Active;
    WaveFormat mix_format;  // 48 kHz, 32-bit float, stereo unless set
    std::vector<std::string> channel_maps;  // the speaker layouts it reports; none unless set
    DevicePeriod period{100'000, 30'000};
    // The formats the device takes in exclusive mode; none given: it refuses them all.
    std::function<bool(const WaveFormat&)> exclusive_accepts;
    // The buffer an initialised stream gets, in frames; none: the buffer duration at the rate.
    std::optional<std::uint32_t> buffer_frames;
    // False: buffer events never come (every wait times out).
    bool responds = true;
    // True: a default path that converts (plugins, a sound server): exclusive mode does not reach
    // the device.
    bool converts = false;
    // How the started device plays: in real time by default. `periods`: each wait returns once
    // the next of these frame counts (in turn, from the first again after the last) has played,
    // so the room a wait leaves varies. `takes_nothing`: buffer events come, nothing is played.
    // `never_blocks`: everything written is played at once and a wait returns after a tenth of
    // the device period, as a device without a clock of its own (ALSA's null, a file) does.
    std::vector<std::uint32_t> periods;
    bool takes_nothing = false;
    bool never_blocks = false;
};

// One call into the fake, as recorded.
struct FakeCall {
    std::string endpoint;  // empty for enumerator and host calls
    std::string name;      // the operation: "initialize", "supports_exclusive", "write", ...
    std::optional<WaveFormat> format;
    ShareMode share = ShareMode::Shared;
    bool event_callback = false;
    std::int64_t buffer_duration = 0;
    std::int64_t periodicity = 0;
    std::uint64_t frames = 0;
    std::chrono::nanoseconds at{0};  // virtual time of the call
};

// 48 kHz, 32-bit float, stereo, extensible.
WaveFormat fake_mix_format(std::uint32_t rate = 48000, std::uint16_t channels = 2,
                           std::uint16_t valid_bits = 32, SubFormat kind = SubFormat::IeeeFloat);

class FakeHost final : public Host {
public:
    FakeHost();

    // Scripting.
    void add_endpoint(FakeEndpointScript endpoint);
    void set_default(std::optional<std::string> id);
    // Endpoints `active_endpoints` lists, in order (default: every Active endpoint, in the order
    // added).
    void set_active_order(std::vector<std::string> ids);
    // The next `times` calls named `call` on `endpoint` ("" for enumerator and host calls) fail;
    // a negative count fails every call from now on.
    void fail(std::string endpoint, std::string call, Failure failure, int times = 1);
    // The device goes away: its state becomes NotPresent and every call of its clients fails as
    // invalidated.
    void remove_endpoint(const std::string& id);
    void set_responds(const std::string& id, bool responds);
    // Real-time scheduling is refused with `text`; none: granted.
    void refuse_realtime(std::optional<std::string> text);

    // Inspection.
    std::vector<FakeCall> calls();
    std::vector<FakeCall> calls_named(std::string_view name);
    // The bytes written to the endpoint's streams, in order.
    std::vector<std::byte> written(const std::string& id);
    FakeClock& virtual_clock() { return clock_; }

    Result<std::unique_ptr<Enumerator>> create_enumerator() override;
    Clock& clock() override { return clock_; }
    support::Result<RealtimeScope> enter_realtime(std::string_view task) override;

    struct State;

private:
    std::shared_ptr<State> state_;
    FakeClock clock_;
};

}  // namespace platform::audio
