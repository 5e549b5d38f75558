/*
 * Ignores the path it is given and answers with an unsupported error.
 */
#include "engine/mf.h"

namespace engine {

std::expected<std::unique_ptr<DecoderKind>, DecoderError> open_mf_decoder(const std::filesystem::path&) {
    return std::unexpected(DecoderError::unsupported("Windows가 이 파일을 열지 못해요"));
}

}  // namespace engine
