/*
 * Turns an endpoint choice and a format request into an initialized device stream. The endpoint is
 * selected first, with the system default standing in for a chosen one that is not active; then a
 * client is activated and initialized for shared mode as 32-bit float, or for exclusive mode in
 * the first format the device accepts. Either path may replace its client once, because a failed
 * initialization is retried on a fresh one. What the path does to the sound is gathered as notes,
 * and device faults are mapped to output errors that get the device's name before they are logged
 * and returned.
 */
#include "engine/output/device/stream.h"

#include "engine/decode/decoder.h"
#include "support/log.h"
#include "support/numeric.h"
#include "support/text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <numeric>
#include <vector>

namespace engine::output::device {
namespace {

constexpr std::string_view kTarget = "engine::output::device";

// Texts of this module.
constexpr std::string_view kNoDefaultDevice = "시스템 기본 출력 장치 (연결된 출력 장치가 없어요)";
constexpr std::string_view kFormatRefused = "장치가 포맷을 거부했어요";
constexpr std::string_view kFallbackWarning = "고른 출력 장치를 쓸 수 없어 시스템 기본 장치로 열어요: {} (상태 {}) → {}";
constexpr std::string_view kFallbackNote =
    "고른 출력 장치가 연결되어 있지 않아 시스템 기본 장치로 재생해요 (고른 장치: {}, 지금: {}). 설정 → 출력에서 바꿀 수 있어요";
constexpr std::string_view kMixerNote = "시스템 믹서 경유 (다른 앱 소리와 믹싱, 시스템 볼륨 적용)";
constexpr std::string_view kResampleNote = "시스템 리샘플링: {} kHz → {} kHz";
constexpr std::string_view kChannelNote = "시스템 채널 변환: {} ch → {} ch";
constexpr std::string_view kSharedRetryWarning = "공유 모드 버퍼 {}(100ns) 실패, 기본값으로 재시도: {}";
constexpr std::string_view kNoExclusiveFormat = "{} (장치: {})";
constexpr std::string_view kBitDepthNote = "비트 심도 축소: {}bit → {}bit (장치가 더 높은 비트 심도를 지원하지 않음)";
constexpr std::string_view kAlignRetryWarning = "버퍼 정렬 문제로 주기를 {}(100ns)로 다시 맞춤";
constexpr std::string_view kNoExclusiveDevice =
    "독점 모드는 사운드 카드 장치에서만 돼요: 기본 장치가 플러그인이나 사운드 서버를 거쳐서 공유 모드로 열었어요. "
    "`veltaro-output devices`로 장치 ID를 보고 `veltaro-output set device hw:…`로 고르세요";
constexpr std::string_view kBluetoothNote = "블루투스 전송: 무선 코덱(SBC·AAC·aptX 등)으로 다시 압축";
constexpr std::string_view kOpened = "장치 열림: {}";
constexpr std::string_view kOpenFailed = "출력 장치를 열지 못함 ({} · {} · {}): {}";
constexpr std::string_view kOtherWithDevice = "{} (장치: {})";

// The first accepted entry wins, so each order starts with the preferred container and goes on
// only to formats that still hold the source's bits. A 16-bit source may end up in a wider word; a
// 24-bit one is never offered Int16.
constexpr std::array kOrderUpTo16{SampleFormat::Int16, SampleFormat::Int24In32, SampleFormat::Int24Packed,
                                  SampleFormat::Int32};
constexpr std::array kOrderUpTo24{SampleFormat::Int24In32, SampleFormat::Int24Packed, SampleFormat::Int32};
constexpr std::array kOrderUpTo32{SampleFormat::Int32};
// Serves a bit depth of 0 and depths above 32, where no entry is known to match the source; this
// is the one order that may narrow it.
constexpr std::array kOrderOther{SampleFormat::Int24In32, SampleFormat::Int32, SampleFormat::Int24Packed,
                                 SampleFormat::Int16};

// Speaker layouts other than the first n positions that devices are known to ask for.
std::span<const std::uint32_t> other_channel_masks(std::uint16_t channels) {
    static constexpr std::array<std::uint32_t, 1> kMono{0x4};      // front centre
    static constexpr std::array<std::uint32_t, 1> kThree{0xB};     // 2.1
    static constexpr std::array<std::uint32_t, 2> kFour{0x33, 0x107};   // quad, surround
    static constexpr std::array<std::uint32_t, 2> kFive{0x37, 0x607};   // 5.0 back, 5.0 side
    static constexpr std::array<std::uint32_t, 1> kSix{0x60F};     // 5.1 side
    static constexpr std::array<std::uint32_t, 2> kSeven{0x13F, 0x70F};  // 6.1 back, 6.1 side
    static constexpr std::array<std::uint32_t, 1> kEight{0x63F};   // 7.1 side
    // Each mask has one bit per channel, as 0x33 has four for quad. Two channels take the default
    // branch, so stereo is asked with no other layout. The spans point at static arrays and stay
    // valid after the return.
    switch (channels) {
        case 1: return kMono;
        case 3: return kThree;
        case 4: return kFour;
        case 5: return kFive;
        case 6: return kSix;
        case 7: return kSeven;
        case 8: return kEight;
        default: return {};
    }
}

// The container is the space a sample takes in the buffer, the valid bits are the part that
// carries sound; they differ for Int24In32, which puts 24 bits into 32.
struct WaveFields {
    std::uint16_t container_bits;
    std::uint16_t valid_bits;
    audio::SubFormat kind;
};

WaveFields fields_of(SampleFormat format) {
    switch (format) {
        case SampleFormat::Int16: return {16, 16, audio::SubFormat::Pcm};
        case SampleFormat::Int24Packed: return {24, 24, audio::SubFormat::Pcm};
        case SampleFormat::Int24In32: return {32, 24, audio::SubFormat::Pcm};
        case SampleFormat::Int32: return {32, 32, audio::SubFormat::Pcm};
        case SampleFormat::Float32: return {32, 32, audio::SubFormat::IeeeFloat};
        // Leaves the switch and gets the same fields as Int32.
        case SampleFormat::NativeDsd: break;
    }
    return {32, 32, audio::SubFormat::Pcm};
}

// The depth that survives in the format, not the container's width: Int24In32 counts as 24. It
// feeds the bit depth note of exclusive mode.
std::uint16_t bit_depth_of(SampleFormat format) {
    switch (format) {
        case SampleFormat::Int16: return 16;
        case SampleFormat::Int24Packed:
        case SampleFormat::Int24In32: return 24;
        default: return 32;
    }
}

// The plain form of a format, where one exists: one or two channels, PCM or float, container bits
// equal to the valid bits.
std::optional<audio::WaveFormat> plain_form(const audio::WaveFormat& wanted) {
    const auto kind = wanted.sample_kind();
    const auto bits = wanted.bits_per_sample;
    if (wanted.channels < 1 || wanted.channels > 2) return std::nullopt;
    if (kind != audio::SubFormat::Pcm && kind != audio::SubFormat::IeeeFloat) return std::nullopt;
    // Packed 24-bit drops out here, and 24-in-32 at the next test because its valid bits differ
    // from its container. The plain header has no field to tell the two widths apart.
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return std::nullopt;
    if (wanted.valid_bits() != bits) return std::nullopt;
    audio::WaveFormat plain = wanted;
    // The tag alone now says whether samples are integer or float, so the extension fields below
    // are cleared, the sub-format included.
    plain.format_tag = kind == audio::SubFormat::Pcm ? audio::WaveFormat::kTagPcm : audio::WaveFormat::kTagIeeeFloat;
    plain.cb_size = 0;
    plain.valid_bits_per_sample = 0;
    plain.channel_mask = 0;
    plain.sub_format = audio::SubFormat::Pcm;
    return plain;
}

std::string rate_khz(std::uint32_t rate) { return fmt::format("{}", static_cast<double>(rate) / 1000.0); }

// 100-ns periods from frame counts, truncated after adding one half; a NaN gives 0 and values
// beyond the 64-bit range saturate.
std::int64_t period_of_frames(double frames, std::uint32_t rate) {
    // One second is 1e7 units of 100 ns: 480 frames at 48000 Hz give 100000, which is 10 ms, and
    // 448 frames at 44100 Hz give 101587.3, cut to 101587.
    return support::saturating_cast<std::int64_t>((1e7 / static_cast<double>(rate)) * frames + 0.5);
}

// Picks the exclusive period: the device's default, fitted to whole 128-byte blocks without going
// under its minimum. `block_align` is a divisor here and must not be zero.
std::int64_t aligned_exclusive_period(const audio::DevicePeriod& device, std::uint32_t rate,
                                      std::uint16_t block_align) {
    const auto period = std::max(device.default_period, device.minimum_period);
    auto frames = std::llround(static_cast<double>(period) * rate / 1e7);
    // The smallest number of frames whose bytes fill whole 128-byte blocks: 16 frames of 8 bytes,
    // 32 of 4 bytes, but 64 of 6 bytes, as lcm(6, 128) = 384.
    const long long unit = std::lcm<long long>(block_align, 128) / block_align;
    // Rounds down to a whole unit. A 10 ms period at 44100 Hz is 441 frames; with 4-byte frames
    // that becomes 416, or 94331 units of 100 ns.
    frames = frames / unit * unit;
    const auto minimum = static_cast<long long>(std::ceil(static_cast<double>(device.minimum_period) * rate / 1e7));
    // Rounding down loses less than one unit, so a single step up is enough. With a default and
    // minimum of 3 ms at 48000 Hz, 144 frames fall to 128 in units of 32 and come back as 160.
    if (frames < minimum) frames += unit;
    return period_of_frames(static_cast<double>(frames), rate);
}

}  // namespace

// The failure carries no device name, so a removed device gets an empty one for
// `with_device_context` to fill in. Faults without a case of their own keep the platform's text.
OutputError map_device_error(const audio::Failure& failure) {
    switch (failure.fault) {
        case audio::Fault::DeviceInvalidated: return OutputError::device_removed("");
        case audio::Fault::UnsupportedFormat: return OutputError::unsupported_format(std::string(kFormatRefused));
        case audio::Fault::DeviceInUse: return OutputError::device_busy();
        case audio::Fault::ExclusiveModeNotAllowed: return OutputError::exclusive_disabled();
        default: return OutputError::other(failure.text);
    }
}

// A removal that already names a device keeps that name. Only the removed and the general errors
// are changed; the others pass through as they came.
OutputError with_device_context(OutputError error, std::string_view device) {
    if (error.kind() == OutputError::Kind::DeviceRemoved && error.detail().empty()) {
        return OutputError::device_removed(std::string(device));
    }
    if (error.kind() == OutputError::Kind::Other) {
        return OutputError::other(fmt::format(kOtherWithDevice, error.detail(), device));
    }
    return error;
}

std::string endpoint_name(audio::Endpoint& device) {
    auto name = device.friendly_name();
    return name ? *name : std::string("?");
}

// The prefix match covers Windows enumerators such as BTHENUM and BTHHFENUM. A name that cannot be
// read counts as not Bluetooth, so the codec note is then left out.
bool is_bluetooth(audio::Endpoint& device) {
    auto name = device.enumerator_name();
    return name && support::starts_with_ignore_case(*name, "BTH");
}

// Without an identifier the default endpoint is the choice itself and carries no note. With one,
// the default is only a substitute, and the returned note is what tells the caller that it was
// used.
OutputResult<SelectedDevice> select_device(audio::Host& host, const std::optional<std::string>& endpoint_id,
                                           bool log_fallback) {
    auto enumerator = host.create_enumerator();
    if (!enumerator) return std::unexpected(map_device_error(enumerator.error()));
    auto& devices = **enumerator;
    if (!endpoint_id) {
        auto device = devices.default_endpoint();
        if (!device) return std::unexpected(OutputError::device_not_found(std::string(kNoDefaultDevice)));
        return SelectedDevice{std::move(*device), std::nullopt};
    }
    auto chosen = devices.endpoint(*endpoint_id);
    // These stay as they are when the identifier finds no endpoint: the log then shows "none" as
    // the state and the raw identifier in place of a name.
    std::string state_text = "none";
    std::string chosen_name = *endpoint_id;
    if (chosen) {
        auto state = (*chosen)->state();
        // Being found is not enough: an endpoint in another state, or whose state cannot be read,
        // goes on to the fallback.
        if (state && *state == audio::DeviceState::Active) return SelectedDevice{std::move(*chosen), std::nullopt};
        state_text = state ? std::string(audio::state_name(*state))
                           : fmt::format("{} ({})", audio::fault_name(state.error().fault), state.error().text);
        if (auto name = (*chosen)->friendly_name(); name && !name->empty()) chosen_name = *name;
    }
    auto fallback = devices.default_endpoint();
    // With no default to stand in, the error names the device the user chose, not the missing
    // default.
    if (!fallback) return std::unexpected(OutputError::device_removed(chosen_name));
    const std::string default_name = endpoint_name(**fallback);
    if (log_fallback) support::log_warn(kTarget, kFallbackWarning, chosen_name, state_text, default_name);
    return SelectedDevice{std::move(*fallback),
                          fmt::format(kFallbackNote, chosen_name, default_name)};
}

// The container width sets the frame size: stereo Int24Packed takes 6 bytes a frame, Int24In32
// takes 8, though both carry 24 valid bits.
audio::WaveFormat wave_format_for(SampleFormat format, std::uint32_t rate, std::uint16_t channels) {
    const auto fields = fields_of(format);
    return audio::WaveFormat::extensible_form(rate, channels, fields.container_bits, fields.valid_bits, fields.kind);
}

std::span<const SampleFormat> exclusive_try_order(std::uint16_t bits) {
    if (bits >= 1 && bits <= 16) return kOrderUpTo16;
    if (bits >= 17 && bits <= 24) return kOrderUpTo24;
    if (bits >= 25 && bits <= 32) return kOrderUpTo32;
    return kOrderOther;
}

// Asks for the same samples in several descriptions, since a driver may refuse one header and take
// another. The order is the wanted form, its plain form, then the other speaker layouts; mono
// Int16 can thus cost three questions. The stream must be initialized with the form returned here,
// which may differ from `wanted`. An empty optional means that each form was refused.
audio::Result<std::optional<audio::WaveFormat>> query_exclusive_format(audio::AudioClient& client,
                                                                      const audio::WaveFormat& wanted) {
    std::vector<audio::WaveFormat> forms{wanted};
    if (auto plain = plain_form(wanted)) forms.push_back(*plain);
    for (auto mask : other_channel_masks(wanted.channels)) {
        auto masked = wanted;
        masked.channel_mask = mask;
        forms.push_back(masked);
    }
    for (const auto& form : forms) {
        auto accepted = client.supports_exclusive(form);
        // A failed question is not a refusal, so it ends the search and goes to the caller, who
        // decides whether the device is at fault.
        if (!accepted) return std::unexpected(accepted.error());
        if (*accepted) return form;
    }
    return std::nullopt;
}

namespace {

// What either opening path hands back. `client` is the one that was initialized, not necessarily
// the one passed in, and `period` is in units of 100 ns and later sets the polling interval.
struct Opened {
    std::unique_ptr<audio::AudioClient> client;
    audio::WaveFormat wave;
    SampleFormat format;
    std::vector<std::string> notes;
    std::int64_t period;
};

OutputResult<Opened> open_shared(audio::Endpoint& device, std::unique_ptr<audio::AudioClient> client,
                                 const audio::DevicePeriod& period, const FormatRequest& request, bool events) {
    const auto wave = wave_format_for(SampleFormat::Float32, request.rate, request.channels);
    // Four default periods of buffer: with a period of 10 ms, 100000 units, this asks for 40 ms.
    const auto duration = 4 * period.default_period;
    if (auto status = client->initialize(audio::ShareMode::Shared, events, duration, 0, wave); !status) {
        support::log_warn(kTarget, kSharedRetryWarning, duration, status.error().text);
        // The client whose initialization failed is dropped and a new one activated. The second
        // try asks for a single default period, and its failure is final.
        auto fresh = device.activate();
        if (!fresh) return std::unexpected(map_device_error(fresh.error()));
        client = std::move(*fresh);
        if (auto again = client->initialize(audio::ShareMode::Shared, events, period.default_period, 0, wave); !again) {
            return std::unexpected(map_device_error(again.error()));
        }
    }
    // Asked of the open stream: a mixing path that takes any format (ALSA's plug) converts only
    // where the device does not take the stream as it is.
    auto mix = client->mix_format();
    if (!mix) return std::unexpected(map_device_error(mix.error()));
    std::vector<std::string> notes{std::string(kMixerNote)};
    // A rate of 0 means the path takes the stream's own, so there is no conversion to report. A
    // 44100 Hz request on a 48000 Hz mix gives a note from 44.1 to 48 kHz.
    if (mix->samples_per_sec != 0 && mix->samples_per_sec != request.rate) {
        notes.push_back(fmt::format(kResampleNote, rate_khz(request.rate), rate_khz(mix->samples_per_sec)));
    }
    if (mix->channels != 0 && mix->channels != request.channels) {
        notes.push_back(fmt::format(kChannelNote, request.channels, mix->channels));
    }
    return Opened{std::move(client), wave, SampleFormat::Float32, std::move(notes), period.default_period};
}

// With events the buffer and the period have the same length, as WASAPI demands of event-driven
// exclusive streams. With a timer the buffer holds 16 periods, 160 ms for a period of 10 ms, so a
// late wake-up still finds sound queued. Both tries of `open_exclusive` go through here and keep
// the same rule.
audio::Status initialize_exclusive(audio::AudioClient& client, const audio::WaveFormat& wave, std::int64_t period,
                                   bool events) {
    return events ? client.initialize(audio::ShareMode::Exclusive, true, period, period, wave)
                  : client.initialize(audio::ShareMode::Exclusive, false, 16 * period, period, wave);
}

OutputResult<Opened> open_exclusive(audio::Endpoint& device, const std::string& device_name,
                                    std::unique_ptr<audio::AudioClient> client, const audio::DevicePeriod& period,
                                    const FormatRequest& request, bool events) {
    std::optional<std::pair<audio::WaveFormat, SampleFormat>> accepted;
    std::optional<audio::Failure> device_failure;
    for (auto format : exclusive_try_order(request.bits)) {
        auto answer = query_exclusive_format(*client, wave_format_for(format, request.rate, request.channels));
        if (!answer) {
            const auto fault = answer.error().fault;
            // Remembered but not returned at once, as a later format may still be accepted. Other
            // faults count as a refusal of this one format.
            if (fault == audio::Fault::DeviceInUse || fault == audio::Fault::DeviceInvalidated) {
                device_failure = answer.error();
            }
            continue;
        }
        if (*answer) {
            accepted.emplace(**answer, format);
            break;
        }
    }
    if (!accepted) {
        // A device that is busy or gone cannot answer the question at all: say so rather than
        // blame the format.
        if (device_failure) return std::unexpected(map_device_error(*device_failure));
        return std::unexpected(OutputError::unsupported_format(
            fmt::format(kNoExclusiveFormat, SourceFormat{request.rate, request.bits, request.channels}.display(),
                        device_name)));
    }
    const auto [wave, format] = *accepted;
    std::vector<std::string> notes;
    // The try orders keep the full depth of sources up to 32 bits, so this note can arise only
    // above that: a 64-bit source opened as Int24In32 reports 64 to 24.
    if (request.bits != 0 && request.bits > bit_depth_of(format)) {
        notes.push_back(fmt::format(kBitDepthNote, request.bits, bit_depth_of(format)));
    }
    // Computed from the accepted form, because the frame size, and with it the alignment, depends
    // on the container the device took.
    auto stream_period = aligned_exclusive_period(period, request.rate, wave.block_align);
    if (auto status = initialize_exclusive(*client, wave, stream_period, events); !status) {
        if (status.error().fault != audio::Fault::BufferSizeNotAligned) {
            return std::unexpected(map_device_error(status.error()));
        }
        // After the misalignment fault WASAPI reports the nearest aligned buffer size through the
        // failed client, so it must be read before that client is replaced. 1056 frames at 48000
        // Hz give a period of 220000, which is 22 ms.
        auto frames = client->buffer_size();
        if (!frames) return std::unexpected(map_device_error(frames.error()));
        stream_period = period_of_frames(static_cast<double>(*frames), request.rate);
        support::log_warn(kTarget, kAlignRetryWarning, stream_period);
        auto fresh = device.activate();
        if (!fresh) return std::unexpected(map_device_error(fresh.error()));
        client = std::move(*fresh);
        // The format was already accepted and is not asked about again; only the period has
        // changed. A second misalignment is returned as an error.
        if (auto again = initialize_exclusive(*client, wave, stream_period, events); !again) {
            return std::unexpected(map_device_error(again.error()));
        }
    }
    return Opened{std::move(client), wave, format, std::move(notes), stream_period};
}

}  // namespace

OutputResult<DeviceStream> open_device_stream(audio::Host& host, const std::optional<std::string>& endpoint_id,
                                              const FormatRequest& request, bool exclusive_wanted, OutputMode mode) {
    auto selected = select_device(host, endpoint_id);
    if (!selected) return std::unexpected(selected.error());
    auto& device = *selected->device;
    const std::string device_name = endpoint_name(device);
    // Asked of a path that converts anyway, exclusive mode would only claim what it cannot keep.
    const bool exclusive = exclusive_wanted && device.exclusive_reaches_device();
    const bool events = mode == OutputMode::Events;

    // Wrapped in a lambda so that failures from activation, the period query and either opening
    // path meet in one place, where the device name is added and the log line written once.
    auto opened = [&]() -> OutputResult<Opened> {
        auto client = device.activate();
        if (!client) return std::unexpected(map_device_error(client.error()));
        auto period = (*client)->device_period();
        if (!period) return std::unexpected(map_device_error(period.error()));
        return exclusive ? open_exclusive(device, device_name, std::move(*client), *period, request, events)
                         : open_shared(device, std::move(*client), *period, request, events);
    }();
    // The zero only fills in when opening has failed, as there is no client to ask. A failed size
    // query turns the whole opening into a failure, so below the error branch the size holds a
    // value.
    auto buffer_frames = opened ? opened->client->buffer_size() : audio::Result<std::uint32_t>(0u);
    if (opened && !buffer_frames) opened = std::unexpected(map_device_error(buffer_frames.error()));
    if (!opened) {
        auto error = with_device_context(std::move(opened.error()), device_name);
        support::log_warn(kTarget, kOpenFailed, device_name,
                          display_text(exclusive ? ShareMode::Exclusive : ShareMode::Shared), debug_name(mode),
                          error.text());
        return std::unexpected(std::move(error));
    }

    auto notes = std::move(opened->notes);
    // Placed first, so that the reason for leaving exclusive mode comes before the notes about the
    // shared mixer.
    if (exclusive_wanted && !exclusive) notes.insert(notes.begin(), std::string(kNoExclusiveDevice));
    if (is_bluetooth(device)) notes.emplace_back(kBluetoothNote);
    OutputFormat format;
    format.device = device_name;
    format.notes = std::move(notes);
    // Rate and channels are those of the request, which the stream is fed with; a mixer that runs
    // at others appears only in the notes.
    format.rate = request.rate;
    format.buffer_frames = *buffer_frames;
    format.channels = request.channels;
    format.share = exclusive ? ShareMode::Exclusive : ShareMode::Shared;
    format.mode = mode;
    format.format = opened->format;
    support::log_info(kTarget, kOpened, format.describe());

    DeviceStream stream;
    stream.client = std::move(opened->client);
    stream.wave = opened->wave;
    stream.format = std::move(format);
    // Kept apart from the format's notes: it tells of a substituted device, not of what the path
    // does to the sound.
    stream.device_note = std::move(selected->note);
    // At least 10'000 units of 100 ns, or 1 ms, so a tiny or zero period cannot make the polling
    // thread spin. The factor 100 gives nanoseconds: a period of 100000 becomes 10 ms.
    stream.polling_interval = std::chrono::nanoseconds(std::max<std::int64_t>(opened->period, 10'000) * 100);
    return stream;
}

}  // namespace engine::output::device
