#pragma once
// The parts of the ALSA layer that answer from ALSA's configuration and configuration spaces, apart
// from any device so tests can drive them without a sound card. Only the layer and its tests
// include this.

#include <alsa/asoundlib.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio::detail {

// Where a PCM plays to, followed through its slaves in the configuration.
struct PcmTarget {
    // The one hardware device at the end of the chain, the card as the configuration names it
    // (index or id); none when the chain ends elsewhere (a sound server, a file, several devices)
    // or cannot be followed.
    std::optional<std::string> card;
    int device = 0;
    bool bluetooth = false;  // the chain ends at a bluealsa PCM
    // Some plugin on the way converts, mixes or hands the stream to a sound server, or the chain
    // cannot be followed; false only for plugins that hand the samples on as they get them.
    bool converts = true;
};

PcmTarget pcm_target(snd_config_t* top, const std::string& name);

// A card's playback device as the control interface lists it.
struct CardDeviceRef {
    int card_index = -1;
    std::string card_id;
    int device = 0;
};

// The listed device that a target names, by card index or card id.
std::optional<std::size_t> matching_card_device(const PcmTarget& target, std::span<const CardDeviceRef> devices);

// The steps that narrow a device's configuration space, one call each; each returns ALSA's code
// (0 or a negative error).
class HwParamSteps {
public:
    virtual ~HwParamSteps() = default;
    virtual int start_from_whole_space() = 0;
    virtual int forbid_resampling() = 0;
    virtual int set_interleaved_access() = 0;
    virtual int set_format(snd_pcm_format_t format) = 0;
    virtual int set_channels(unsigned channels) = 0;
    virtual int test_rate(unsigned rate) = 0;
};

// The first of `formats` that the device takes together with the channel count and the exact rate:
// each candidate narrows the whole space to its format, then to the channels, then asks for the
// rate, so the answer is the device's for that combination. With `exact_rate` ALSA may not
// resample to reach the rate.
std::optional<std::size_t> first_joint_format(HwParamSteps& steps, std::span<const snd_pcm_format_t> formats,
                                              unsigned channels, unsigned rate, bool exact_rate);

// A PCM's sample format, channels and rate as set up.
struct SetupFormat {
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned channels = 0;
    unsigned rate = 0;
    bool operator==(const SetupFormat&) const = default;
};

// The set-up where a PCM's chain of plugins meets the device, from the PCM's dump (snd_pcm_dump):
// every plugin prints its own set-up before its slave's, so the last one printed is the innermost.
// None when the dump holds no whole set-up.
std::optional<SetupFormat> innermost_setup(std::string_view dump);

// The speakers our samples are meant for, in the order they come (ALSA's SND_CHMAP_* positions):
// the standard layout for the channel count, as the decoders give it (front pair, centre, LFE, then
// the surround pairs). Empty for a count without one.
std::span<const unsigned> stream_positions(unsigned channels);

// For each channel of the device's map, the stream channel that belongs there; none when the map
// does not hold the stream's speakers. A surround pair meant for the rear plays on the side pair of
// a device that has no rear one, and the other way round, as 5.1 means either.
std::optional<std::vector<unsigned>> channel_order(std::span<const unsigned> stream, std::span<const unsigned> device);

// A speaker layout a device offers; one that may be set in any order lists its speakers.
struct OfferedMap {
    bool any_order = false;
    std::vector<unsigned> positions;
};

// The channel-map calls on a configured PCM, one each.
class ChannelMapSteps {
public:
    virtual ~ChannelMapSteps() = default;
    virtual std::optional<std::vector<unsigned>> current() = 0;  // none: the device reports no map
    virtual std::vector<OfferedMap> offered() = 0;
    virtual bool set(std::span<const unsigned> positions) = 0;  // false: refused
};

// Puts each of the stream's channels on its own speaker: a device whose map may be set in any order
// gets the stream's speakers in the stream's order; one whose map in force does not hold the
// stream's speakers is set to an offered one that does; and what still differs is reordered.
// Returns, per device channel, the stream channel to play there; empty: as they come (the map
// agrees, or the device reports none that fits).
std::vector<unsigned> arrange_channels(ChannelMapSteps& steps, unsigned channels);

}  // namespace platform::audio::detail
