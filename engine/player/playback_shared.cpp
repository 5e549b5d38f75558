/*
 * Keeps the output's failure text behind one mutex and returns copies, so no reader sees a
 * half-written string.
 */
#include "engine/player/playback_shared.h"

#include <utility>

namespace engine::player {

void PlaybackShared::set_output_error(std::string text) {
    std::lock_guard lock(error_mutex_);
    output_error_ = std::move(text);
}

std::optional<std::string> PlaybackShared::output_error() const {
    std::lock_guard lock(error_mutex_);
    return output_error_;
}

}  // namespace engine::player
