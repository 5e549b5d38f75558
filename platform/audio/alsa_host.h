#pragma once
// The audio-session layer on ALSA.
//
// Endpoints are the playback devices of the sound cards, named "hw:CARD=<id>,DEV=<n>"; the
// default endpoint is the `default` PCM. Shared mode goes through the system's mixing path (the
// `default` PCM, or plug over dmix of the chosen card) with format and rate conversion; exclusive
// mode opens the hw device itself, without any conversion. Every PCM is opened non-blocking, so a
// busy or missing device fails at once. alsa-lib's own messages go to the log, never to the
// terminal.

#include "platform/audio/audio.h"

#include <memory>
#include <optional>
#include <string>

namespace platform::audio {

struct AlsaHostOptions {
    // ALSA configuration text laid over the system's configuration; PCMs it defines may be named
    // below. Empty: the system's configuration alone.
    std::string local_config;
    // The PCM the default endpoint plays through in shared mode.
    std::string default_shared_pcm = "default";
    // The PCM the default endpoint plays through in exclusive mode; none: the first playback
    // device of the first card, or the shared PCM when there is no card.
    std::optional<std::string> default_exclusive_pcm;
    // Render threads ask for real-time scheduling; off for devices that never block (a test's
    // file device), whose render thread would otherwise spin at real-time priority.
    bool realtime_threads = true;
};

// Fails when the local configuration cannot be parsed.
Result<std::shared_ptr<Host>> make_alsa_host(AlsaHostOptions options);

}  // namespace platform::audio
