// An ALSA PCM plugin for the tests: a device that takes 24-bit samples only as ALSA's S24_LE (right-
// aligned in 32 bits) and hands them unchanged to its slave. ALSA's own plugins convert or take any
// format, so without it no test device would refuse S32_LE. Loaded through a configuration's
// `pcm_type.<name> { lib "<this module>" }`.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <string_view>

namespace {

snd_pcm_sframes_t pass_through(snd_pcm_extplug_t* ext, const snd_pcm_channel_area_t* to, snd_pcm_uframes_t to_offset,
                               const snd_pcm_channel_area_t* from, snd_pcm_uframes_t from_offset,
                               snd_pcm_uframes_t frames) {
    snd_pcm_areas_copy(to, to_offset, from, from_offset, ext->channels, frames, ext->format);
    return static_cast<snd_pcm_sframes_t>(frames);
}

int close_plugin(snd_pcm_extplug_t* ext) {
    delete ext;
    return 0;
}

snd_pcm_extplug_callback_t make_callbacks() {
    snd_pcm_extplug_callback_t callbacks{};
    callbacks.transfer = pass_through;
    callbacks.close = close_plugin;
    return callbacks;
}

const snd_pcm_extplug_callback_t kCallbacks = make_callbacks();

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(veltaro_s24_only) {
    snd_config_t* slave = nullptr;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) == 0 && std::string_view(id) == "slave") slave = entry;
    }
    if (!slave) return -EINVAL;
    auto* ext = new snd_pcm_extplug_t{};
    ext->version = SND_PCM_EXTPLUG_VERSION;
    ext->name = "veltaro_s24_only";
    ext->callback = &kCallbacks;
    if (int rc = snd_pcm_extplug_create(ext, name, root, slave, stream, mode); rc < 0) {
        delete ext;
        return rc;
    }
    const unsigned formats[] = {SND_PCM_FORMAT_S24_LE};
    snd_pcm_extplug_set_param_list(ext, SND_PCM_EXTPLUG_HW_FORMAT, 1, formats);
    snd_pcm_extplug_set_slave_param_list(ext, SND_PCM_EXTPLUG_HW_FORMAT, 1, formats);
    *pcmp = ext->pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(veltaro_s24_only)

}  // extern "C"
