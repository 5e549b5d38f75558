#pragma once
// The six-digit pairing code turned into a shared key: SPAKE2 over the prime-order Ed25519 group
// (the device in the first role, the Core in the second), confirmed in both directions by
// HMAC-SHA256 tags that also cover the certificate fingerprint the device saw.
// Stateless apart from the random source; a PairingState belongs to one exchange.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pair_code {

enum class PairCodeError {
    InvalidCode,         // the code does not read as six digits
    InvalidPeerMessage,  // the Core's message is not a valid second-role message
    CodeMismatch,        // the Core's tag does not match
};

// The user text of each failure.
std::string_view error_text(PairCodeError error);

template <typename T>
using PairCodeResult = std::expected<T, PairCodeError>;

inline constexpr std::size_t kMessageSize = 33;  // role byte and a compressed point
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 32;

using Message = std::array<std::uint8_t, kMessageSize>;
using Key = std::array<std::uint8_t, kKeySize>;
using Tag = std::array<std::uint8_t, kTagSize>;

// Fills the span completely. The default is the operating system's source; tests inject fixed bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
const RandomSource& system_random();

struct PairingStart;
struct PairingKeys;

// The device's half of an exchange in flight. Move-only; its secrets are wiped when it goes.
class PairingState {
public:
    PairingState(PairingState&& other) noexcept;
    PairingState& operator=(PairingState&& other) noexcept;
    PairingState(const PairingState&) = delete;
    PairingState& operator=(const PairingState&) = delete;
    ~PairingState();

    const Message& message() const { return message_; }

private:
    PairingState() = default;
    void wipe() noexcept;
    std::string_view password() const { return {password_.data(), password_.size()}; }

    std::array<char, 6> password_{};        // the six digits
    std::array<std::uint8_t, 32> secret_{};  // x, reduced modulo the group order
    Message message_{};                     // "A" and X

    friend PairCodeResult<PairingStart> start_pairing(std::string_view, const RandomSource&);
    friend PairCodeResult<PairingKeys> finish_pairing(PairingState, std::span<const std::uint8_t>, std::string_view,
                                                      std::span<const std::uint8_t>);
};

struct PairingStart {
    PairingState state;
    Message message;  // what goes to the Core
};

struct PairingKeys {
    Key key;
    Message own_message;
    Message peer_message;
    std::string binding;  // the fingerprint, trimmed and lower-cased
};

// The six digits of a typed code; blanks, "-" and no-break spaces between them are skipped.
std::optional<std::string> parse_pair_code(std::string_view text);

PairCodeResult<PairingStart> start_pairing(std::string_view code, const RandomSource& random = system_random());

// Consumes the state whatever the outcome: a new attempt starts over with start_pairing.
PairCodeResult<PairingKeys> finish_pairing(PairingState state, std::span<const std::uint8_t> peer_message,
                                           std::string_view binding, std::span<const std::uint8_t> core_tag);

// The tag by which the device proves the key and binds what it registers.
Tag device_tag(const PairingKeys& keys, std::string_view device_id, std::string_view name, std::string_view kind,
               std::span<const std::uint8_t> public_key);

// HMAC-SHA256 over the label and each part, every item preceded by its length as 4 bytes big-endian.
Tag hmac_parts(std::span<const std::uint8_t> key, std::string_view label,
               std::span<const std::span<const std::uint8_t>> parts);

}  // namespace pair_code
