/*
 * Plays a `SampleSource` on an audio device from one thread per opened stream. `open` starts the
 * thread and blocks until it reports the negotiated format or an error; `play` then hands it the
 * source, and the thread runs `render_loop` until a stop or a failure. Two one-message channels
 * carry the format one way and the source the other, while pause and stop travel through the
 * shared atomic `OutputFlags`. Each period is filled from the source, converted to the device's
 * sample format and written to the client. A failure during rendering is logged and stored in the
 * source's shared record.
 */
#include "engine/output/device/device_output.h"

#include "engine/output/device/devices.h"
#include "support/log.h"

#include <fmt/format.h>
#include <pthread.h>

#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

namespace engine::output::device {
namespace {

constexpr std::string_view kTarget = "engine::output::device";
constexpr std::string_view kRealtimeRefused = "출력 스레드를 실시간 오디오 우선순위로 올리지 못함: {}";
constexpr std::string_view kPollingRetry = "독점 모드 이벤트 방식으로 열지 못해 폴링으로 열어요: {}";
constexpr std::string_view kDeviceSilent = "장치가 1초 동안 응답하지 않았어요 (연결이 끊겼을 수 있어요)";
constexpr std::string_view kRenderStopped = "출력 장치에 소리를 보내다 멈춤: {}";
// Linux limits a thread name to 15 characters plus the terminator; this one has 13.
constexpr std::string_view kThreadName = "device-output";
constexpr std::string_view kRealtimeTask = "Pro Audio";

// A channel for one message. The receiver learns when the sender is gone without sending; the
// sender learns when the receiver is gone.
template <typename T>
class OneShot {
public:
    bool send(T value) {
        // The mutex makes the liveness check and the store one step, so a receiver cannot close
        // between them. After it has closed, the value is dropped and the caller gets false.
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return false;
        value_.emplace(std::move(value));
        ready_.notify_all();
        return true;
    }
    void close_sender() {
        // A value sent earlier stays in place, so closing right after a send loses nothing. The
        // notification wakes a receiver that would otherwise wait forever.
        std::lock_guard lock(mutex_);
        sender_alive_ = false;
        ready_.notify_all();
    }
    void close_receiver() {
        // Nobody is notified, because `send` does not wait; it reads the flag on its next call.
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
    }
    // Waits for the message; none when the sender went away without one.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a message or a close that came before the wait began.
        ready_.wait(lock, [&] { return value_.has_value() || !sender_alive_; });
        auto value = std::move(value_);
        // A moved-from optional still counts as holding a value, so it is emptied explicitly.
        value_.reset();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
};

// Owns the sending side: its destruction closes the channel, on early returns and exceptions too.
// Moving leaves a null `channel` behind, so the moved-from end closes nothing.
template <typename T>
struct SenderEnd {
    std::shared_ptr<OneShot<T>> channel;
    explicit SenderEnd(std::shared_ptr<OneShot<T>> c) : channel(std::move(c)) {}
    SenderEnd(SenderEnd&&) = default;
    ~SenderEnd() {
        if (channel) channel->close_sender();
    }
};

// The receiving counterpart: once it is destroyed, a later `send` returns false instead of leaving
// a message nobody will take.
template <typename T>
struct ReceiverEnd {
    std::shared_ptr<OneShot<T>> channel;
    explicit ReceiverEnd(std::shared_ptr<OneShot<T>> c) : channel(std::move(c)) {}
    ReceiverEnd(ReceiverEnd&&) = default;
    ~ReceiverEnd() {
        if (channel) channel->close_receiver();
    }
};

using OpenResult = OutputResult<OutputFormat>;

// What the render thread owns while it runs. It holds the thread's ends of both channels, so
// leaving the thread by any path closes them and releases a caller waiting in `open`.
struct ThreadStart {
    std::shared_ptr<audio::Host> host;
    std::optional<std::string> endpoint;
    FormatRequest request;
    bool exclusive;
    DeviceOutputTimings timings;
    SenderEnd<OpenResult> result;
    ReceiverEnd<SampleSource> source;
    std::shared_ptr<OutputFlags> flags;
};

// Device buffers are little-endian, as is every machine this runs on.
static_assert(std::endian::native == std::endian::little);

// Bytes one sample takes in the device buffer; the formats not named here use four-byte words.
std::size_t device_sample_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::Int16: return 2;
        case SampleFormat::Int24Packed: return 3;
        default: return 4;
    }
}

// Writes each sample's device word at `out`, one after the other, little-endian.
template <typename T, typename Word>
void write_le(std::byte* out, std::span<const std::int32_t> samples, Word word) {
    for (auto sample : samples) {
        const T value = word(sample);
        // Copied bytewise because `out` need not be aligned for `T`.
        std::memcpy(out, &value, sizeof(T));
        out += sizeof(T);
    }
}

// A render-loop failure as the player sees it.
void report_failure(OutputError error, const DeviceStream& stream, SampleSource& source) {
    // The device is added before the text is taken, so the log line and the stored error read the
    // same.
    error = with_device_context(std::move(error), stream.format.device);
    const auto text = error.text();
    // The loop has ended: the ordinary logger keeps the whole line, and writes it before the
    // player reports the stored failure.
    support::log_warn(kTarget, kRenderStopped, text);
    record_output_error(source.shared(), text);
}

// Real-time scheduling for the calling render thread; reverted when the scope ends.
support::Result<platform::RealtimeScope> register_pro_audio(audio::Host& host) {
    return host.enter_realtime(kRealtimeTask);
}

// Body of the render thread: raise the priority, open the device, answer `open`, wait for a
// source, render. The stream is a local here, so it is opened and released on this same thread.
void device_output_thread(ThreadStart start) {
    // Held in a local until the function returns, so the raised priority covers the whole
    // playback. A refusal is only logged, and playback goes on at normal priority.
    auto pro_audio = register_pro_audio(*start.host);
    if (!pro_audio) support::log_warn(kTarget, kRealtimeRefused, pro_audio.error().text);

    auto stream = open_device_stream(*start.host, start.endpoint, start.request, start.exclusive, OutputMode::Events);
    // Only an exclusive open gets a second try with polling. An unsupported format or a removed
    // device is reported at once, as is any failure in shared mode.
    if (!stream && start.exclusive && stream.error().kind() != OutputError::Kind::UnsupportedFormat &&
        stream.error().kind() != OutputError::Kind::DeviceRemoved) {
        support::log_warn(kTarget, kPollingRetry, stream.error().text());
        stream = open_device_stream(*start.host, start.endpoint, start.request, start.exclusive, OutputMode::Polling);
    }
    if (!stream) {
        start.result.channel->send(std::unexpected(std::move(stream.error())));
        return;
    }
    // A copy takes the device note, so the stream's own format, which `render_loop` uses, stays as
    // it was opened.
    auto format = stream->format;
    format.device_note = stream->device_note;
    start.result.channel->send(std::move(format));

    // Blocks with the device already open, until `play` sends a source or `stop` drops the sending
    // end.
    auto source = start.source.channel->receive();
    if (!source) return;  // stopped or reopened before anything was played
    render_loop(*stream, *source, *start.flags, start.host->clock(), start.timings);
}

}  // namespace

namespace {

// The device's word for one sample, by format (formats whose word is the sample itself have none).
std::int16_t int16_word(std::int32_t sample) { return std::int16_t(sample >> 16); }
// Clears the low eight bits and leaves the 24-bit value at the top of the word: 0x12345678 becomes
// 0x12345600. The mask works on the unsigned form to keep clear of signed bit operations.
std::int32_t int24_in_32_word(std::int32_t sample) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(sample) & 0xFFFFFF00u);
}
// Scales full range to -1.0 up to 1.0: 0x40000000 becomes 0.5. The largest positive sample rounds
// up to 2^31 as a float, so it gives exactly 1.0.
float float_word(std::int32_t sample) { return static_cast<float>(sample) * 0x1p-31f; }

// Writes `samples` at `bytes` in the device's format; `bytes` holds device_sample_bytes for each.
void write_device_words(SampleFormat format, std::span<const std::int32_t> samples, std::byte* bytes) {
    switch (format) {
        case SampleFormat::Int16: write_le<std::int16_t>(bytes, samples, int16_word); return;
        case SampleFormat::Int24Packed:
            // Drops the lowest byte and writes the other three, lowest first: 0x12345678 goes out
            // as 56 34 12.
            for (auto sample : samples) {
                const auto bits = static_cast<std::uint32_t>(sample);
                *bytes++ = std::byte((bits >> 8) & 0xFF);
                *bytes++ = std::byte((bits >> 16) & 0xFF);
                *bytes++ = std::byte((bits >> 24) & 0xFF);
            }
            return;
        case SampleFormat::Int24In32: write_le<std::int32_t>(bytes, samples, int24_in_32_word); return;
        case SampleFormat::Float32: write_le<float>(bytes, samples, float_word); return;
        case SampleFormat::Int32:
        // These words already have the device's layout and are copied unchanged.
        case SampleFormat::NativeDsd:
            std::memcpy(bytes, samples.data(), samples.size_bytes());
            return;
    }
}

// The device's bytes for `samples`. A format whose words are as wide as our samples is converted
// where the samples are, so a period touches one buffer and not two; the narrower ones go to
// `bytes`.
std::span<const std::byte> device_bytes(SampleFormat format, std::span<std::int32_t> samples,
                                        std::vector<std::byte>& bytes) {
    // After an in-place conversion `samples` holds device words and no longer audio samples, so
    // the caller must not use them as such. The returned span points into `samples` or `bytes` and
    // lasts only until that buffer is changed.
    switch (format) {
        case SampleFormat::Int24In32:
            for (auto& sample : samples) sample = int24_in_32_word(sample);
            break;
        case SampleFormat::Float32:
            // The float's bit pattern is stored in the integer slot, so the buffer keeps its type
            // while its bytes are already the device's.
            for (auto& sample : samples) sample = std::bit_cast<std::int32_t>(float_word(sample));
            break;
        case SampleFormat::Int32:
        case SampleFormat::NativeDsd: break;
        case SampleFormat::Int16:
        case SampleFormat::Int24Packed: {
            // The byte buffer keeps its size between periods: a period smaller than the last is
            // not cleared and zero-filled again before it is overwritten.
            const std::size_t size = samples.size() * device_sample_bytes(format);
            if (bytes.size() < size) bytes.resize(size);
            write_device_words(format, samples, bytes.data());
            return std::span<const std::byte>(bytes.data(), size);
        }
    }
    return std::as_bytes(samples);
}

}  // namespace

// Appends to `out` and keeps what it already holds. Four `Int24Packed` samples add 12 bytes.
void convert_to_device_format(SampleFormat format, std::span<const std::int32_t> samples, std::vector<std::byte>& out) {
    // The bytes are sized once for the whole block and then filled.
    const auto start = out.size();
    out.resize(start + samples.size() * device_sample_bytes(format));
    write_device_words(format, samples, out.data() + start);
}

// Moves one period from the source to the device. All `frames` requested are written, even when
// the source reports fewer, so the caller learns from the returned `FillResult` how much was real
// input.
OutputResult<FillResult> write_device_buffer(DeviceStream& stream, std::uint32_t frames, SampleSource& source,
                                             RenderBuffers& buffers) {
    const std::size_t count = std::size_t{frames} * stream.format.channels;
    // Grows only, so periods of changing size do not allocate again once the largest has been
    // seen.
    if (buffers.samples.size() < count) buffers.samples.resize(count, 0);
    const std::span<std::int32_t> samples(buffers.samples.data(), count);
    const auto filled = source.fill(samples);
    const auto bytes = device_bytes(stream.format.format, samples, buffers.bytes);
    if (!bytes.empty()) {
        // Turns bytes back into frames: 480 stereo `Int16` frames are 960 samples or 1920 bytes,
        // and a block of 4 bytes gives 480 again.
        const auto device_frames = static_cast<std::uint32_t>(bytes.size() / stream.wave.block_align);
        if (auto written = stream.client->write(bytes, device_frames); !written) {
            return std::unexpected(map_device_error(written.error()));
        }
    }
    return filled;
}

// Runs until `flags.stop` is set or a device call fails. Each pass looks at stop, flush and pause
// in that order before it touches audio, and most branches end in `continue` so that these
// requests are seen again before the next step.
void render_loop(DeviceStream& stream, SampleSource& source, const OutputFlags& flags, audio::Clock& clock,
                 const DeviceOutputTimings& timings) {
    auto& client = *stream.client;
    auto& shared = source.shared();
    const bool events = stream.format.mode == OutputMode::Events;
    // An exclusive event-driven stream is handed a complete buffer at each event, so its room is
    // the buffer size and not what the padding leaves.
    const bool whole_buffer = events && stream.format.share == ShareMode::Exclusive;
    // Time for one full device buffer to play out, plus the margin: 480 frames at 48000 Hz give 10
    // ms before the margin.
    const auto drain_wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(static_cast<double>(stream.format.buffer_frames) /
                                                              stream.format.rate)) +
                            timings.drain_margin;
    RenderBuffers buffers;
    bool started = false;
    bool resume_pending = false;
    // The end-of-input clock: when the source first reported the end, while `ending`, and the
    // frames written since then (silence: nothing else is due).
    bool ending = false;
    audio::Clock::time_point ended_since{};
    std::uint64_t silence_frames = 0;
    // Since when a started device has left no room: one that wakes the loop and takes nothing has
    // stopped as surely as one that does not wake it.
    bool full = false;
    audio::Clock::time_point full_since{};

    // Silence goes out no faster than real time, with two buffers and a thousandth to spare: a
    // device that takes everything at once (ALSA's null, a file) would otherwise be fed as fast as
    // this loop runs. A device with a clock of its own never waits for this: none runs a
    // thousandth faster than the system's clock.
    auto pace_silence = [&](std::uint32_t frames) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - ended_since).count();
        constexpr std::uint64_t kNanos = 1'000'000'000;
        const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
        const std::uint64_t rate = stream.format.rate;
        // Whole seconds and the remainder are scaled separately, so the product with the rate does
        // not overflow 64 bits in a long silence.
        const std::uint64_t played = ns / kNanos * rate + ns % kNanos * rate / kNanos;
        const std::uint64_t due = played + played / 1000 + 2ull * stream.format.buffer_frames;
        const std::uint64_t after = silence_frames + frames;
        // Sleeps off the excess. At 48000 Hz with a 480-frame buffer, one second allows 48000 + 48
        // + 960 = 49008 frames; a write that would reach 49380 first waits for 372 frames, or 7.75
        // ms.
        if (rate != 0 && after > due) clock.sleep_for(std::chrono::nanoseconds((after - due) * kNanos / rate));
        silence_frames = after;
    };

    auto free_frames = [&]() -> OutputResult<std::uint32_t> {
        auto size = client.buffer_size();
        if (!size) return std::unexpected(map_device_error(size.error()));
        if (whole_buffer) return *size;
        auto padding = client.current_padding();
        if (!padding) return std::unexpected(map_device_error(padding.error()));
        // The subtraction is unsigned, so a padding above the buffer size is capped and gives 0
        // instead of wrapping round.
        return *size - std::min(*size, *padding);
    };

    std::optional<OutputError> failure;
    while (!failure) {
        if (flags.stop.load()) break;

        // Checked before pause, so a flush also takes effect while paused. The device is stopped,
        // then its queue is reset, then the source is flushed, so nothing queued before the flush
        // is heard afterwards.
        if (shared.flush_requested.load()) {
            if (started) {
                if (auto stopped = client.stop(); !stopped) {
                    failure = map_device_error(stopped.error());
                    break;
                }
            }
            (void)client.reset();
            source.flush();
            started = false;
            // The queue is gone, so the next start must prime and write a first buffer rather than
            // simply resume.
            resume_pending = false;
            ending = false;
            full = false;
            continue;
        }

        if (flags.paused.load()) {
            // The client is stopped but not reset, which keeps the queued frames for the resume. A
            // pause that comes before the first start leaves `resume_pending` false, and playback
            // later begins by priming.
            if (started) {
                if (auto stopped = client.stop(); !stopped) {
                    failure = map_device_error(stopped.error());
                    break;
                }
                resume_pending = true;
            }
            started = false;
            // Time spent paused must not count towards the limit for a device that takes nothing.
            full = false;
            clock.sleep_for(timings.paused_sleep);
            continue;
        }

        if (!started) {
            if (resume_pending) {
                // The device still holds what was queued before the pause.
                if (auto resumed = client.start(); !resumed) {
                    failure = map_device_error(resumed.error());
                    break;
                }
                started = true;
                resume_pending = false;
                continue;
            }
            // Until the source is primed, nothing is written and the device stays stopped; the
            // short sleep keeps this from spinning.
            if (!source.try_prime()) {
                clock.sleep_for(timings.priming_sleep);
                continue;
            }
            auto room = free_frames();
            if (!room) {
                failure = room.error();
                break;
            }
            // The first buffer is queued before the client starts, so the device has data from its
            // first moment.
            if (auto written = write_device_buffer(stream, *room, source, buffers); !written) {
                failure = written.error();
                break;
            }
            if (auto begun = client.start(); !begun) {
                failure = map_device_error(begun.error());
                break;
            }
            started = true;
            continue;
        }

        if (events) {
            auto woken = client.wait(timings.event_wait);
            // A failed wait and a timeout end the loop with the same message.
            if (!woken || *woken == audio::WaitResult::TimedOut) {
                failure = OutputError::other(std::string(kDeviceSilent));
                break;
            }
        } else {
            clock.sleep_for(stream.polling_interval);
        }
        auto room = free_frames();
        if (!room) {
            failure = room.error();
            break;
        }
        if (*room == 0) {
            const auto now = clock.now();
            if (!full) {
                full = true;
                full_since = now;
            }
            // A full buffer is normal for a pass or two. It becomes a failure only when no room
            // has appeared for `event_wait`, counted from the first full pass.
            if (now - full_since >= timings.event_wait) {
                failure = OutputError::other(std::string(kDeviceSilent));
                break;
            }
            continue;
        }
        full = false;
        // Pacing comes before the write, and only once the end was reported on an earlier pass;
        // real audio is not held back here.
        if (ending) pace_silence(*room);
        auto written = write_device_buffer(stream, *room, source, buffers);
        if (!written) {
            failure = written.error();
            break;
        }
        if (written->ended) {
            const auto now = clock.now();
            // Only the first report of the end sets the clock; later ones must not move it, or the
            // drain would never complete.
            if (!ending) {
                ending = true;
                ended_since = now;
                silence_frames = 0;
            }
            // The end is announced only after the last audio has had time to leave the device
            // buffer. The loop goes on writing until it is told to stop.
            if (now - ended_since > drain_wait) shared.drained.store(true);
        } else if (written->frames > 0) {
            // New input after an end cancels the drain. A pass with no frames and no end leaves
            // the clock running.
            ending = false;
        }
    }

    if (failure) report_failure(std::move(*failure), stream, source);
    (void)client.stop();
}

// ---- DeviceOutput ----

struct DeviceOutput::Thread {
    std::thread handle;
    // Set by the thread when an exception escaped its work; `stop` reads it after the join.
    std::shared_ptr<std::atomic<bool>> abnormal;
    // Present until `play` uses it, so each opened stream accepts one source.
    std::optional<SenderEnd<SampleSource>> source;
};

DeviceOutput::DeviceOutput(const std::string& endpoint, std::shared_ptr<audio::Host> host, DeviceOutputTimings timings)
    : endpoint_(endpoint.empty() ? std::nullopt : std::optional<std::string>(endpoint)),
      host_(std::move(host)),
      timings_(timings),
      flags_(std::make_shared<OutputFlags>()) {}

// Joins the render thread, so a successfully opened stream does not outlive this object.
DeviceOutput::~DeviceOutput() { (void)stop(); }

OutputResult<std::vector<SupportedFormat>> DeviceOutput::probe() {
    return probe_formats(host_, endpoint_);
}

OutputResult<OutputFormat> DeviceOutput::open(const FormatRequest& request, bool exclusive) {
    // The old thread is joined before the flags are cleared; clearing them earlier could let its
    // loop miss the stop.
    if (auto stopped = stop(); !stopped) return std::unexpected(stopped.error());
    flags_->paused.store(false);
    flags_->stop.store(false);

    auto results = std::make_shared<OneShot<OpenResult>>();
    auto sources = std::make_shared<OneShot<SampleSource>>();
    auto abnormal = std::make_shared<std::atomic<bool>>(false);
    ThreadStart start{host_, endpoint_, request, exclusive, timings_, SenderEnd<OpenResult>(results),
                      ReceiverEnd<SampleSource>(sources), flags_};
    auto thread = std::make_unique<Thread>();
    thread->abnormal = abnormal;
    try {
        thread->handle = std::thread([start = std::move(start), abnormal]() mutable {
            pthread_setname_np(pthread_self(), std::string(kThreadName).c_str());
            // An exception leaving a thread's function would end the process. It becomes a flag
            // here, and the channel ends are closed as the stack unwinds.
            try {
                device_output_thread(std::move(start));
            } catch (...) {
                abnormal->store(true);
            }
        });
    } catch (const std::system_error& refused) {
        return std::unexpected(OutputError::other(refused.code().message()));
    }
    thread->source.emplace(sources);

    // Blocks until the device is open or refused. No answer means the thread ended before sending
    // one.
    auto answer = results->receive();
    if (!answer || !*answer) {
        // Destroying a thread object that is still joinable ends the process, so it is detached
        // before `thread` goes out of scope.
        thread->handle.detach();  // the thread ends by itself
        if (!answer) return std::unexpected(OutputError::thread_stopped());
        return std::unexpected(std::move(answer->error()));
    }
    // The members are set only now, so a failed open leaves no thread behind for `play` or `stop`.
    thread_ = std::move(thread);
    current_ = **answer;
    return **answer;
}

OutputStatus DeviceOutput::play(SampleSource source) {
    if (!thread_ || !thread_->source) return std::unexpected(OutputError::not_open());
    // The end is moved out and the optional emptied, so a second `play` gets `not_open`. The local
    // closes the channel on return, which does not disturb the source already sent.
    auto sender = std::move(*thread_->source);
    thread_->source.reset();
    if (!sender.channel->send(std::move(source))) return std::unexpected(OutputError::thread_stopped());
    return {};
}

OutputStatus DeviceOutput::pause() {
    // Only raises the flag; the loop acts on it at its next pass, so the call returns before the
    // device has stopped.
    flags_->paused.store(true);
    return {};
}

OutputStatus DeviceOutput::resume() {
    flags_->paused.store(false);
    return {};
}

OutputStatus DeviceOutput::stop() {
    // The flag ends a running `render_loop`, and dropping the sender below wakes a thread still
    // waiting for its source. Both must come before the join, which would otherwise never return.
    // Without a thread, the call succeeds and only clears the format.
    flags_->stop.store(true);
    if (!thread_) {
        current_.reset();
        return {};
    }
    thread_->source.reset();
    thread_->handle.join();
    const bool abnormal = thread_->abnormal->load();
    thread_.reset();
    if (abnormal) return std::unexpected(OutputError::thread_stopped());
    current_.reset();
    return {};
}

std::optional<OutputFormat> DeviceOutput::current_format() const { return current_; }

// The namespace is spelled out because the member's own name hides the free function.
bool DeviceOutput::exclusive_reaches_device() { return device::exclusive_reaches_device(host_, endpoint_); }

}  // namespace engine::output::device
