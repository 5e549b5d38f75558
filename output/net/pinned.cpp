/*
 * Identifies a server by the hash of its certificate alone and keeps the last hash it was shown.
 * The mutex covers just that stored hash: the pin is const, so comparing it needs no lock, and
 * readers take a copy.
 */
#include "output/net/pinned.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <fmt/format.h>

namespace veltaro_output::net {

namespace {

constexpr const char* kPinMismatch = "Core의 인증서가 등록할 때와 달라요";

std::string optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

}  // namespace

std::string certificate_fingerprint(std::span<const std::uint8_t> der) { return support::sha256_hex(der); }

std::shared_ptr<const TlsProvider> standard_tls_provider() {
    // Built once, on the first call; later calls share the same object.
    static const auto provider = std::make_shared<const TlsProvider>(TlsProvider{OpenSSL_version(OPENSSL_VERSION)});
    return provider;
}

support::Status Pinned::verify_pinned_certificate(std::span<const std::uint8_t> end_entity_der) {
    auto fingerprint = certificate_fingerprint(end_entity_der);
    {
        std::lock_guard lock(mutex_);
        // Stored before the verdict, so connect_core can tell a pin mismatch from other handshake
        // failures.
        seen_ = fingerprint;
    }
    // Without a pin, whatever was presented passes.
    if (!want || *want == fingerprint) return {};
    return support::fail(kPinMismatch);
}

std::optional<std::string> Pinned::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::string Pinned::describe() const {
    return fmt::format("Pinned {{ want: {}, seen: {}, provider: {} }}", optional_text(want), optional_text(seen()),
                       provider ? provider->name : "None");
}

}  // namespace veltaro_output::net
