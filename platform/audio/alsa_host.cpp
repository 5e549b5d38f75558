/*
 * Plays audio through ALSA behind the Host, Enumerator, Endpoint and AudioClient interfaces.
 * make_alsa_host builds a context of options and an optional private configuration, and the
 * enumerators, endpoints and clients that follow share it. An endpoint hands its client two PCM
 * names, one for the shared mixing path and one for exclusive use; the client opens one of them in
 * initialize, and write, wait and start then keep it running, recovering from underruns and
 * suspends on the way. The functions in `detail` settle formats, channel order and the hardware
 * behind the default PCM.
 */
#include "platform/audio/alsa_host.h"

#include "platform/audio/alsa_detail.h"

#include "support/log.h"
#include "support/text.h"
#include "support/unique_handle.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::audio {
namespace {

constexpr std::string_view kTarget = "platform::audio";

// The layer's default period and the shortest one it offers, in 100-ns units.
constexpr std::int64_t kDefaultPeriod = 100'000;
// Reported by device_period but not enforced: initialize takes a shorter periodicity, down to 16
// frames.
constexpr std::int64_t kMinimumPeriod = 30'000;
// A write that finds no room waits for it this long at most before giving up.
constexpr auto kWriteRoomLimit = std::chrono::milliseconds(1000);

// Opening and closing PCMs is serialised process-wide: some plugins keep shared state on open.
std::mutex& pcm_open_mutex() {
    // A function-local static is built at its first use, so the order in which files are
    // initialised does not matter.
    static std::mutex mutex;
    return mutex;
}

// The closer of the Pcm handle, so a PCM is closed under the same mutex it was opened under. The
// mutex is not recursive: a thread that holds it must not let a Pcm close.
void close_pcm(snd_pcm_t* pcm) {
    std::lock_guard lock(pcm_open_mutex());
    snd_pcm_close(pcm);
}

using Pcm = support::UniqueHandle<snd_pcm_t, close_pcm>;
using Ctl = support::UniqueHandle<snd_ctl_t, snd_ctl_close>;
using Config = support::UniqueHandle<snd_config_t, snd_config_delete>;
using Input = support::UniqueHandle<snd_input_t, snd_input_close>;
using HwParams = support::UniqueHandle<snd_pcm_hw_params_t, snd_pcm_hw_params_free>;
using SwParams = support::UniqueHandle<snd_pcm_sw_params_t, snd_pcm_sw_params_free>;

// alsa-lib writes its diagnostics to the terminal unless told otherwise; they belong in the log.
void alsa_message_to_log(const char* file, int line, const char* function, int err, const char* format, ...) {
    // A message longer than 511 characters is cut, as the last byte is needed for the terminator.
    std::array<char, 512> text{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (err != 0) {
        support::log_debug(kTarget, "alsa-lib {}:{} ({}): {}: {}", file ? file : "?", line, function ? function : "?",
                           text.data(), snd_strerror(err));
    } else {
        support::log_debug(kTarget, "alsa-lib {}:{} ({}): {}", file ? file : "?", line, function ? function : "?",
                           text.data());
    }
}

void route_alsa_messages() {
    // The handler is a global setting of alsa-lib, so it is set once however many hosts are made.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsa_message_to_log); });
}

// Maps an ALSA code, given with either sign, to the layer's fault. EINVAL counts as an unsupported
// format only while a format is being set, since ALSA gives the same code for other bad arguments.
// The failure keeps the code as a positive errno, so -EBUSY becomes DeviceInUse with EBUSY.
Failure from_alsa(int err, bool setting_format = false) {
    const int code = err < 0 ? -err : err;
    std::string text = snd_strerror(-code);
    switch (code) {
        case EBUSY: return Failure{Fault::DeviceInUse, std::move(text), code};
        case ENODEV:
        case ENOENT:
        case ENXIO: return Failure{Fault::DeviceInvalidated, std::move(text), code};
        case EINVAL:
            if (setting_format) return Failure{Fault::UnsupportedFormat, std::move(text), code};
            break;
        default: break;
    }
    return Failure{Fault::Failed, std::move(text), code};
}

std::unexpected<Failure> alsa_failure(int err, bool setting_format = false) {
    return std::unexpected<Failure>(from_alsa(err, setting_format));
}

// Turns 100-ns units into frames, rounded to the nearest by adding half the divisor. The default
// 100,000 at 44,100 Hz is 4,410,000,000 + 5,000,000, which divides to 441; 30,000 gives 132, from
// 132.3.
std::int64_t frames_for(std::int64_t duration, std::uint32_t rate) {
    return (duration * static_cast<std::int64_t>(rate) + 5'000'000) / 10'000'000;
}

// Runs on the steady clock, so a change of the system's time does not disturb the timing.
struct SystemClock final : Clock {
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

// What the host was configured with, shared by everything it hands out.
struct AlsaContext {
    AlsaHostOptions options;
    Config local_config;  // empty: the system's configuration

    Result<Pcm> open(const std::string& name) const {
        // Declared before the lock, so it is destroyed after the lock is released: closing a PCM
        // takes the same mutex.
        Pcm pcm;
        std::lock_guard lock(pcm_open_mutex());
        // Non-blocking mode makes a busy device fail at once instead of waiting for it, and it is
        // also why snd_pcm_writei can answer EAGAIN in `write`.
        const int rc = local_config
                           ? snd_pcm_open_lconf(pcm.out(), name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK,
                                                local_config.get())
                           : snd_pcm_open(pcm.out(), name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (rc < 0) {
            support::log_debug(kTarget, "PCM {} not opened: {}", name, snd_strerror(rc));
            pcm.release();
            return alsa_failure(rc);
        }
        return pcm;
    }
};

// One playback device of a sound card.
struct CardDevice {
    std::string id;  // hw:CARD=<card id>,DEV=<n>
    std::string name;
    std::string driver;
    detail::CardDeviceRef ref;
};

// Uses the card's id rather than its index, which may change between boots. Card PCH with device 0
// gives hw:CARD=PCH,DEV=0.
std::string hw_id(std::string_view card_id, int device) { return fmt::format("hw:CARD={},DEV={}", card_id, device); }

// Walks the cards and their devices through the control interface, so no PCM is opened and a
// device in use is listed too. A card that cannot be opened or asked is left out.
std::vector<CardDevice> scan_card_devices() {
    std::vector<CardDevice> found;
    snd_ctl_card_info_t* card_info = nullptr;
    snd_pcm_info_t* pcm_info = nullptr;
    // Memory from alloca lasts until the function returns, so both blocks are taken once, outside
    // the loops.
    snd_ctl_card_info_alloca(&card_info);
    snd_pcm_info_alloca(&pcm_info);
    // -1 asks ALSA for the first card, and ALSA sets it to -1 again after the last one. The device
    // loop below works the same way.
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        Ctl ctl;
        if (snd_ctl_open(ctl.out(), fmt::format("hw:{}", card).c_str(), SND_CTL_NONBLOCK) < 0) {
            ctl.release();
            continue;
        }
        if (snd_ctl_card_info(ctl.get(), card_info) < 0) continue;
        const std::string card_id = snd_ctl_card_info_get_id(card_info);
        const std::string card_name = snd_ctl_card_info_get_name(card_info);
        const std::string driver = snd_ctl_card_info_get_driver(card_info);
        int device = -1;
        while (snd_ctl_pcm_next_device(ctl.get(), &device) == 0 && device >= 0) {
            snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(device));
            snd_pcm_info_set_subdevice(pcm_info, 0);
            snd_pcm_info_set_stream(pcm_info, SND_PCM_STREAM_PLAYBACK);
            if (snd_ctl_pcm_info(ctl.get(), pcm_info) < 0) continue;  // capture only
            found.push_back(CardDevice{hw_id(card_id, device),
                                       fmt::format("{}: {}", card_name, snd_pcm_info_get_name(pcm_info)), driver,
                                       detail::CardDeviceRef{card, card_id, device}});
        }
    }
    return found;
}

// The description ALSA gives the named PCM in its device hints, first line only.
std::optional<std::string> pcm_description(const std::string& name) {
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return std::nullopt;
    std::optional<std::string> description;
    for (void** hint = hints; *hint && !description; ++hint) {
        // The hint strings come from malloc and are ours to free; free accepts the null that a
        // hint without a NAME gives.
        char* hint_name = snd_device_name_get_hint(*hint, "NAME");
        if (hint_name && name == hint_name) {
            if (char* desc = snd_device_name_get_hint(*hint, "DESC")) {
                std::string text = desc;
                description = text.substr(0, text.find('\n'));
                std::free(desc);
            }
        }
        std::free(hint_name);
    }
    snd_device_name_free_hint(hints);
    return description;
}

// Our samples in a 4-byte container with 24 valid bits are left-aligned; a device that only
// takes ALSA's right-aligned S24_LE gets them shifted.
struct DeviceSampleFormat {
    snd_pcm_format_t format;
    bool shift_right_8 = false;
};

// The ALSA formats that can carry the wave format, in order of preference; an empty list means
// none of them fits. 24 valid bits in 32 offer S32_LE first, as the samples fit it unchanged, and
// S24_LE second, at the cost of a shift.
std::vector<DeviceSampleFormat> alsa_formats_for(const WaveFormat& wave) {
    const auto bits = wave.bits_per_sample;
    const auto valid = wave.valid_bits();
    switch (wave.sample_kind()) {
        case SubFormat::Pcm:
            if (bits == 8 && valid == 8) return {{SND_PCM_FORMAT_U8}};
            if (bits == 16 && valid == 16) return {{SND_PCM_FORMAT_S16_LE}};
            if (bits == 24 && valid == 24) return {{SND_PCM_FORMAT_S24_3LE}};
            if (bits == 32 && valid == 24) return {{SND_PCM_FORMAT_S32_LE}, {SND_PCM_FORMAT_S24_LE, true}};
            if (bits == 32 && valid == 32) return {{SND_PCM_FORMAT_S32_LE}};
            break;
        case SubFormat::IeeeFloat:
            if (bits == 32 && valid == 32) return {{SND_PCM_FORMAT_FLOAT_LE}};
            if (bits == 64 && valid == 64) return {{SND_PCM_FORMAT_FLOAT64_LE}};
            break;
        case SubFormat::Other: break;
    }
    return {};
}

// `pos` is a trailing array with `channels` entries, so the pointer pair copies exactly the
// positions in use.
std::vector<unsigned> positions_of(const snd_pcm_chmap_t& map) { return {map.pos, map.pos + map.channels}; }

// "FL FR RL RR FC LFE"
std::string positions_text(std::span<const unsigned> positions) {
    std::string text;
    for (auto position : positions) {
        if (!text.empty()) text += ' ';
        const char* name = snd_pcm_chmap_name(static_cast<snd_pcm_chmap_position>(position));
        text += name ? name : "?";
    }
    return text;
}

struct ChmapQuery {
    snd_pcm_chmap_query_t** maps = nullptr;
    // Takes over a list that ends with a null entry. Null instead of a list is accepted: the loops
    // over it then find nothing and the destructor frees nothing.
    ChmapQuery(snd_pcm_chmap_query_t** queried) : maps(queried) {}
    ChmapQuery(const ChmapQuery&) = delete;
    ChmapQuery& operator=(const ChmapQuery&) = delete;
    ~ChmapQuery() {
        if (maps) snd_pcm_free_chmaps(maps);
    }
};

std::optional<std::vector<unsigned>> current_positions(snd_pcm_t* pcm) {
    snd_pcm_chmap_t* map = snd_pcm_get_chmap(pcm);
    if (!map) return std::nullopt;
    // ALSA allocates the map for the caller, so the positions are copied before it is freed.
    auto positions = positions_of(*map);
    std::free(map);
    return positions;
}

// The channel-map steps on a configured PCM.
class PcmChannelMaps final : public detail::ChannelMapSteps {
public:
    explicit PcmChannelMaps(snd_pcm_t* pcm) : pcm_(pcm) {}
    std::optional<std::vector<unsigned>> current() override { return current_positions(pcm_); }
    std::vector<detail::OfferedMap> offered() override {
        ChmapQuery query(snd_pcm_query_chmaps(pcm_));
        std::vector<detail::OfferedMap> maps;
        for (auto** entry = query.maps; entry && *entry; ++entry) {
            // SND_CHMAP_TYPE_VAR marks a map whose channels may be set in any order. The other
            // types count as fixed here, including the one that allows swapping pairs.
            maps.push_back({(*entry)->type == SND_CHMAP_TYPE_VAR, positions_of((*entry)->map)});
        }
        return maps;
    }
    bool set(std::span<const unsigned> positions) override {
        // snd_pcm_chmap_t: the count followed by the positions.
        std::vector<unsigned> map{static_cast<unsigned>(positions.size())};
        // For stereo the vector ends up as {2, FL, FR}: all unsigned ints, which is the memory
        // layout the cast below relies on.
        map.insert(map.end(), positions.begin(), positions.end());
        return snd_pcm_set_chmap(pcm_, reinterpret_cast<const snd_pcm_chmap_t*>(map.data())) == 0;
    }

private:
    snd_pcm_t* pcm_;
};

// The hardware-parameter steps on an open PCM.
class DeviceSteps final : public detail::HwParamSteps {
public:
    // Borrows both pointers, so the PCM and the parameter space must outlive the steps.
    DeviceSteps(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) : pcm_(pcm), hw_(hw) {}
    int start_from_whole_space() override { return snd_pcm_hw_params_any(pcm_, hw_); }
    int forbid_resampling() override { return snd_pcm_hw_params_set_rate_resample(pcm_, hw_, 0); }
    int set_interleaved_access() override {
        return snd_pcm_hw_params_set_access(pcm_, hw_, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    int set_format(snd_pcm_format_t format) override { return snd_pcm_hw_params_set_format(pcm_, hw_, format); }
    int set_channels(unsigned channels) override { return snd_pcm_hw_params_set_channels(pcm_, hw_, channels); }
    // Direction 0 asks for exactly this rate, and a test leaves the space as it was.
    int test_rate(unsigned rate) override { return snd_pcm_hw_params_test_rate(pcm_, hw_, rate, 0); }

private:
    snd_pcm_t* pcm_;
    snd_pcm_hw_params_t* hw_;
};

// The PCMs one endpoint plays through.
struct PcmNames {
    std::string shared;     // through the system's mixing path
    std::string exclusive;  // the device itself
    std::optional<detail::CardDeviceRef> card_device;  // the sound card's device behind them, where there is one
};

// One stream on one endpoint. Format queries may come first and keep `probe_` open; initialize
// then sets `pcm_` as its last real step, and the buffer and transport calls fail while `pcm_` is
// empty. `started_` records whether the caller wants playback, apart from ALSA's own state, so
// that a stream prepared again after an underrun can start by itself.
class AlsaClient final : public AudioClient {
public:
    AlsaClient(std::shared_ptr<const AlsaContext> context, PcmNames names)
        : context_(std::move(context)), names_(std::move(names)) {}

    Result<DevicePeriod> device_period() override { return DevicePeriod{kDefaultPeriod, kMinimumPeriod}; }

    // What the shared path hands the device. ALSA's `default` is a plug PCM that takes any
    // format, so asking it for one says nothing: the answer is read where the chain meets the
    // device. For an open shared stream that is this stream's format there; before one, two trial
    // set-ups of the shared PCM tell what its path fixes and what it takes from the stream as it is.
    Result<WaveFormat> mix_format() override {
        if (pcm_ && shared_stream_) {
            auto reached = reached_setup(pcm_.get());
            if (reached) return wave_of(*reached);
            // Without a readable dump the answer is 32-bit float at the stream's own rate and
            // channel count.
            return WaveFormat::extensible_form(stream_rate_, static_cast<std::uint16_t>(channels_), 32, 32,
                                               SubFormat::IeeeFloat);
        }
        // The trials differ in both rate and channels. If the path ends at 48000 Hz with 2
        // channels and then at 48000 Hz with 6, its rate is fixed and its channels follow the
        // stream, so the answer has 48000 Hz and 0 channels: 0 marks what the path takes as it
        // comes. The sample format is the first trial's.
        auto first = trial_setup(44100, 2);
        if (!first) return std::unexpected(first.error());
        auto second = trial_setup(48000, 6);
        if (!second) return std::unexpected(second.error());
        auto mix = *first;
        if (second->rate != first->rate) mix.rate = 0;
        if (second->channels != first->channels) mix.channels = 0;
        return wave_of(mix);
    }

    // Read from the card's control interface where there is a card, so a device that is playing
    // answers too; otherwise from the PCM itself.
    Result<std::vector<std::string>> channel_maps() override {
        snd_pcm_chmap_query_t** queried = nullptr;
        if (names_.card_device) {
            queried = snd_pcm_query_chmaps_from_hw(names_.card_device->card_index, names_.card_device->device, -1,
                                                   SND_PCM_STREAM_PLAYBACK);
        } else {
            auto pcm = context_->open(names_.exclusive);
            if (!pcm) return std::unexpected(pcm.error());
            queried = snd_pcm_query_chmaps(pcm->get());
        }
        ChmapQuery query(queried);
        std::vector<std::string> maps;
        for (auto** entry = query.maps; entry && *entry; ++entry) {
            auto text = positions_text(positions_of((*entry)->map));
            // Maps that read the same are listed once, at the place of the first.
            if (std::ranges::find(maps, text) == maps.end()) maps.push_back(std::move(text));
        }
        return maps;
    }

    Result<bool> supports_exclusive(const WaveFormat& wave) override {
        const auto formats = alsa_formats_for(wave);
        // A format that ALSA cannot express is answered without opening the device.
        if (formats.empty()) return false;
        if (!probe_) {
            auto pcm = context_->open(names_.exclusive);
            if (!pcm) return std::unexpected(pcm.error());
            probe_ = std::move(*pcm);
        }
        return pick_format(probe_.get(), wave, formats, /*exact_rate=*/true).has_value();
    }

    Status initialize(ShareMode share, bool event_callback, std::int64_t buffer_duration, std::int64_t periodicity,
                      const WaveFormat& wave) override {
        // One client carries one stream. `pcm_` is set near the end, so an attempt that fails
        // leaves it empty and initialize may be called again.
        if (pcm_) return failure(Fault::Failed, "stream already initialised");
        probe_.reset();  // the same device may be opened below
        const bool exclusive = share == ShareMode::Exclusive;
        const auto formats = alsa_formats_for(wave);
        if (formats.empty()) return failure(Fault::UnsupportedFormat, "sample format unknown to ALSA");
        auto opened = context_->open(exclusive ? names_.exclusive : names_.shared);
        if (!opened) return std::unexpected(opened.error());
        Pcm pcm = std::move(*opened);

        HwParams hw;
        snd_pcm_hw_params_malloc(hw.out());
        // pick_format narrows a parameter space of its own, so the steps below begin again from
        // the whole space and apply the combination it found.
        auto chosen = pick_format(pcm.get(), wave, formats, exclusive);
        if (!chosen) return failure(Fault::UnsupportedFormat, "format refused by the device");
        if (int rc = snd_pcm_hw_params_any(pcm.get(), hw.get()); rc < 0) return alsa_failure(rc);
        // An exclusive stream has to run at the device's own rate; a shared one may be resampled
        // on the way.
        snd_pcm_hw_params_set_rate_resample(pcm.get(), hw.get(), exclusive ? 0 : 1);
        if (int rc = snd_pcm_hw_params_set_access(pcm.get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0) {
            return alsa_failure(rc, true);
        }
        if (int rc = snd_pcm_hw_params_set_format(pcm.get(), hw.get(), chosen->format); rc < 0) {
            return alsa_failure(rc, true);
        }
        if (int rc = snd_pcm_hw_params_set_channels(pcm.get(), hw.get(), wave.channels); rc < 0) {
            return alsa_failure(rc, true);
        }
        if (int rc = snd_pcm_hw_params_set_rate(pcm.get(), hw.get(), wave.samples_per_sec, 0); rc < 0) {
            return alsa_failure(rc, true);
        }
        const auto rate = wave.samples_per_sec;
        // The default period at 48,000 Hz is 480 frames. A very short periodicity is raised to 16
        // frames.
        auto period = static_cast<snd_pcm_uframes_t>(
            std::max<std::int64_t>(16, frames_for(periodicity > 0 ? periodicity : kDefaultPeriod, rate)));
        // An exclusive event-driven stream refills one period per wake-up: ALSA keeps a second
        // period queued behind it so the device never waits for the refill.
        auto buffer = exclusive && event_callback
                          ? 2 * period
                          : std::max<snd_pcm_uframes_t>(2 * period,
                                                        static_cast<snd_pcm_uframes_t>(frames_for(buffer_duration, rate)));
        // The device may grant other sizes than these. The period is settled first and the buffer
        // is then fitted to it.
        snd_pcm_hw_params_set_period_size_near(pcm.get(), hw.get(), &period, nullptr);
        snd_pcm_hw_params_set_buffer_size_near(pcm.get(), hw.get(), &buffer);
        if (int rc = snd_pcm_hw_params(pcm.get(), hw.get()); rc < 0) return alsa_failure(rc, true);
        // Before the stream is prepared: some drivers take a channel map only then.
        PcmChannelMaps channel_maps(pcm.get());
        auto channel_order = detail::arrange_channels(channel_maps, wave.channels);
        if (!channel_order.empty()) {
            support::log_debug(kTarget, "channels reordered for the device's map {}",
                               positions_text(channel_maps.current().value_or(std::vector<unsigned>{})));
        }
        // From here on `period` and `buffer` hold what the device granted, which is what the
        // thresholds and the reported size must be based on.
        snd_pcm_hw_params_get_period_size(hw.get(), &period, nullptr);
        snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);
        can_pause_ = snd_pcm_hw_params_can_pause(hw.get()) == 1;

        SwParams sw;
        snd_pcm_sw_params_malloc(sw.out());
        snd_pcm_uframes_t boundary = 0;
        // Read first, so that the settings not named below keep their current values.
        snd_pcm_sw_params_current(pcm.get(), sw.get());
        snd_pcm_sw_params_get_boundary(sw.get(), &boundary);
        // The stream starts only when asked to, as the caller pre-fills before starting.
        snd_pcm_sw_params_set_start_threshold(pcm.get(), sw.get(), boundary);
        // Makes polling report room once a whole period is free rather than after a few frames.
        snd_pcm_sw_params_set_avail_min(pcm.get(), sw.get(), period);
        if (int rc = snd_pcm_sw_params(pcm.get(), sw.get()); rc < 0) return alsa_failure(rc);
        if (int rc = snd_pcm_prepare(pcm.get()); rc < 0) return alsa_failure(rc);

        const int descriptors = snd_pcm_poll_descriptors_count(pcm.get());
        // Sized here, so that `wait` can poll without allocating.
        poll_fds_.resize(static_cast<std::size_t>(std::max(descriptors, 1)));
        alsa_buffer_ = buffer;
        // An exclusive event-driven stream with periods of 480 frames has 960 in ALSA's buffer,
        // but the caller sees a buffer of 480; current_padding hides the extra period.
        reported_buffer_ = static_cast<std::uint32_t>(exclusive && event_callback ? period : buffer);
        channels_ = wave.channels;
        stream_rate_ = wave.samples_per_sec;
        shared_stream_ = !exclusive;
        shift_right_8_ = chosen->shift_right_8;
        channel_order_ = std::move(channel_order);
        if (shift_right_8_ || !channel_order_.empty()) {
            // Sized in advance for a full reported buffer, so a usual write does not allocate;
            // `stage` grows it for a larger one.
            staged_.resize(static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm.get(), reported_buffer_)));
        }
        // From here the client counts as initialised. On the error returns above, the local handle
        // closed the PCM instead.
        pcm_ = std::move(pcm);
        support::log_debug(kTarget, "{} opened: {} {} Hz {} ch, period {} frames, buffer {} frames",
                           exclusive ? names_.exclusive : names_.shared, snd_pcm_format_name(chosen->format), rate,
                           wave.channels, period, buffer);
        return {};
    }

    Result<std::uint32_t> buffer_size() override {
        if (!pcm_) return failure(Fault::Failed, "stream not initialised");
        return reported_buffer_;
    }

    Result<std::uint32_t> current_padding() override {
        auto avail = available();
        if (!avail) return std::unexpected(avail.error());
        // With 960 frames in ALSA's buffer and 480 reported, 480 queued frames leave 480 free,
        // which reads as a padding of 0. A full buffer has nothing free and reads as 480. The cap
        // also keeps the subtraction from going below zero.
        const auto free = std::min<snd_pcm_uframes_t>(*avail, reported_buffer_);
        return static_cast<std::uint32_t>(reported_buffer_ - free);
    }

    Result<WaitResult> wait(std::chrono::milliseconds limit) override {
        if (!pcm_) return failure(Fault::Failed, "stream not initialised");
        // A stream that was recovered may be prepared with data already queued; without this it
        // would not run again and no room would ever come free.
        if (auto started = start_if_due(); !started) return std::unexpected(started.error());
        if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED) {
            // Not running yet (nothing queued): the device wants data now.
            return WaitResult::Signalled;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            // The time left is worked out anew on each pass, so interruptions and wake-ups without
            // an event do not lengthen the wait. It counts whole milliseconds: less than one left
            // is a time-out.
            if (left.count() <= 0) return WaitResult::TimedOut;
            const int count = snd_pcm_poll_descriptors(pcm_.get(), poll_fds_.data(),
                                                       static_cast<unsigned>(poll_fds_.size()));
            if (count < 0) return alsa_failure(count);
            const int ready = ::poll(poll_fds_.data(), static_cast<nfds_t>(count), static_cast<int>(left.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return failure(Fault::Failed, std::strerror(errno), errno);
            }
            if (ready == 0) return WaitResult::TimedOut;
            unsigned short events = 0;
            // The raw poll bits have to be translated by ALSA: a plugin's descriptor may be a
            // timer, whose POLLIN means that there is room to write.
            if (int rc = snd_pcm_poll_descriptors_revents(pcm_.get(), poll_fds_.data(),
                                                          static_cast<unsigned>(count), &events);
                rc < 0) {
                return alsa_failure(rc);
            }
            if (events & (POLLERR | POLLNVAL | POLLHUP)) {
                // A device that went away is reported by the next buffer call, as the stream's
                // other failures are; an underrun is recovered here.
                if (snd_pcm_state(pcm_.get()) != SND_PCM_STATE_DISCONNECTED) {
                    if (auto recovered = recover_state(); !recovered) return std::unexpected(recovered.error());
                }
                return WaitResult::Signalled;
            }
            // Without POLLOUT the wake-up brought nothing, and the loop polls again for the time
            // left.
            if (events & POLLOUT) return WaitResult::Signalled;
        }
    }

    // Hands over the frames in as many pieces as the device takes, waiting for room in between.
    // Nothing drains the buffer before the stream runs, so a pre-fill larger than the free room
    // fails once kWriteRoomLimit has passed.
    Status write(std::span<const std::byte> bytes, std::uint32_t frames) override {
        if (!pcm_) return failure(Fault::Failed, "stream not initialised");
        if (frames == 0) return {};
        const std::byte* data = bytes.data();
        // `bytes` must hold exactly `frames` whole frames: 3,840 bytes for 480 frames make 8 bytes
        // a frame. A zero count has returned above, so the division is defined.
        const std::size_t stride = bytes.size() / frames;
        // `data` may now point into `staged_`. The staged frames have the same stride, so the loop
        // advances in the same way.
        if (shift_right_8_ || !channel_order_.empty()) data = stage(data, frames, stride);
        std::uint32_t left = frames;
        // Set at the first write that finds no room: a period that fits at once reads no clock.
        std::optional<std::chrono::steady_clock::time_point> room_deadline;
        while (left > 0) {
            const auto written = snd_pcm_writei(pcm_.get(), data, left);
            if (written >= 0) {
                data += static_cast<std::size_t>(written) * stride;
                left -= static_cast<std::uint32_t>(written);
                if (written > 0) continue;
            }
            if (written == -EAGAIN || written == 0) {
                const auto now = std::chrono::steady_clock::now();
                if (!room_deadline) room_deadline = now + kWriteRoomLimit;
                if (now >= *room_deadline) return failure(Fault::Failed, "the device took no data for 1 s");
                // Waits in slices of 100 ms, after which the clock is looked at again. The result
                // is not needed, as the next write meets the same error.
                snd_pcm_wait(pcm_.get(), 100);
                continue;
            }
            // An underrun or a suspend: recover and write the rest again.
            if (auto recovered = recover(static_cast<int>(written)); !recovered) return recovered;
            // A recovered device gets the full waiting time again.
            room_deadline.reset();
        }
        // These frames may be the first since start() or since an underrun, in which case the
        // stream has to be set going now.
        return start_if_due();
    }

    Status start() override {
        if (!pcm_) return failure(Fault::Failed, "stream not initialised");
        // Set before the state is looked at: when nothing is queued yet, start_if_due returns
        // without starting, and a later write or wait starts the stream because of this flag.
        started_ = true;
        switch (snd_pcm_state(pcm_.get())) {
            case SND_PCM_STATE_PAUSED:
                // The pause kept the queued frames, so playback goes on where it stopped.
                if (int rc = snd_pcm_pause(pcm_.get(), 0); rc < 0) return alsa_failure(rc);
                return {};
            case SND_PCM_STATE_RUNNING: return {};
            case SND_PCM_STATE_DISCONNECTED: return alsa_failure(-ENODEV);
            default: break;
        }
        // start_if_due acts on a prepared stream alone, so one left in underrun, suspend or set-up
        // is prepared first.
        if (auto recovered = recover_state(); !recovered) return recovered;
        return start_if_due();
    }

    Status stop() override {
        if (!pcm_) return failure(Fault::Failed, "stream not initialised");
        // Cleared first, so that a later write or wait does not start the stream again.
        started_ = false;
        switch (snd_pcm_state(pcm_.get())) {
            case SND_PCM_STATE_RUNNING:
                // A pause keeps the queued frames for the next start. If the call fails, the
                // stream is dropped as on a device that cannot pause.
                if (can_pause_ && snd_pcm_pause(pcm_.get(), 1) == 0) return {};
                // A device that cannot pause loses what is queued; the next start begins with
                // whatever is written after it.
                snd_pcm_drop(pcm_.get());
                if (int rc = snd_pcm_prepare(pcm_.get()); rc < 0) return alsa_failure(rc);
                return {};
            case SND_PCM_STATE_DISCONNECTED: return alsa_failure(-ENODEV);
            // Nothing is playing, but a stream left in underrun or suspend is made ready to take
            // data again.
            default: return recover_state();
        }
    }

    Status reset() override {
        if (!pcm_) return failure(Fault::Failed, "stream not initialised");
        // Discards what is queued and leaves the PCM prepared and empty. `started_` is not
        // touched, so without a stop before it the stream runs again as soon as data is written.
        snd_pcm_drop(pcm_.get());
        if (int rc = snd_pcm_prepare(pcm_.get()); rc < 0) return alsa_failure(rc);
        return {};
    }

private:
    // The shared PCM set up for a float stream of `rate` and `channels`, as its chain meets the
    // device.
    Result<detail::SetupFormat> trial_setup(unsigned rate, unsigned channels) {
        auto pcm = context_->open(names_.shared);
        if (!pcm) return std::unexpected(pcm.error());
        HwParams hw;
        snd_pcm_hw_params_malloc(hw.out());
        if (int rc = snd_pcm_hw_params_any(pcm->get(), hw.get()); rc < 0) return alsa_failure(rc);
        // Each step that the path refuses leaves the choice to it.
        snd_pcm_hw_params_set_access(pcm->get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
        snd_pcm_hw_params_set_format(pcm->get(), hw.get(), SND_PCM_FORMAT_FLOAT_LE);
        // The `near` calls write back the value they settled on, so `channels` and `rate` hold the
        // PCM's own choice for the fallback at the end.
        snd_pcm_hw_params_set_channels_near(pcm->get(), hw.get(), &channels);
        snd_pcm_hw_params_set_rate_near(pcm->get(), hw.get(), &rate, nullptr);
        if (int rc = snd_pcm_hw_params(pcm->get(), hw.get()); rc < 0) return alsa_failure(rc);
        if (auto reached = reached_setup(pcm->get())) return *reached;
        snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
        snd_pcm_hw_params_get_format(hw.get(), &format);
        return detail::SetupFormat{format, channels, rate};
    }

    static std::optional<detail::SetupFormat> reached_setup(snd_pcm_t* pcm) {
        snd_output_t* output = nullptr;
        if (snd_output_buffer_open(&output) < 0) return std::nullopt;
        std::optional<detail::SetupFormat> reached;
        if (snd_pcm_dump(pcm, output) == 0) {
            char* text = nullptr;
            const auto size = snd_output_buffer_string(output, &text);
            // The text belongs to the output buffer, so it is parsed before the close below; the
            // result holds values and no view of it.
            if (text) reached = detail::innermost_setup(std::string_view(text, size));
        }
        snd_output_close(output);
        return reached;
    }

    static WaveFormat wave_of(const detail::SetupFormat& setup) {
        const auto kind = snd_pcm_format_float(setup.format) == 1    ? SubFormat::IeeeFloat
                          : snd_pcm_format_linear(setup.format) == 1 ? SubFormat::Pcm
                                                                     : SubFormat::Other;
        // The physical width counts the padding: S24_LE gives a container of 32 bits with 24
        // valid, S24_3LE gives 24 for both. ALSA answers a format without a width with a negative
        // code, which becomes 0.
        const auto container = std::max(snd_pcm_format_physical_width(setup.format), 0);
        const auto valid = std::max(snd_pcm_format_width(setup.format), 0);
        return WaveFormat::extensible_form(setup.rate, static_cast<std::uint16_t>(setup.channels),
                                           static_cast<std::uint16_t>(container), static_cast<std::uint16_t>(valid),
                                           kind);
    }

    // The samples as the device takes them: each on its channel of the device's map, and shifted
    // where the device wants right-aligned 24-bit samples.
    const std::byte* stage(const std::byte* data, std::uint32_t frames, std::size_t stride) {
        if (staged_.size() < frames * stride) staged_.resize(frames * stride);
        // Bytes in one sample. The shifting paths rely on 4, which holds because alsa_formats_for
        // asks for the shift with 32-bit containers alone.
        const std::size_t sample_bytes = stride / channels_;
        if (channel_order_.empty()) {
            // Only the shift: one pass over the samples, with no per-sample choice.
            const std::size_t count = std::size_t{frames} * channels_;
            for (std::size_t i = 0; i < count; ++i) {
                std::int32_t sample;
                // Copied through memcpy because the bytes carry no promise of being aligned for a
                // 32-bit integer.
                std::memcpy(&sample, data + i * 4, 4);
                // The shift keeps the sign: 0x12345600 becomes 0x00123456, and 0xFFFFFF00, which
                // is -1 in 24 bits, becomes 0xFFFFFFFF.
                sample >>= 8;
                std::memcpy(staged_.data() + i * 4, &sample, 4);
            }
            return staged_.data();
        }
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const std::byte* in = data + frame * stride;
            std::byte* out = staged_.data() + frame * stride;
            for (unsigned channel = 0; channel < channels_; ++channel) {
                // The order is indexed by device channel: with {0, 1, 4, 5, 2, 3}, device channel
                // 2 takes stream channel 4.
                const unsigned source = channel_order_[channel];
                const std::byte* from = in + source * sample_bytes;
                std::byte* to = out + channel * sample_bytes;
                if (shift_right_8_) {
                    std::int32_t sample;
                    std::memcpy(&sample, from, 4);
                    sample >>= 8;
                    std::memcpy(to, &sample, 4);
                } else {
                    std::memcpy(to, from, sample_bytes);
                }
            }
        }
        return staged_.data();
    }

    // Runs first_joint_format on a scratch parameter space, so the PCM itself is not configured.
    // `candidates` keeps the order of `formats`, so the index that comes back also picks the right
    // shift flag.
    std::optional<DeviceSampleFormat> pick_format(snd_pcm_t* pcm, const WaveFormat& wave,
                                                  const std::vector<DeviceSampleFormat>& formats, bool exact_rate) {
        HwParams hw;
        snd_pcm_hw_params_malloc(hw.out());
        DeviceSteps steps(pcm, hw.get());
        std::vector<snd_pcm_format_t> candidates;
        for (const auto& format : formats) candidates.push_back(format.format);
        const auto chosen =
            detail::first_joint_format(steps, candidates, wave.channels, wave.samples_per_sec, exact_rate);
        if (!chosen) return std::nullopt;
        return formats[*chosen];
    }

    // The free frames in ALSA's own buffer, capped at its size. An error is recovered once and the
    // count asked for again; a second error is returned to the caller.
    Result<snd_pcm_uframes_t> available() {
        if (!pcm_) return failure(Fault::Failed, "stream not initialised");
        auto avail = snd_pcm_avail_update(pcm_.get());
        if (avail < 0) {
            if (auto recovered = recover(static_cast<int>(avail)); !recovered) return std::unexpected(recovered.error());
            avail = snd_pcm_avail_update(pcm_.get());
            if (avail < 0) return alsa_failure(static_cast<int>(avail));
        }
        return std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), alsa_buffer_);
    }

    // After an underrun or a recovered suspend the stream is prepared but not running: once
    // something is queued again it starts by itself, as it was started before.
    Status start_if_due() {
        if (!started_ || snd_pcm_state(pcm_.get()) != SND_PCM_STATE_PREPARED) return {};
        auto avail = available();
        if (!avail) return std::unexpected(avail.error());
        // Free room as large as the buffer means that nothing is queued, and starting then would
        // run straight into an underrun.
        if (*avail >= alsa_buffer_) return {};  // nothing queued yet
        if (int rc = snd_pcm_start(pcm_.get()); rc < 0) return alsa_failure(rc);
        return {};
    }

    // Brings a stalled stream back to where it takes data; one that is running, paused or prepared
    // is left alone. It turns the state into the error code that `recover` expects.
    Status recover_state() {
        switch (snd_pcm_state(pcm_.get())) {
            case SND_PCM_STATE_XRUN: return recover(-EPIPE);
            case SND_PCM_STATE_SUSPENDED: return recover(-ESTRPIPE);
            case SND_PCM_STATE_DISCONNECTED: return alsa_failure(-ENODEV);
            case SND_PCM_STATE_SETUP:
                if (int rc = snd_pcm_prepare(pcm_.get()); rc < 0) return alsa_failure(rc);
                return {};
            default: return {};
        }
    }

    // Deals with the two errors a stream survives, an underrun and a suspend; other codes become a
    // failure. After a prepare the stream is not running, and setting it going is left to
    // start_if_due.
    Status recover(int err) {
        if (err == -EPIPE) {
            support::log_debug(kTarget, "underrun, stream prepared again");
            if (int rc = snd_pcm_prepare(pcm_.get()); rc < 0) return alsa_failure(rc);
            return {};
        }
        if (err == -ESTRPIPE) {
            int rc;
            // EAGAIN means that the suspend has not been lifted yet. There are at most 100 pauses
            // of 10 ms, so this can hold the caller for about a second.
            for (int attempt = 0; (rc = snd_pcm_resume(pcm_.get())) == -EAGAIN && attempt < 100; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Some drivers cannot resume, and the wait above may run out. Preparing the stream
            // anew covers both, at the cost of the frames still queued.
            if (rc < 0 && (rc = snd_pcm_prepare(pcm_.get())) < 0) return alsa_failure(rc);
            return {};
        }
        return alsa_failure(err);
    }

    std::shared_ptr<const AlsaContext> context_;
    PcmNames names_;
    Pcm probe_;  // kept open across format queries
    // Empty until initialize has succeeded, which the other calls test for.
    Pcm pcm_;
    std::vector<pollfd> poll_fds_;
    std::vector<std::byte> staged_;  // what `stage` hands the device
    std::vector<unsigned> channel_order_;  // per device channel, the stream channel; empty: as they come
    // The frames in ALSA's own buffer, against which free room is measured.
    snd_pcm_uframes_t alsa_buffer_ = 0;
    // The buffer size the caller is told; one period, and so smaller than `alsa_buffer_`, for an
    // exclusive event-driven stream.
    std::uint32_t reported_buffer_ = 0;
    unsigned channels_ = 0;
    std::uint32_t stream_rate_ = 0;
    bool shared_stream_ = false;
    bool shift_right_8_ = false;
    bool can_pause_ = false;
    bool started_ = false;
};

// What the default endpoint is: the hardware device that the `default` PCM plays to when there
// is exactly one, else that PCM itself.
struct DefaultRoute {
    // The card device's hw identifier where one was found, else the name of the default PCM.
    std::string id;
    std::optional<CardDevice> device;  // the hardware device behind it
    std::string exclusive_pcm;
    bool bluetooth = false;
    bool converts = true;  // the chain to the exclusive PCM converts whatever mode opens it
};

// Bluetooth devices are told apart by their enumerator's name, as the system's own do.
constexpr std::string_view kBluetoothEnumerator = "BTHENUM";

// Takes one of two forms: the default endpoint holds a `route_`, a card's own endpoint does not.
// `device_` is the card device in both, and is absent when the default leads to none or when the
// card is not there now.
class AlsaEndpoint final : public Endpoint {
public:
    // The default endpoint.
    AlsaEndpoint(std::shared_ptr<const AlsaContext> context, DefaultRoute route)
        : context_(std::move(context)), id_(route.id), device_(std::move(route.device)), route_(std::move(route)) {}
    // A card's device; `device` absent when it is not present now.
    AlsaEndpoint(std::shared_ptr<const AlsaContext> context, std::string id, std::optional<CardDevice> device)
        : context_(std::move(context)), id_(std::move(id)), device_(std::move(device)) {}

    Result<std::string> id() override { return id_; }

    Result<DeviceState> state() override {
        // A default without a card device still counts as active, since its PCM was found to be
        // there before the endpoint was made.
        return route_ || device_ ? DeviceState::Active : DeviceState::NotPresent;
    }

    Result<std::string> friendly_name() override {
        if (device_) return device_->name;
        // With no card device behind the default, `id_` is the name of the PCM itself, so ALSA's
        // hints can be searched for it.
        if (route_) return pcm_description(id_).value_or(id_);
        return failure(Fault::NotFound, "device not present");
    }

    Result<std::string> enumerator_name() override {
        if (device_) return device_->driver;
        if (route_ && route_->bluetooth) return std::string(kBluetoothEnumerator);
        return failure(Fault::NotFound, "no driver");
    }

    bool exclusive_reaches_device() override {
        // True for a card's own endpoint and for a default that leads to a card device, as
        // exclusive mode opens the hw PCM there. A default without one qualifies only if its chain
        // hands the samples on unchanged.
        return !route_ || route_->device || !route_->converts;
    }

    Result<std::unique_ptr<AudioClient>> activate() override {
        if (route_) {
            const auto& shared = context_->options.default_shared_pcm;
            std::optional<detail::CardDeviceRef> card_device;
            if (route_->device) card_device = route_->device->ref;
            return std::make_unique<AlsaClient>(context_, PcmNames{shared, route_->exclusive_pcm, card_device});
        }
        if (!device_) return failure(Fault::DeviceInvalidated, "device not present");
        // substr(3) takes off the leading "hw:", so hw:CARD=PCH,DEV=0 is shared through
        // plug:'dmix:CARD=PCH,DEV=0': dmix mixes several streams and plug converts to the format
        // it runs at.
        return std::make_unique<AlsaClient>(context_,
                                            PcmNames{"plug:'dmix:" + device_->id.substr(3) + "'", device_->id,
                                                     device_->ref});
    }

private:
    std::shared_ptr<const AlsaContext> context_;
    std::string id_;
    std::optional<CardDevice> device_;
    std::optional<DefaultRoute> route_;
};

// Follows the default PCM through the configuration to one of the listed card devices. Without a
// match the route keeps the default PCM for both modes and names no device.
DefaultRoute default_route(const AlsaContext& context, const std::vector<CardDevice>& devices) {
    const auto& options = context.options;
    DefaultRoute route{options.default_shared_pcm, std::nullopt, options.default_shared_pcm, false};
    if (options.default_exclusive_pcm) {
        // Named by whoever set the layer up as the device itself.
        route.exclusive_pcm = *options.default_exclusive_pcm;
        route.converts = false;
        // The identifier stays that of the default PCM, and no card device is looked for.
        return route;
    }
    detail::PcmTarget target;
    if (context.local_config) {
        target = detail::pcm_target(context.local_config.get(), options.default_shared_pcm);
    } else {
        snd_config_t* system = nullptr;
        // Takes a counted reference, so that a reload of the global configuration elsewhere cannot
        // free it in the meantime. The target holds copies and stays usable after the unref.
        if (snd_config_update_ref(&system) >= 0 && system) {
            target = detail::pcm_target(system, options.default_shared_pcm);
            snd_config_unref(system);
        }
    }
    route.bluetooth = target.bluetooth;
    route.converts = target.converts;
    std::vector<detail::CardDeviceRef> refs;
    for (const auto& device : devices) refs.push_back(device.ref);
    // `refs` has the order of `devices`, so the index fits both.
    if (auto index = detail::matching_card_device(target, refs)) {
        route.id = devices[*index].id;
        route.exclusive_pcm = devices[*index].id;
        route.device = devices[*index];
    }
    return route;
}

// A snapshot of the endpoints at the time it was made; a card that comes or goes later does not
// change it.
class AlsaCollection final : public EndpointCollection {
public:
    // `fallback`: the default endpoint when it is none of the card devices.
    AlsaCollection(std::shared_ptr<const AlsaContext> context, std::vector<CardDevice> devices,
                   std::optional<DefaultRoute> fallback)
        : context_(std::move(context)), devices_(std::move(devices)), fallback_(std::move(fallback)) {}

    Result<std::uint32_t> count() override {
        return static_cast<std::uint32_t>(devices_.size() + (fallback_ ? 1 : 0));
    }

    Result<std::unique_ptr<Endpoint>> item(std::uint32_t index) override {
        if (fallback_) {
            if (index == 0) return std::make_unique<AlsaEndpoint>(context_, *fallback_);
            // The fallback takes index 0 and moves the cards up by one: with it and two cards,
            // index 2 is devices_[1].
            --index;
        }
        if (index >= devices_.size()) return failure(Fault::Failed, "endpoint index out of range");
        return std::make_unique<AlsaEndpoint>(context_, devices_[index].id, devices_[index]);
    }

private:
    std::shared_ptr<const AlsaContext> context_;
    std::vector<CardDevice> devices_;
    std::optional<DefaultRoute> fallback_;
};

// Accepts the form that hw_id builds and gives its card id: PCH for hw:CARD=PCH,DEV=0. A short
// form such as hw:0,0, an empty card id, or a device that is not plain digits gives none.
std::optional<std::string_view> card_of_hw_id(std::string_view id) {
    constexpr std::string_view kPrefix = "hw:CARD=";
    constexpr std::string_view kDevice = ",DEV=";
    if (!id.starts_with(kPrefix)) return std::nullopt;
    const auto comma = id.find(kDevice);
    if (comma == std::string_view::npos || comma == kPrefix.size()) return std::nullopt;
    const auto digits = id.substr(comma + kDevice.size());
    // all_of holds for an empty range, so a missing number needs a test of its own.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return id.substr(kPrefix.size(), comma - kPrefix.size());
}

// Scans the cards when asked instead of keeping a list, so its answers follow devices as they come
// and go.
class AlsaEnumerator final : public Enumerator {
public:
    explicit AlsaEnumerator(std::shared_ptr<const AlsaContext> context) : context_(std::move(context)) {}

    Result<std::unique_ptr<Endpoint>> default_endpoint() override {
        auto route = find_default_route(scan_card_devices());
        if (!route) return std::unexpected(route.error());
        return std::make_unique<AlsaEndpoint>(context_, std::move(*route));
    }

    Result<std::unique_ptr<Endpoint>> endpoint(std::string_view id) override {
        if (id == context_->options.default_shared_pcm) return default_endpoint();
        if (!card_of_hw_id(id)) return failure(Fault::NotFound, "unknown endpoint identifier");
        std::optional<CardDevice> present;
        for (auto& device : scan_card_devices()) {
            if (device.id == id) present = std::move(device);
        }
        // A well-formed identifier whose card is gone still gives an endpoint, which then reports
        // NotPresent; callers can hold on to a device that is unplugged.
        return std::make_unique<AlsaEndpoint>(context_, std::string(id), std::move(present));
    }

    Result<std::unique_ptr<EndpointCollection>> active_endpoints() override {
        auto devices = scan_card_devices();
        // A default that plays through a sound server or a chain of plugins is a device of its own.
        std::optional<DefaultRoute> fallback;
        // A default that cannot be opened is no error here, the list just goes without it. One
        // that leads to a card device is already listed as that device.
        if (auto route = find_default_route(devices); route && !route->device) fallback = std::move(*route);
        return std::make_unique<AlsaCollection>(context_, std::move(devices), std::move(fallback));
    }

private:
    // NotFound when the default PCM cannot be opened (no card, no server); a busy one is there.
    Result<DefaultRoute> find_default_route(const std::vector<CardDevice>& devices) {
        // The open is a test of presence: the PCM is neither configured nor played.
        auto pcm = context_->open(context_->options.default_shared_pcm);
        if (!pcm && pcm.error().fault != Fault::DeviceInUse) {
            return failure(Fault::NotFound, pcm.error().text, pcm.error().code);
        }
        pcm = Pcm{};  // released before the route's devices are opened
        return default_route(*context_, devices);
    }

private:
    std::shared_ptr<const AlsaContext> context_;
};

// The enumerators and what they create share ownership of the context, so they may outlive the
// host.
class AlsaHost final : public Host {
public:
    explicit AlsaHost(std::shared_ptr<const AlsaContext> context) : context_(std::move(context)) {}

    Result<std::unique_ptr<Enumerator>> create_enumerator() override {
        return std::make_unique<AlsaEnumerator>(context_);
    }

    Clock& clock() override { return clock_; }

    support::Result<RealtimeScope> enter_realtime(std::string_view task) override {
        // With real-time threads switched off in the options the caller gets an empty scope rather
        // than an error.
        if (!context_->options.realtime_threads) return RealtimeScope{};
        return RealtimeScope::enter(task);
    }

private:
    std::shared_ptr<const AlsaContext> context_;
    SystemClock clock_;
};

Result<Config> load_local_config(const std::string& text) {
    Config config;
    // Start from the system's configuration, so the local text may refer to its PCMs.
    snd_config_t* system = nullptr;
    if (snd_config_update_ref(&system) >= 0 && system) {
        // A copy of its own: the local text is loaded into it, and the configuration that the rest
        // of the process uses stays as it was.
        const int rc = snd_config_copy(config.out(), system);
        snd_config_unref(system);
        if (rc < 0) return alsa_failure(rc);
    } else if (int rc = snd_config_top(config.out()); rc < 0) {
        return alsa_failure(rc);
    }
    Input input;
    if (int rc = snd_input_buffer_open(input.out(), text.data(), static_cast<ssize_t>(text.size())); rc < 0) {
        return alsa_failure(rc);
    }
    if (int rc = snd_config_load(config.get(), input.get()); rc < 0) {
        return failure(Fault::Failed, fmt::format("ALSA configuration not readable: {}", snd_strerror(rc)), -rc);
    }
    return config;
}

}  // namespace

namespace detail {

// Setting a format or a channel count narrows the space for good, so every candidate begins with
// the whole space again. If S32_LE is refused for 6 channels and S24_LE is taken with them at the
// rate, the answer for {S32_LE, S24_LE} is 1.
std::optional<std::size_t> first_joint_format(HwParamSteps& steps, std::span<const snd_pcm_format_t> formats,
                                              unsigned channels, unsigned rate, bool exact_rate) {
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // A PCM that gives no space at all ends the search, as another format would meet the same
        // failure.
        if (steps.start_from_whole_space() < 0) return std::nullopt;
        if (exact_rate) steps.forbid_resampling();  // a PCM without a resampler has nothing to forbid
        if (steps.set_interleaved_access() < 0) return std::nullopt;
        // The order of the tests matters: the channels are narrowed within the format, and the
        // rate is then tested within both.
        if (steps.set_format(formats[i]) == 0 && steps.set_channels(channels) == 0 && steps.test_rate(rate) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

namespace {

// PCM types that play through one slave: where that slave is named, and whether the samples reach
// it exactly as they come.
struct SlavePlugin {
    std::string_view type;
    std::string_view slave_key;
    // When false, target_of_node marks the whole chain above the slave as converting.
    bool passes_samples_on;
};

const SlavePlugin* slave_plugin(std::string_view type) {
    // A type that is not in the table gives null, and its chain counts as one that cannot be
    // followed. The array size has to match the number of rows: raise it with a new row, and lower
    // it with a removed one, or a blank entry is left.
    static constexpr std::array<SlavePlugin, 18> kPlugins{{
        {"plug", "slave.pcm", false},   {"softvol", "slave.pcm", false}, {"route", "slave.pcm", false},
        {"rate", "slave.pcm", false},   {"linear", "slave.pcm", false},  {"lfloat", "slave.pcm", false},
        {"alaw", "slave.pcm", false},   {"mulaw", "slave.pcm", false},   {"adpcm", "slave.pcm", false},
        {"iec958", "slave.pcm", false}, {"dmix", "slave.pcm", false},    {"dshare", "slave.pcm", false},
        {"hooks", "slave.pcm", true},   {"empty", "slave.pcm", true},    {"meter", "slave.pcm", true},
        {"mmap_emul", "slave.pcm", true}, {"copy", "slave.pcm", true},   {"asym", "playback.pcm", true},
    }};
    const auto found = std::ranges::find(kPlugins, type, &SlavePlugin::type);
    return found == kPlugins.end() ? nullptr : &*found;
}

// A configuration may give a card or device as a number or as a string; both come back as text, so
// the number 0 reads "0". Other kinds of node give none.
std::optional<std::string> config_text(snd_config_t* node) {
    if (snd_config_get_type(node) == SND_CONFIG_TYPE_STRING) {
        const char* text = nullptr;
        if (snd_config_get_string(node, &text) == 0 && text) return std::string(text);
        return std::nullopt;
    }
    long value = 0;
    if (snd_config_get_integer(node, &value) == 0) return std::to_string(value);
    return std::nullopt;
}

std::optional<std::string> field_text(snd_config_t* node, const char* key) {
    snd_config_t* field = nullptr;
    if (snd_config_search(node, key, &field) < 0) return std::nullopt;
    return config_text(field);
}

// Declared ahead because a name leads to a node and a node may lead to a name again.
PcmTarget target_of_node(snd_config_t* top, snd_config_t* node, int depth);

PcmTarget target_of_name(snd_config_t* top, const std::string& name, int depth) {
    // Going to a slave adds a step and looking up its name adds another, so a chain of nine PCMs
    // linked by name is followed and a tenth is not. The empty target has no card and counts as
    // converting.
    if (depth > 16) return {};  // a definition that refers to itself
    snd_config_t* definition = nullptr;
    // Finds the definition and fills in the arguments of a name such as hw:0,0. The result is a
    // new tree that has to be deleted here; the target made from it holds copies.
    if (snd_config_search_definition(top, "pcm", name.c_str(), &definition) < 0) return {};
    auto target = target_of_node(top, definition, depth);
    snd_config_delete(definition);
    return target;
}

// Follows one link of the chain: a string names another PCM, anything else is read as a definition
// with a type. What cannot be followed comes back as a default PcmTarget, which claims no card and
// counts as converting.
PcmTarget target_of_node(snd_config_t* top, snd_config_t* node, int depth) {
    if (snd_config_get_type(node) == SND_CONFIG_TYPE_STRING) {
        auto name = config_text(node);
        return name ? target_of_name(top, *name, depth + 1) : PcmTarget{};
    }
    const auto type = field_text(node, "type");
    if (!type) return {};
    if (*type == "hw") {
        auto card = field_text(node, "card");
        if (!card) return {};
        const auto device_text = field_text(node, "device").value_or("0");
        int device = 0;
        const auto [end, error] = std::from_chars(device_text.data(), device_text.data() + device_text.size(), device);
        // The text must be a number to its end: "1" passes, "1x" and "-1" do not. A definition
        // without a device field means device 0.
        if (error != std::errc{} || end != device_text.data() + device_text.size() || device < 0) return {};
        return PcmTarget{std::move(card), device, false, false};
    }
    // No card is named, and `converts` keeps its default of true.
    if (*type == "bluealsa") return PcmTarget{std::nullopt, 0, true};
    // The samples are discarded: there is no card at the end, but nothing is converted either.
    if (*type == "null") return PcmTarget{std::nullopt, 0, false, false};
    if (*type == "file") {
        // It records what passes to its slave: no device of a card, but no conversion of its own.
        snd_config_t* slave = nullptr;
        const bool converts = snd_config_search(node, "slave.pcm", &slave) >= 0 &&
                              target_of_node(top, slave, depth + 1).converts;
        return PcmTarget{std::nullopt, 0, false, converts};
    }
    const SlavePlugin* plugin = slave_plugin(*type);
    if (!plugin) return {};
    snd_config_t* slave = nullptr;
    if (snd_config_search(node, std::string(plugin->slave_key).c_str(), &slave) < 0) return {};
    auto target = target_of_node(top, slave, depth + 1);
    // The flag is set but not cleared on the way back up: plug over hooks over hw converts, hooks
    // over hw does not. The card found at the end of the chain is kept in both cases.
    if (!plugin->passes_samples_on) target.converts = true;
    return target;
}

}  // namespace

PcmTarget pcm_target(snd_config_t* top, const std::string& name) { return target_of_name(top, name, 0); }

std::optional<std::size_t> matching_card_device(const PcmTarget& target, std::span<const CardDeviceRef> devices) {
    if (!target.card) return std::nullopt;
    const std::string& card = *target.card;
    // A card written in digits is compared with the index, any other text with the id. Empty text
    // is ruled out first because all_of would hold for it.
    const bool by_index = !card.empty() && std::ranges::all_of(card, [](char c) { return c >= '0' && c <= '9'; });
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        const bool same_card = by_index ? std::to_string(device.card_index) == card : device.card_id == card;
        if (same_card && device.device == target.device) return i;
    }
    return std::nullopt;
}

std::optional<SetupFormat> innermost_setup(std::string_view dump) {
    std::optional<snd_pcm_format_t> format;
    std::optional<unsigned> channels, rate;
    auto number = [](std::string_view text) -> std::optional<unsigned> {
        unsigned value = 0;
        // from_chars stops at the first character that is not a digit, so text behind the number,
        // as in "44100 (44100/1)", is ignored.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end == text.data()) return std::nullopt;
        return value;
    };
    // Each plugin prints its own set-up before its slave's, so the last one of each is the device's.
    while (!dump.empty()) {
        // The last line may come without a newline; the rest is then taken as the line and the
        // loop ends after it.
        const auto line_end = dump.find('\n');
        auto line = dump.substr(0, line_end);
        dump = line_end == std::string_view::npos ? std::string_view{} : dump.substr(line_end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The key has to match as a whole, so a line for "exact rate" is not taken for "rate".
        const auto key = support::trim(line.substr(0, colon));
        const auto value = support::trim(line.substr(colon + 1));
        if (key == "format") {
            const auto parsed = snd_pcm_format_value(std::string(value).c_str());
            // A value that cannot be read leaves the one found earlier in place, here and for the
            // two numbers below.
            if (parsed != SND_PCM_FORMAT_UNKNOWN) format = parsed;
        } else if (key == "channels") {
            if (auto parsed = number(value)) channels = parsed;
        } else if (key == "rate") {
            if (auto parsed = number(value)) rate = parsed;
        }
    }
    if (!format || !channels || !rate) return std::nullopt;
    return SetupFormat{*format, *channels, *rate};
}

// The spans point at static arrays, so a caller may keep them for as long as it likes.
std::span<const unsigned> stream_positions(unsigned channels) {
    static constexpr std::array<unsigned, 2> kTwo{SND_CHMAP_FL, SND_CHMAP_FR};
    static constexpr std::array<unsigned, 3> kThree{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC};
    static constexpr std::array<unsigned, 4> kFour{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR};
    static constexpr std::array<unsigned, 5> kFive{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_RL,
                                                   SND_CHMAP_RR};
    static constexpr std::array<unsigned, 6> kSix{SND_CHMAP_FL,  SND_CHMAP_FR, SND_CHMAP_FC,
                                                  SND_CHMAP_LFE, SND_CHMAP_RL, SND_CHMAP_RR};
    static constexpr std::array<unsigned, 7> kSeven{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE,
                                                    SND_CHMAP_RC, SND_CHMAP_SL, SND_CHMAP_SR};
    static constexpr std::array<unsigned, 8> kEight{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE,
                                                    SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_SL, SND_CHMAP_SR};
    // By channel count; mono has no speaker to move.
    static constexpr std::array<std::span<const unsigned>, 9> kLayouts{
        std::span<const unsigned>{}, std::span<const unsigned>{}, kTwo, kThree, kFour, kFive, kSix, kSeven, kEight};
    // More than 8 channels give an empty span, as 0 and 1 do, and arrange_channels then leaves the
    // channels as they come.
    return channels < kLayouts.size() ? kLayouts[channels] : std::span<const unsigned>{};
}

std::optional<std::vector<unsigned>> channel_order(std::span<const unsigned> stream, std::span<const unsigned> device) {
    if (stream.empty() || stream.size() != device.size()) return std::nullopt;
    const auto alternate = [](unsigned position) -> unsigned {
        switch (position) {
            case SND_CHMAP_RL: return SND_CHMAP_SL;
            case SND_CHMAP_RR: return SND_CHMAP_SR;
            case SND_CHMAP_SL: return SND_CHMAP_RL;
            case SND_CHMAP_SR: return SND_CHMAP_RR;
            // UNKNOWN stands for a speaker without an alternative. The test below rules it out, or
            // such a speaker would fit a device channel that the device itself reports as UNKNOWN.
            default: return SND_CHMAP_UNKNOWN;
        }
    };
    constexpr unsigned kUnset = ~0u;
    // Filled by device channel with stream indices. For 5.1 as FL FR FC LFE RL RR on a device with
    // FL FR RL RR FC LFE the result is {0, 1, 4, 5, 2, 3}.
    std::vector<unsigned> order(device.size(), kUnset);
    std::vector<bool> used(stream.size(), false);
    // Exact positions first, so that a device with both surround pairs gets each where it belongs.
    for (bool exact : {true, false}) {
        for (std::size_t d = 0; d < device.size(); ++d) {
            if (order[d] != kUnset) continue;
            for (std::size_t s = 0; s < stream.size(); ++s) {
                const auto other = alternate(stream[s]);
                // In the second pass a stream's RL fits a device's SL: on FL FR FC LFE SL SR the
                // first pass fills four channels and the second the other two, giving 0 to 5 in
                // order.
                const bool fits = exact ? stream[s] == device[d] : other != SND_CHMAP_UNKNOWN && other == device[d];
                // A stream channel is given out once. A device that names a speaker twice
                // therefore keeps an unset channel and gets no order.
                if (!used[s] && fits) {
                    order[d] = static_cast<unsigned>(s);
                    used[s] = true;
                    break;
                }
            }
        }
    }
    if (std::ranges::find(order, kUnset) != order.end()) return std::nullopt;
    return order;
}

namespace {

bool in_order(std::span<const unsigned> order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != i) return false;
    }
    return true;
}

}  // namespace

std::vector<unsigned> arrange_channels(ChannelMapSteps& steps, unsigned channels) {
    const auto stream = stream_positions(channels);
    if (stream.empty()) return {};
    // Asks the device again at each call, since the map in force after a set may differ from the
    // one that was asked for.
    auto order_now = [&]() -> std::optional<std::vector<unsigned>> {
        auto positions = steps.current();
        return positions ? channel_order(stream, *positions) : std::nullopt;
    };
    auto order = order_now();
    if (order && in_order(*order)) return {};
    // The maps are tried in the device's order up to the first one it accepts; after a refusal the
    // next is tried.
    for (const auto& map : steps.offered()) {
        const auto fit = channel_order(stream, map.positions);
        if (!fit) continue;
        bool arranged = false;
        // Tried even when the map in force already holds the speakers in another order: if the
        // device takes the stream's order, `write` does not have to reorder the samples.
        if (map.any_order) {
            // The device's names for the stream's speakers, in the stream's order.
            std::vector<unsigned> positions(map.positions.size());
            // For a map FL FR RL RR FC LFE `fit` is {0, 1, 4, 5, 2, 3}, so `positions` becomes FL
            // FR FC LFE RL RR. The names come from the map and not from the stream, so a device
            // with side speakers is asked for those instead of rear ones.
            for (std::size_t d = 0; d < fit->size(); ++d) positions[(*fit)[d]] = map.positions[d];
            arranged = steps.set(positions);
        } else if (!order) {
            // A map in fixed order is set only when the one in force lacks a speaker; otherwise
            // the existing map stays and the samples are reordered.
            arranged = steps.set(map.positions);
        }
        if (arranged) {
            order = order_now();
            break;
        }
    }
    // An empty result covers both the channels that already agree and a device without a fitting
    // map, so the caller stages no samples for the order's sake.
    if (!order || in_order(*order)) return {};
    return *order;
}

}  // namespace detail

Result<std::shared_ptr<Host>> make_alsa_host(AlsaHostOptions options) {
    // Comes first, so that messages from loading the local configuration already go to the log.
    route_alsa_messages();
    auto context = std::make_shared<AlsaContext>();
    if (!options.local_config.empty()) {
        auto config = load_local_config(options.local_config);
        if (!config) return std::unexpected(config.error());
        context->local_config = std::move(*config);
    }
    // The context is complete before the host gets it; from then on it is shared as const. The
    // options are moved last because the local text is still read from them above.
    context->options = std::move(options);
    return std::make_shared<AlsaHost>(std::move(context));
}

std::shared_ptr<Host> system_host() {
    // Built at the first call, which the language guards against concurrent callers, and shared by
    // later ones.
    static const std::shared_ptr<Host> host = *make_alsa_host({});
    return host;
}

}  // namespace platform::audio
