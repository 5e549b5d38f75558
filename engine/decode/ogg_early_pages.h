#pragma once
// The bytes of an Ogg Vorbis or Opus download as FFmpeg's demuxer is given them: it hands out a
// page's packets only once the whole page has arrived, and pages often hold a second of audio.
// While the file still grows, the packets of a page that have arrived are handed on as a page of
// their own (its granule counted from the page before by the packets' durations, its CRC made
// anew), the rest of the page later as another; the later pages' sequence numbers follow on.
// Every other file, and every page that arrives whole, reads as it is. Engine-internal.

#include "engine/media.h"

#include <memory>

namespace engine {

// Wraps the byte source of a download; `download` is its state (a source without one, or whose
// first bytes are not an Ogg page, passes through unchanged).
std::unique_ptr<MediaSource> ogg_early_pages(std::unique_ptr<MediaSource> inner, std::shared_ptr<StreamState> download);

}  // namespace engine
