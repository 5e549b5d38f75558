#pragma once
// The device identity (identity.json): a device id and the Ed25519 key the device signs with.

#include "support/error.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltaro_output::config {

// identity.json as stored.
struct IdentityFile {
    std::string device_id;  // stored as "deviceId": "out-" and 32 lower-case hex digits
    std::string key;        // standard base64 of the 32-byte Ed25519 seed
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The identity in memory. The private key never leaves this object: nothing prints it.
class Identity {
public:
    static Identity from_seed(std::string device_id, std::span<const std::uint8_t, 32> seed);

    Identity(const Identity&) = default;
    Identity& operator=(const Identity&) = default;
    ~Identity();

    const std::string& device_id() const { return device_id_; }
    const Ed25519PublicKey& public_key() const { return public_key_; }
    Ed25519Signature sign(std::span<const std::uint8_t> message) const;
    Ed25519Signature sign(std::string_view message) const;

private:
    Identity() = default;
    std::string device_id_;
    std::array<std::uint8_t, 64> secret_key_{};  // seed followed by the public key
    Ed25519PublicKey public_key_{};
};

// Loads identity.json, or makes and saves a new identity when the file is missing or its content
// is invalid. Invalid content is first copied to the first free name of identity.json.bad,
// identity.json.bad.2, …, with a warning in the log and, when given, on `console` (the one-shot
// commands keep no log). A file that exists but cannot be read, or whose content could not be kept,
// fails instead of being replaced: replacing it would lose the key the Core knows this device by.
support::Result<Identity> load_or_create_identity(const std::filesystem::path& data_dir,
                                                  std::ostream* console = nullptr);

std::string identity_file_json(const IdentityFile& file);
std::optional<IdentityFile> parse_identity_file(std::string_view text);

}  // namespace veltaro_output::config
