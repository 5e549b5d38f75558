#pragma once
// The server-certificate verifier of every TLS connection to a Core: a certificate is accepted for
// one reason only, its SHA-256 fingerprint equals the pinned one. No authority, chain, name or date
// is consulted; the handshake signatures are still checked by the TLS library, so a server that
// shows the pinned certificate must also hold its private key.

#include "support/encoding.h"
#include "support/error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace veltaro_output::net {

// Two lower-case hexadecimal digits a byte: how fingerprints and device ids are written.
inline std::string hex_string(std::span<const std::uint8_t> bytes) { return support::hex_encode(bytes); }

// SHA-256 of a certificate's DER bytes, as hex_string writes it.
std::string certificate_fingerprint(std::span<const std::uint8_t> der);

// The TLS library whose standard algorithm set checks the handshake signatures (TLS 1.2 and 1.3).
struct TlsProvider {
    std::string name;  // library and version
};

// The provider every connection uses: the system's OpenSSL.
std::shared_ptr<const TlsProvider> standard_tls_provider();

// Shared between the caller and the TLS configuration, so the caller can read `seen` afterwards.
class Pinned {
public:
    Pinned(std::optional<std::string> want, std::shared_ptr<const TlsProvider> provider)
        : want(std::move(want)), provider(std::move(provider)) {}

    // Records the presented fingerprint (also one about to be refused), then compares it exactly.
    support::Status verify_pinned_certificate(std::span<const std::uint8_t> end_entity_der);

    // The fingerprint last presented through this verifier.
    std::optional<std::string> seen() const;

    // "Pinned { want: ..., seen: ..., provider: ... }"
    std::string describe() const;

    const std::optional<std::string> want;
    const std::shared_ptr<const TlsProvider> provider;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> seen_;
};

}  // namespace veltaro_output::net
