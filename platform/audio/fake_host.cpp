/*
 * Simulates an audio system in memory, driven by a virtual clock. The host's setters script the
 * endpoints, and the enumerator, collection, endpoints and clients it leads to share one state
 * under one mutex. Interface calls are logged there with their virtual time and may draw an
 * injected failure. No audio is played: written bytes are kept, and a client works out how many
 * frames have drained from the virtual time passed since it last looked. The state's mutex may be
 * held while the clock's is taken, so the clock runs its scheduled actions with its own mutex
 * released.
 */
#include "platform/audio/fake_host.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace platform::audio {

// ---- FakeClock ----

Clock::time_point FakeClock::now() {
    std::lock_guard lock(mutex_);
    return time_point(std::chrono::duration_cast<time_point::duration>(elapsed_));
}

// Returns without a real sleep; the virtual time moves by the whole duration, and actions that
// fall due run on the calling thread.
void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
    advance(duration);
    // Let the threads that watch the virtual time see it move.
    std::this_thread::yield();
}

// Steps through the due actions in time order, setting the clock to each one's time before running
// it. From 0, an advance of 10 ms with actions at 5 and 3 ms runs the one at 3, then the one at 5,
// and ends at 10.
void FakeClock::advance(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    // The target is fixed before any action runs, and a negative duration counts as zero, so time
    // does not run backwards.
    const auto target = elapsed_ + std::max(duration, std::chrono::nanoseconds(0));
    for (;;) {
        // Searched afresh on each round, because an action may schedule another one that is due
        // before the target. Equal times run in the order they were scheduled.
        auto due = std::min_element(scheduled_.begin(), scheduled_.end(), [](const auto& a, const auto& b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        if (due == scheduled_.end() || due->at > target) break;
        // An action scheduled for a time already past runs now, without turning the clock back.
        elapsed_ = std::max(elapsed_, due->at);
        // Taken out of the list before the mutex is released: the action may call back into the
        // clock and change the list, which would invalidate the iterator, and it must not run
        // twice.
        auto action = std::move(due->action);
        scheduled_.erase(due);
        lock.unlock();
        action();
        lock.lock();
    }
    // An action or another thread may have advanced the clock beyond this target while the mutex
    // was free.
    elapsed_ = std::max(elapsed_, target);
}

std::chrono::nanoseconds FakeClock::elapsed() {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

void FakeClock::at(std::chrono::nanoseconds at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    // An action whose time has already come still waits for the next advance; scheduling alone
    // runs nothing.
    scheduled_.push_back(Scheduled{at, next_order_++, std::move(action)});
}

// ---- shared state ----

WaveFormat fake_mix_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t valid_bits, SubFormat kind) {
    // 24 valid bits travel in a 32-bit container; other depths fill their container, so 16 stays
    // 16.
    const auto container = static_cast<std::uint16_t>(valid_bits == 24 ? 32 : valid_bits);
    return WaveFormat::extensible_form(rate, channels, container, valid_bits, kind);
}

// Held jointly by the host and the objects it hands out. Those keep an endpoint's id rather than a
// pointer, since adding an endpoint may move the vector's elements.
struct FakeHost::State {
    struct Endpoint {
        FakeEndpointScript script;
        // Removal sets this flag and leaves the entry in place, so objects that still hold the id
        // can go on looking it up.
        bool removed = false;
        std::vector<std::byte> written;
    };
    struct Injected {
        Failure failure;
        int times;
    };

    std::mutex mutex;
    // Not owned; the clock must outlive the calls that are recorded against it.
    FakeClock* clock = nullptr;
    std::vector<Endpoint> endpoints;
    std::optional<std::string> default_id;
    // When set, this list is handed out as it stands, even if empty, in place of the endpoints
    // whose state is active.
    std::optional<std::vector<std::string>> active_order;
    // Keyed by endpoint id and call name; calls on the enumerator and the collection use an empty
    // id.
    std::map<std::pair<std::string, std::string>, Injected> failures;
    std::vector<FakeCall> calls;
    std::optional<std::string> realtime_refusal;

    // The pointer holds only under the mutex and until an endpoint is added. With duplicate ids
    // the first one added is found.
    Endpoint* find(std::string_view id) {
        for (auto& endpoint : endpoints) {
            if (endpoint.script.id == id) return &endpoint;
        }
        return nullptr;
    }

    // Records the call; gives the failure injected for it, if any. The caller holds the mutex.
    std::optional<Failure> record(FakeCall call) {
        call.at = clock->elapsed();
        // Copied out before the call is moved into the log, as the lookup below still needs both
        // strings.
        auto key = std::make_pair(call.endpoint, call.name);
        calls.push_back(std::move(call));
        auto injected = failures.find(key);
        if (injected == failures.end()) return std::nullopt;
        Failure failure = injected->second.failure;
        // A positive count is used up call by call: with 2, two calls fail and the third goes
        // through. A count of zero or less fails for good.
        if (injected->second.times > 0 && --injected->second.times == 0) failures.erase(injected);
        return failure;
    }
};

namespace {

using State = FakeHost::State;

FakeCall call(std::string endpoint, std::string name) {
    FakeCall made;
    made.endpoint = std::move(endpoint);
    made.name = std::move(name);
    return made;
}

// A stream whose queue drains by calculation, not by a thread. Methods that depend on the queue
// first call play_until_now, so the fill level is right for the current virtual time.
class FakeClient final : public AudioClient {
public:
    FakeClient(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}

    Result<DevicePeriod> device_period() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = check(call(id_, "device_period"))) return std::unexpected(*failed);
        return endpoint().script.period;
    }

    Result<WaveFormat> mix_format() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = check(call(id_, "mix_format"))) return std::unexpected(*failed);
        return endpoint().script.mix_format;
    }

    Result<std::vector<std::string>> channel_maps() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = check(call(id_, "channel_maps"))) return std::unexpected(*failed);
        return endpoint().script.channel_maps;
    }

    Result<bool> supports_exclusive(const WaveFormat& format) override {
        std::lock_guard lock(state_->mutex);
        auto made = call(id_, "supports_exclusive");
        made.format = format;
        if (auto failed = check(std::move(made))) return std::unexpected(*failed);
        // With no predicate set, every format is refused. The predicate runs under the state's
        // mutex, so it must not call back into the host, which would lock that mutex again.
        const auto& accepts = endpoint().script.exclusive_accepts;
        return accepts && accepts(format);
    }

    Status initialize(ShareMode share, bool event_callback, std::int64_t buffer_duration, std::int64_t periodicity,
                      const WaveFormat& format) override {
        std::lock_guard lock(state_->mutex);
        auto made = call(id_, "initialize");
        made.format = format;
        made.share = share;
        made.event_callback = event_callback;
        made.buffer_duration = buffer_duration;
        made.periodicity = periodicity;
        // Refused before the call is logged, so a repeated initialize leaves no entry and uses up
        // no injected failure.
        if (initialized_) return failure(Fault::Failed, "already initialized");
        const auto& script = endpoint().script;
        // The buffer is known after an attempt, also a refused one (the size a device would
        // align to).
        rate_ = format.samples_per_sec;
        block_align_ = format.block_align;
        // Unless the script fixes the size, it is the duration in 100-ns units times the rate:
        // 100000 units at 48000 Hz give 480 frames.
        buffer_ = script.buffer_frames.value_or(static_cast<std::uint32_t>(
            std::llround(static_cast<double>(buffer_duration) * rate_ / 1e7)));
        attempted_ = true;
        if (auto failed = check(std::move(made))) return std::unexpected(*failed);
        // Only exclusive mode asks the predicate; shared mode takes any format here.
        if (share == ShareMode::Exclusive && !(script.exclusive_accepts && script.exclusive_accepts(format))) {
            return failure(Fault::UnsupportedFormat, "format refused");
        }
        // A periodicity of 0 leaves the choice to the device, which here is the scripted default
        // period.
        event_period_ = periodicity > 0 ? periodicity : script.period.default_period;
        // Set only once nothing has refused the stream, so a client whose attempt failed may try
        // again.
        initialized_ = true;
        return {};
    }

    Result<std::uint32_t> buffer_size() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = check(call(id_, "buffer_size"))) return std::unexpected(*failed);
        // Asks for an attempt, not a success, so a caller can read the size after a refusal and
        // retry with it.
        if (!attempted_) return failure(Fault::Failed, "not initialized");
        return buffer_;
    }

    Result<std::uint32_t> current_padding() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = check(call(id_, "current_padding"))) return std::unexpected(*failed);
        if (!initialized_) return failure(Fault::Failed, "not initialized");
        play_until_now();
        return padding();
    }

    // Moves the virtual time on by one device period and reports a signal, or by the whole limit
    // and reports a timeout when the script does not respond. The waiting thread itself is what
    // drives the clock.
    Result<WaitResult> wait(std::chrono::milliseconds limit) override {
        std::chrono::nanoseconds step;
        bool responds;
        {
            std::lock_guard lock(state_->mutex);
            // As on a real device, a removed one is reported by the next buffer call.
            if (auto failed = state_->record(call(id_, "wait"))) return std::unexpected(*failed);
            const auto& script = endpoint().script;
            responds = script.responds;
            // From 100-ns units to nanoseconds: a period of 100000 becomes 10 ms.
            step = std::chrono::nanoseconds(event_period_ * 100);
            if (script.never_blocks) {
                // Wakes ten times per period, and the scripted period lengths are not used in this
                // case.
                step /= 10;
            } else if (!script.periods.empty() && rate_ != 0) {
                // The scripted lengths are in frames and repeat in a cycle: 480 and 960 at 48000
                // Hz give waits of 10, 20, 10, 20 ms.
                const double frames = script.periods[next_period_++ % script.periods.size()];
                step = std::chrono::nanoseconds(std::llround(frames * 1e9 / rate_));
            }
        }
        // The state's mutex must be free here, because a scheduled action may call the host, for
        // instance to remove the endpoint in the middle of a wait.
        state_->clock->advance(responds ? step : std::chrono::nanoseconds(limit));
        std::this_thread::yield();
        return responds ? WaitResult::Signalled : WaitResult::TimedOut;
    }

    Status write(std::span<const std::byte> bytes, std::uint32_t frames) override {
        std::lock_guard lock(state_->mutex);
        auto made = call(id_, "write");
        made.frames = frames;
        if (auto failed = check(std::move(made))) return std::unexpected(*failed);
        if (!initialized_) return failure(Fault::Failed, "not initialized");
        // Drains first, so that space freed since the last call counts for this write.
        play_until_now();
        // The subtraction cannot wrap, as padding is capped at the buffer size. With 480 frames of
        // buffer and 240 queued, at most 240 more fit.
        if (frames > buffer_ - padding()) return failure(Fault::Failed, "buffer too large");
        // Widened before multiplying, so a large frame count cannot overflow 32 bits.
        if (bytes.size() != std::size_t{frames} * block_align_) return failure(Fault::Failed, "bytes are not the frames");
        // Collected per endpoint, across all its clients, and kept when a stream is reset.
        auto& written = endpoint().written;
        written.insert(written.end(), bytes.begin(), bytes.end());
        queued_ += frames;
        return {};
    }

    Status start() override { return transition("start", true); }
    Status stop() override { return transition("stop", false); }

    Status reset() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = check(call(id_, "reset"))) return std::unexpected(*failed);
        if (started_) return failure(Fault::Failed, "not stopped");
        // Safe to drop without draining first, since a stopped stream plays nothing.
        queued_ = 0;
        return {};
    }

private:
    State::Endpoint& endpoint() { return *state_->find(id_); }

    // Records the call; a removed device fails every call as invalidated.
    std::optional<Failure> check(FakeCall made) {
        auto injected = state_->record(std::move(made));
        // An injected failure wins over removal, so a test can choose which fault a removed device
        // reports.
        if (injected) return injected;
        if (endpoint().removed) return Failure{Fault::DeviceInvalidated, "device removed"};
        return std::nullopt;
    }

    Status transition(const char* name, bool start) {
        std::lock_guard lock(state_->mutex);
        if (auto failed = check(call(id_, name))) return std::unexpected(*failed);
        if (!initialized_) return failure(Fault::Failed, "not initialized");
        // Settles the time up to now under the old setting before the flag changes. On stop this
        // counts the frames played so far; on start it moves the reference time, so the pause is
        // not counted as playback.
        play_until_now();
        started_ = start;
        return {};
    }

    // The device plays what is queued in virtual time while started.
    void play_until_now() {
        const auto now = state_->clock->elapsed();
        const auto& script = endpoint().script;
        if (started_ && script.never_blocks) {
            queued_ = 0;
        } else if (started_ && !script.takes_nothing) {
            const double played = std::chrono::duration<double>(now - last_).count() * rate_;
            queued_ = std::max(0.0, queued_ - played);
        }
        // Moved on in every case, also while stopped or taking nothing, so that idle time is not
        // charged later.
        last_ = now;
    }

    std::uint32_t padding() const {
        return std::min(buffer_, static_cast<std::uint32_t>(std::llround(queued_)));
    }

    std::shared_ptr<State> state_;
    std::string id_;
    bool attempted_ = false;
    bool initialized_ = false;
    bool started_ = false;
    std::uint32_t rate_ = 0;
    std::uint16_t block_align_ = 0;
    std::uint32_t buffer_ = 0;
    std::int64_t event_period_ = 0;
    std::size_t next_period_ = 0;
    // Kept as a fraction, so repeated small steps do not lose frames to rounding: 1 ms at 44100 Hz
    // is 44.1 frames.
    double queued_ = 0;
    std::chrono::nanoseconds last_{0};
};

class FakeEndpoint final : public Endpoint {
public:
    FakeEndpoint(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}

    // Answers from the script alone; it is not logged and cannot be made to fail.
    bool exclusive_reaches_device() override {
        std::lock_guard lock(state_->mutex);
        return !state_->find(id_)->script.converts;
    }

    Result<std::string> id() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call(id_, "id"))) return std::unexpected(*failed);
        return id_;
    }

    // A removed endpoint still answers here, as not present, whatever state its script holds;
    // activating it is what fails.
    Result<DeviceState> state() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call(id_, "state"))) return std::unexpected(*failed);
        auto& endpoint = *state_->find(id_);
        return endpoint.removed ? DeviceState::NotPresent : endpoint.script.state;
    }

    Result<std::string> friendly_name() override {
        return property("friendly_name", &FakeEndpointScript::friendly_name);
    }

    Result<std::string> enumerator_name() override {
        return property("enumerator_name", &FakeEndpointScript::enumerator_name);
    }

    Result<std::unique_ptr<AudioClient>> activate() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call(id_, "activate"))) return std::unexpected(*failed);
        if (state_->find(id_)->removed) return failure(Fault::DeviceInvalidated, "device removed");
        return std::make_unique<FakeClient>(state_, id_);
    }

private:
    // Reads one optional text of the script through a member pointer; an unset one stands for a
    // property the system cannot read. Removal does not matter here, so the names stay available.
    Result<std::string> property(const char* name, std::optional<std::string> FakeEndpointScript::*member) {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call(id_, name))) return std::unexpected(*failed);
        const auto& value = state_->find(id_)->script.*member;
        if (!value) return failure(Fault::Failed, "property not readable");
        return *value;
    }

    std::shared_ptr<State> state_;
    std::string id_;
};

// Holds the ids as they were when the list was made, so its count and order stay the same if
// endpoints are removed meanwhile.
class FakeCollection final : public EndpointCollection {
public:
    FakeCollection(std::shared_ptr<State> state, std::vector<std::string> ids)
        : state_(std::move(state)), ids_(std::move(ids)) {}

    Result<std::uint32_t> count() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call("", "count"))) return std::unexpected(*failed);
        return static_cast<std::uint32_t>(ids_.size());
    }

    Result<std::unique_ptr<Endpoint>> item(std::uint32_t index) override {
        std::lock_guard lock(state_->mutex);
        auto made = call("", "item");
        // The log entry has no index field of its own; the requested index is stored as the frame
        // count.
        made.frames = index;
        if (auto failed = state_->record(std::move(made))) return std::unexpected(*failed);
        if (index >= ids_.size()) return failure(Fault::Failed, "index out of range");
        return std::make_unique<FakeEndpoint>(state_, ids_[index]);
    }

private:
    std::shared_ptr<State> state_;
    std::vector<std::string> ids_;
};

class FakeEnumerator final : public Enumerator {
public:
    explicit FakeEnumerator(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Result<std::unique_ptr<Endpoint>> default_endpoint() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call("", "default_endpoint"))) return std::unexpected(*failed);
        // A default id that names no added endpoint is treated like having no default.
        if (!state_->default_id || !state_->find(*state_->default_id)) {
            return failure(Fault::NotFound, "no default endpoint");
        }
        return std::make_unique<FakeEndpoint>(state_, *state_->default_id);
    }

    Result<std::unique_ptr<Endpoint>> endpoint(std::string_view id) override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call("", "endpoint"))) return std::unexpected(*failed);
        // Looks at neither the state nor the removed flag, so inactive and removed endpoints are
        // found as well.
        if (!state_->find(id)) return failure(Fault::NotFound, "element not found");
        return std::make_unique<FakeEndpoint>(state_, std::string(id));
    }

    Result<std::unique_ptr<EndpointCollection>> active_endpoints() override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->record(call("", "active_endpoints"))) return std::unexpected(*failed);
        std::vector<std::string> ids;
        if (state_->active_order) {
            ids = *state_->active_order;
        } else {
            for (const auto& endpoint : state_->endpoints) {
                if (!endpoint.removed && endpoint.script.state == DeviceState::Active) ids.push_back(endpoint.script.id);
            }
        }
        return std::make_unique<FakeCollection>(state_, std::move(ids));
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

// ---- FakeHost ----

FakeHost::FakeHost() : state_(std::make_shared<State>()) { state_->clock = &clock_; }

void FakeHost::add_endpoint(FakeEndpointScript endpoint) {
    // Zero channels mark a mix format the script left unset, which then gets the default one.
    if (endpoint.mix_format.channels == 0) endpoint.mix_format = fake_mix_format();
    std::lock_guard lock(state_->mutex);
    state_->endpoints.push_back(State::Endpoint{std::move(endpoint), false, {}});
}

void FakeHost::set_default(std::optional<std::string> id) {
    std::lock_guard lock(state_->mutex);
    state_->default_id = std::move(id);
}

// The ids should name added endpoints: they are not checked here, and the endpoints made from them
// look themselves up without a test for null.
void FakeHost::set_active_order(std::vector<std::string> ids) {
    std::lock_guard lock(state_->mutex);
    state_->active_order = std::move(ids);
}

void FakeHost::fail(std::string endpoint, std::string call, Failure failure, int times) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier failure for the same endpoint and call, along with what was left of its
    // count.
    state_->failures[{std::move(endpoint), std::move(call)}] = State::Injected{std::move(failure), times};
}

void FakeHost::remove_endpoint(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    // Takes effect at the next call of clients already open; an unknown id is ignored.
    if (auto* endpoint = state_->find(id)) endpoint->removed = true;
}

void FakeHost::set_responds(const std::string& id, bool responds) {
    std::lock_guard lock(state_->mutex);
    if (auto* endpoint = state_->find(id)) endpoint->script.responds = responds;
}

void FakeHost::refuse_realtime(std::optional<std::string> text) {
    std::lock_guard lock(state_->mutex);
    state_->realtime_refusal = std::move(text);
}

std::vector<FakeCall> FakeHost::calls() {
    std::lock_guard lock(state_->mutex);
    // Returned as a copy, so the caller can go through it while other threads keep adding calls.
    return state_->calls;
}

std::vector<FakeCall> FakeHost::calls_named(std::string_view name) {
    std::lock_guard lock(state_->mutex);
    std::vector<FakeCall> found;
    for (const auto& made : state_->calls) {
        if (made.name == name) found.push_back(made);
    }
    return found;
}

std::vector<std::byte> FakeHost::written(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    auto* endpoint = state_->find(id);
    return endpoint ? endpoint->written : std::vector<std::byte>{};
}

Result<std::unique_ptr<Enumerator>> FakeHost::create_enumerator() {
    std::lock_guard lock(state_->mutex);
    if (auto failed = state_->record(call("", "create_enumerator"))) return std::unexpected(*failed);
    return std::make_unique<FakeEnumerator>(state_);
}

support::Result<RealtimeScope> FakeHost::enter_realtime(std::string_view task) {
    std::lock_guard lock(state_->mutex);
    // The task becomes part of the logged name, so a search by name needs both, as in
    // "enter_realtime" followed by a space and the task. Refusal is decided by the text set
    // through refuse_realtime.
    state_->record(call("", "enter_realtime " + std::string(task)));
    if (state_->realtime_refusal) return support::fail(*state_->realtime_refusal);
    return RealtimeScope{};
}

}  // namespace platform::audio
