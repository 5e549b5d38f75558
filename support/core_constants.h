#pragma once
// Protocol values that must equal the Core's, byte for byte (ASCII, no terminator counted).

#include <string_view>

namespace support {

// SPAKE2 identities of the two roles.
inline constexpr std::string_view kDeviceIdentityLabel = "veltaro pairing v1 / device";
inline constexpr std::string_view kCoreIdentityLabel = "veltaro pairing v1 / core";
// Key-confirmation tag labels.
inline constexpr std::string_view kDeviceTagLabel = "veltaro pairing v1 / device tag";
inline constexpr std::string_view kCoreTagLabel = "veltaro pairing v1 / core tag";
// First bytes of the session authentication input.
inline constexpr std::string_view kAuthLabel = "veltaro auth v1 /";
// The one server name every connection presents: TLS SNI, HTTP Host and the WebSocket URL host.
// The certificate is never checked against it; only the pinned fingerprint counts.
inline constexpr std::string_view kCoreServerName = "core.veltaro.local";

// SPAKE2 fixed points M and N (compressed Ed25519, hex): the standard elements of the seeds "M" and
// "N", which lie in the prime-order group.
inline constexpr std::string_view kSpake2PointM = "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312";
inline constexpr std::string_view kSpake2PointN = "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3";

}  // namespace support
