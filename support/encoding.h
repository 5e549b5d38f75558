#pragma once
// Hex, standard base64 and SHA-256: the encodings of fingerprints, identities and pairing messages.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Two lower-case digits a byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either case; nullopt for an odd length or a non-hex character.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: only the canonical encoding decodes (padding present, unused bits zero, no whitespace).
std::optional<Bytes> base64_decode(std::string_view text);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace support
