#pragma once
// The fall-back decoder (kind 4): what the system's own media decoders play in a completely
// downloaded plain file that the framework refuses (AAC, WMA, ...).

#include "engine/decoder.h"

#include <expected>
#include <filesystem>
#include <memory>

namespace engine {

std::expected<std::unique_ptr<DecoderKind>, DecoderError> open_mf_decoder(const std::filesystem::path& path);

}  // namespace engine
