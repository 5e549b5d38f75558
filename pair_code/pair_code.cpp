/*
 * Runs the device's side of a SPAKE2 exchange keyed by a typed six-digit code. Starting an
 * exchange blinds a fresh random scalar with a scalar derived from the code, and yields a message
 * for the Core plus a state that holds the secrets. Finishing consumes that state with the Core's
 * reply, derives the shared key from a hashed transcript and releases the keys only if the Core's
 * tag matches. The device's own tag is then computed from those released keys. Bad input comes
 * back as an error value, while failures of the libraries or the built-in points abort the
 * process.
 */
#include "pair_code/pair_code.h"

#include "support/core_constants.h"
#include "support/encoding.h"
#include "support/text.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace pair_code {
namespace {

using support::kCoreIdentityLabel;
using support::kCoreTagLabel;
using support::kDeviceIdentityLabel;
using support::kDeviceTagLabel;

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;

// First byte of each message. Since finish_pairing accepts only the Core's role, a device message
// echoed back is refused.
constexpr std::uint8_t kDeviceRole = 'A';
constexpr std::uint8_t kCoreRole = 'B';

constexpr std::string_view kInvalidCodeText = "6자리 코드를 입력해 주세요";
constexpr std::string_view kInvalidPeerMessageText = "연결 중 수신한 값이 올바르지 않아요";
constexpr std::string_view kCodeMismatchText = "코드가 맞지 않아요. 화면의 코드를 다시 확인해 주세요.";

// A fault in our own constants or in the crypto libraries, never an outside input.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "pair_code: %s\n", what);
    std::abort();
}

void ensure_sodium() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The static runs it once, even with several threads arriving together.
    static const bool ready = sodium_init() >= 0;
    if (!ready) broken("libsodium did not initialise");
}

Point fixed_point(std::string_view hex) {
    auto bytes = support::hex_decode(hex);
    Point point{};
    if (!bytes || bytes->size() != point.size()) broken("bad fixed point");
    std::copy(bytes->begin(), bytes->end(), point.begin());
    if (crypto_core_ed25519_is_valid_point(point.data()) != 1) broken("fixed point outside the group");
    return point;
}

// Decoded and checked on first use, then kept for the life of the process.
const Point& point_m() {
    static const Point m = fixed_point(support::kSpake2PointM);
    return m;
}

const Point& point_n() {
    static const Point n = fixed_point(support::kSpake2PointN);
    return n;
}

// HKDF-SHA256 with an empty salt and the info "SPAKE2 pw", 48 bytes read big-endian modulo l.
Scalar password_scalar(std::string_view password) {
    std::array<std::uint8_t, 48> okm{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the algorithm, so this one can go at once; freeing
    // null is harmless.
    EVP_KDF_free(kdf);
    if (!ctx) broken("HKDF unavailable");
    // Mutable arrays and a copy of the password, because the OSSL_PARAM constructors take
    // non-const pointers. The parameters only point at these buffers, so they must outlive the
    // derive call.
    char digest[] = "SHA256";
    char info[] = "SPAKE2 pw";
    std::string ikm(password);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, std::strlen(info)),
        OSSL_PARAM_construct_end(),
    };
    int ok = EVP_KDF_derive(ctx, okm.data(), okm.size(), params);
    EVP_KDF_CTX_free(ctx);
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (ok != 1) broken("HKDF failed");

    // libsodium reduces 64 little-endian bytes.
    std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
    // Reversing turns the big-endian number into little-endian: okm[47], the lowest byte, lands in
    // wide[0]. The 48 bytes fill wide[0..47] and the upper 16 stay zero, so the value is
    // unchanged.
    std::reverse_copy(okm.begin(), okm.end(), wide.begin());
    Scalar w{};
    crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
    sodium_memzero(okm.data(), okm.size());
    sodium_memzero(wide.data(), wide.size());
    return w;
}

// scalar·point; fails for a point outside the group or an identity result.
bool multiply(Point& out, const Scalar& scalar, const Point& point) {
    // The "noclamp" variant uses the scalar exactly as given. Clamping would change its bits, and
    // the blinding term added by one side would no longer cancel on the other.
    return crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) == 0;
}

Key shared_key(std::string_view password, const Point& x_point, const Point& y_point, const Point& k_point) {
    std::vector<std::uint8_t> transcript;
    // Six items of 32 bytes make exactly 192. With the room reserved up front the vector never
    // reallocates, which would leave an unwiped copy of the shared point in freed memory; a
    // further item needs a larger reserve.
    transcript.reserve(192);
    auto append = [&](std::span<const std::uint8_t> bytes) { transcript.insert(transcript.end(), bytes.begin(), bytes.end()); };
    append(support::sha256(support::as_bytes(password)));
    append(support::sha256(support::as_bytes(kDeviceIdentityLabel)));
    append(support::sha256(support::as_bytes(kCoreIdentityLabel)));
    append(x_point);
    append(y_point);
    append(k_point);
    Key key = support::sha256(transcript);
    sodium_memzero(transcript.data(), transcript.size());
    return key;
}

// The binding goes into the tags byte for byte, so spelling matters: " AB:CD " and "ab:cd" must
// give the same result.
std::string normalise_binding(std::string_view binding) { return support::ascii_lower(support::trim(binding)); }

// Equal lengths, then every byte compared: the time taken does not show where a difference lies.
bool tags_equal(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> given) {
    if (expected.size() != given.size()) return false;
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace

std::string_view error_text(PairCodeError error) {
    switch (error) {
        case PairCodeError::InvalidCode: return kInvalidCodeText;
        case PairCodeError::InvalidPeerMessage: return kInvalidPeerMessageText;
        case PairCodeError::CodeMismatch: return kCodeMismatchText;
    }
    // Reached only by a value outside the enumeration; the switch covers each named one.
    return kInvalidPeerMessageText;
}

const RandomSource& system_random() {
    static const RandomSource source = [](std::span<std::uint8_t> out) {
        ensure_sodium();
        randombytes_buf(out.data(), out.size());
    };
    return source;
}

PairingState::PairingState(PairingState&& other) noexcept
    : password_(other.password_), secret_(other.secret_), message_(other.message_) {
    // Moving an array copies it, so without this wipe the source would still hold the code and the
    // scalar.
    other.wipe();
}

PairingState& PairingState::operator=(PairingState&& other) noexcept {
    // Without this check a self-move would wipe the secrets before copying them.
    if (this != &other) {
        wipe();
        password_ = other.password_;
        secret_ = other.secret_;
        message_ = other.message_;
        other.wipe();
    }
    return *this;
}

PairingState::~PairingState() { wipe(); }

// The message is left alone: it is sent to the peer and is no secret.
void PairingState::wipe() noexcept {
    sodium_memzero(password_.data(), password_.size());
    sodium_memzero(secret_.data(), secret_.size());
}

// Separators are accepted anywhere, also at the ends: "123 456" and "-12-34-56" both give
// "123456". The no-break space is matched as its two UTF-8 bytes, and any other character rejects
// the whole text.
std::optional<std::string> parse_pair_code(std::string_view text) {
    static constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
    std::string digits;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            ++i;
        } else if (c == ' ' || c == '-') {
            ++i;
        } else if (text.substr(i, kNoBreakSpace.size()) == kNoBreakSpace) {
            i += kNoBreakSpace.size();
        } else {
            return std::nullopt;
        }
        // Stops at the seventh digit, so overlong input never grows the string further.
        if (digits.size() > 6) return std::nullopt;
    }
    if (digits.size() != 6) return std::nullopt;
    return digits;
}

PairCodeResult<PairingStart> start_pairing(std::string_view code, const RandomSource& random) {
    auto digits = parse_pair_code(code);
    if (!digits) return std::unexpected(PairCodeError::InvalidCode);
    // Needed here as well as in system_random, since an injected source may never touch libsodium.
    ensure_sodium();

    // Reducing 64 random bytes, rather than 32, leaves the scalar with a negligible bias modulo
    // the group order.
    std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> entropy{};
    random(entropy);
    PairingState state;
    crypto_core_ed25519_scalar_reduce(state.secret_.data(), entropy.data());
    sodium_memzero(entropy.data(), entropy.size());

    Scalar w = password_scalar(*digits);
    // Computes X = x·B + w·M, where B is the base point, x the random scalar and w the scalar from
    // the code.
    Point x_base{}, w_m{}, x_point{};
    // x = 0 or w = 0 has a chance of about 2^-252; they would make no valid message.
    if (crypto_scalarmult_ed25519_base_noclamp(x_base.data(), state.secret_.data()) != 0 ||
        !multiply(w_m, w, point_m()) || crypto_core_ed25519_add(x_point.data(), x_base.data(), w_m.data()) != 0) {
        broken("SPAKE2 start failed");
    }
    sodium_memzero(w.data(), w.size());

    std::copy(digits->begin(), digits->end(), state.password_.begin());
    sodium_memzero(digits->data(), digits->size());
    state.message_[0] = kDeviceRole;
    std::copy(x_point.begin(), x_point.end(), state.message_.begin() + 1);
    // Copied out before the state is moved into the result.
    Message message = state.message_;
    return PairingStart{std::move(state), message};
}

// A state can only come from start_pairing, so libsodium is already initialised here. It is taken
// by value, and its destructor wipes the secrets on every return path.
PairCodeResult<PairingKeys> finish_pairing(PairingState state, std::span<const std::uint8_t> peer_message,
                                           std::string_view binding, std::span<const std::uint8_t> core_tag) {
    // The size is tested first, so an empty message is never indexed.
    if (peer_message.size() != kMessageSize || peer_message[0] != kCoreRole) {
        return std::unexpected(PairCodeError::InvalidPeerMessage);
    }
    Point y_point{};
    std::copy(peer_message.begin() + 1, peer_message.end(), y_point.begin());
    // Only canonical points of the prime-order group, never one of small order.
    if (crypto_core_ed25519_is_valid_point(y_point.data()) != 1) {
        return std::unexpected(PairCodeError::InvalidPeerMessage);
    }

    Scalar w = password_scalar(state.password());
    Point w_n{}, unblinded{}, k_point{};
    // Computes K = x·(Y − w·N). If the Core sent Y = y·B + w·N with the same w, the blinding
    // cancels and K = x·y·B. A different code normally still gives a valid point here, and shows
    // only when the tag is compared.
    bool ok = multiply(w_n, w, point_n()) && crypto_core_ed25519_sub(unblinded.data(), y_point.data(), w_n.data()) == 0 &&
              multiply(k_point, state.secret_, unblinded);
    sodium_memzero(w.data(), w.size());
    if (!ok) return std::unexpected(PairCodeError::InvalidPeerMessage);

    Point x_point{};
    std::copy(state.message_.begin() + 1, state.message_.end(), x_point.begin());
    PairingKeys keys;
    // The order is the device's point, then the Core's. Swapping them would give another key.
    keys.key = shared_key(state.password(), x_point, y_point, k_point);
    sodium_memzero(k_point.data(), k_point.size());
    keys.own_message = state.message_;
    std::copy(peer_message.begin(), peer_message.end(), keys.peer_message.begin());
    keys.binding = normalise_binding(binding);

    // These spans point into `keys`, so its fields must be filled before this and stay in place
    // until the tag is computed.
    const std::array<std::span<const std::uint8_t>, 3> parts{support::as_bytes(keys.binding), keys.own_message,
                                                             keys.peer_message};
    Tag expected = hmac_parts(keys.key, kCoreTagLabel, parts);
    // A wrong code and a differing binding both end here, and the caller cannot tell them apart.
    if (!tags_equal(expected, core_tag)) return std::unexpected(PairCodeError::CodeMismatch);
    return keys;
}

Tag device_tag(const PairingKeys& keys, std::string_view device_id, std::string_view name, std::string_view kind,
               std::span<const std::uint8_t> public_key) {
    // Starts with the same three parts as the Core's tag, then adds the registered values. The
    // order is part of what is authenticated, so both ends must agree on it.
    const std::array<std::span<const std::uint8_t>, 7> parts{
        support::as_bytes(keys.binding), keys.own_message,      keys.peer_message,     support::as_bytes(device_id),
        support::as_bytes(name),         support::as_bytes(kind), public_key,
    };
    return hmac_parts(keys.key, kDeviceTagLabel, parts);
}

Tag hmac_parts(std::span<const std::uint8_t> key, std::string_view label,
               std::span<const std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> message;
    // The length prefix keeps item boundaries unambiguous: "ab","c" and "a","bc" would otherwise
    // join to the same bytes. A 300-byte item is preceded by 00 00 01 2C.
    auto frame = [&](std::span<const std::uint8_t> item) {
        auto size = static_cast<std::uint32_t>(item.size());
        for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(size >> shift));
        message.insert(message.end(), item.begin(), item.end());
    };
    frame(support::as_bytes(label));
    for (auto part : parts) frame(part);

    Tag tag{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag.data(),
              &length) ||
        length != tag.size()) {
        broken("HMAC-SHA256 failed");
    }
    return tag;
}

}  // namespace pair_code
