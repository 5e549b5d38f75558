/*
 * Checks the device's side of a two-step pairing from a six-digit code. start_pairing gives a
 * message for the Core and a state; finish_pairing takes that state by move, with the Core's
 * message, a fingerprint as binding and the Core's tag, and gives either keys or an error.
 * device_tag then makes the device's own tag from those keys. Some tests fix the secret and
 * compare with constants, others let a Python process play the Core. A state is used up by
 * finishing, so each finish_pairing needs a start_pairing of its own.
 */
#include "pair_code/pair_code.h"

#include "support/encoding.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pair_code {
namespace {

using support::Bytes;

// value() is taken without a check, so the text has to be well-formed hex.
Bytes hex(std::string_view text) { return support::hex_decode(text).value(); }

// The template parameter hides the Bytes alias inside this function, so vectors and fixed-size
// arrays such as kPublicKey both fit.
template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
    return support::hex_encode(bytes);
}

// Entropy 00 01 02 ... 3f, so the secret scalar is known.
RandomSource counting_random() {
    // The count begins at zero again on each call, so two starts with the same code give the same
    // message. The constants below depend on that.
    return [](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    };
}

// The result is dereferenced unchecked, so the code must be a valid one. The secret is random
// here, which only suits tests whose outcome does not hang on it.
PairingState start(std::string_view code) { return std::move(start_pairing(code)->state); }

TEST(ParsePairCode, KeepsSixDigitsAcrossSeparators) {
    struct Case {
        std::string_view text;
        std::optional<std::string> digits;
    };
    // Space, hyphen and the UTF-8 no-break space (C2 A0) are dropped wherever they stand; a tab is
    // not. The literals are split after a hex escape because the escape would otherwise swallow
    // the digits that follow it.
    const Case cases[] = {
        {"123456", "123456"},
        {"123 456", "123456"},
        {"123-456", "123456"},
        {"123\xC2\xA0" "456", "123456"},
        {" 12-34 56 ", "123456"},
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"12a456", std::nullopt},
        {"", std::nullopt},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", std::nullopt},  // full-width
        {"123\t456", std::nullopt},
        {"123\xC2" "456", std::nullopt},  // a lone lead byte is no no-break space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_pair_code(c.text), c.digits) << c.text;
    }
}

TEST(StartPairing, RefusesABadCode) {
    auto started = start_pairing("12a456");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), PairCodeError::InvalidCode);
    EXPECT_EQ(error_text(started.error()), "6자리 코드를 입력해 주세요");
}

TEST(StartPairing, DrawsANewSecretEachTime) {
    auto first = start_pairing("123456");
    auto second = start_pairing("123456");
    ASSERT_TRUE(first && second);
    // The first byte names the role: 'A' for the device, 'B' for the Core.
    EXPECT_EQ(first->message[0], 'A');
    // The code is the same both times, so only the random secret can make the messages differ.
    EXPECT_NE(first->message, second->message);
    EXPECT_EQ(first->message, first->state.message());
}

// Values computed with python3-spake2 and Python's hmac, the secret scalars fixed.
constexpr std::string_view kFingerprint = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0fa1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
constexpr std::string_view kDeviceMessage = "412d6f6e40d9a2154cfb7916b6bc25d8fdf5b58caa2688a0fc1bf31b53b30ca6cd";
constexpr std::string_view kCoreMessage = "42490397dc0715c6c64d7af3fef044ed4c10e6174407cf98e24f11c25f2d99ba55";
constexpr std::string_view kKey = "bc562cd7f73f58f676fdc5d761360dc5df3f5225871208031d23ba258ce773e7";
constexpr std::string_view kCoreTag = "73f364bd60c18cfe4463c7bbb99a0835b8c128fb02d69f832c8e16b738e9a625";
constexpr std::string_view kDeviceTag = "21b07abcbd733882fb0f37debedf955601670a43a7c7459fd1d9e46973d70920";
constexpr std::string_view kDeviceId = "out-00112233445566778899aabbccddeeff";
constexpr std::string_view kDeviceName = "거실 스피커";
// An array has no constructor that fills it, hence the lambda; the key is 32 bytes of 0x11.
const std::array<std::uint8_t, 32> kPublicKey = [] {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x11);
    return key;
}();

TEST(Pairing, KnownAnswer) {
    // The spaced code gives the same message and accepts the same Core tag as "123456" does in the
    // next test, so separators are gone before the code enters the calculation.
    auto started = start_pairing("123 456", counting_random());
    ASSERT_TRUE(started);
    EXPECT_EQ(to_hex(started->message), kDeviceMessage);

    auto keys = finish_pairing(std::move(started->state), hex(kCoreMessage), kFingerprint, hex(kCoreTag));
    ASSERT_TRUE(keys) << error_text(keys.error());
    EXPECT_EQ(to_hex(keys->key), kKey);
    EXPECT_EQ(to_hex(keys->own_message), kDeviceMessage);
    EXPECT_EQ(to_hex(keys->peer_message), kCoreMessage);
    EXPECT_EQ(keys->binding, kFingerprint);
    EXPECT_EQ(to_hex(device_tag(*keys, kDeviceId, kDeviceName, "output", kPublicKey)), kDeviceTag);
}

TEST(Pairing, BindingIsTrimmedAndLowerCased) {
    std::string shouted = "  \t" + std::string(kFingerprint) + "\n ";
    // The cast matters: toupper is undefined for a negative char. Only the hex letters change, the
    // white space stays as it is.
    for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto started = start_pairing("123456", counting_random());
    // The Core's tag was made over the plain lower-case fingerprint, so it can match only if the
    // binding is normalised before the tag is checked.
    auto keys = finish_pairing(std::move(started->state), hex(kCoreMessage), shouted, hex(kCoreTag));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->binding, kFingerprint);
    EXPECT_EQ(to_hex(device_tag(*keys, kDeviceId, kDeviceName, "output", kPublicKey)), kDeviceTag);
}

TEST(FinishPairing, RefusesBadCoreMessages) {
    const Bytes good = hex(kCoreMessage);
    // Puts the Core's role byte in front of a 32-byte point, so that only the point can be the
    // reason for a refusal.
    auto with_point = [](std::string_view point_hex) {
        Bytes message{'B'};
        auto point = hex(point_hex);
        message.insert(message.end(), point.begin(), point.end());
        return message;
    };
    struct Case {
        const char* what;
        Bytes message;
    };
    // A point is a little-endian y coordinate. With p = 2^255 - 19, 01 00... is y = 1, the
    // identity, ec ff...7f is p - 1, and ed ff...7f is p itself, which would reduce to 0. The 8·l
    // point has a large order, so a check for small orders alone would let it pass.
    const Case cases[] = {
        {"32 bytes", Bytes(good.begin(), good.end() - 1)},
        {"34 bytes", [&] { Bytes m = good; m.push_back(0); return m; }()},
        {"empty", {}},
        {"role byte A", [&] { Bytes m = good; m[0] = 'A'; return m; }()},
        {"no point (y = 2)", with_point("0200000000000000000000000000000000000000000000000000000000000000")},
        {"identity", with_point("0100000000000000000000000000000000000000000000000000000000000000")},
        {"order 2", with_point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"order 8", with_point("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
        {"order 8·l", with_point("02dee26a051398748d0f3b5b0392544f32b65825d5a9ceb985bf630142d34989")},
        {"non-canonical y", with_point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
    };
    for (const auto& c : cases) {
        auto result = finish_pairing(start("123456"), c.message, kFingerprint, hex(kCoreTag));
        ASSERT_FALSE(result) << c.what;
        // The secret is random, so the tag could not match either. Getting InvalidPeerMessage and
        // not CodeMismatch shows that the message is judged before the tag.
        EXPECT_EQ(result.error(), PairCodeError::InvalidPeerMessage) << c.what;
    }
    EXPECT_EQ(error_text(PairCodeError::InvalidPeerMessage), "연결 중 수신한 값이 올바르지 않아요");
}

TEST(FinishPairing, RefusesTagsThatDoNotMatch) {
    const Bytes tag = hex(kCoreTag);
    struct Case {
        const char* what;
        Bytes tag;
        std::string_view binding = kFingerprint;
    };
    // Each case departs from the known answer in one thing only. A tag of the wrong length counts
    // as a mismatch, not as an error of its own.
    const Case cases[] = {
        {"31 bytes", Bytes(tag.begin(), tag.end() - 1)},
        {"33 bytes", [&] { Bytes t = tag; t.push_back(0); return t; }()},
        {"empty", {}},
        {"last byte flipped", [&] { Bytes t = tag; t.back() ^= 0x01; return t; }()},
        {"first byte flipped", [&] { Bytes t = tag; t.front() ^= 0x80; return t; }()},
        {"another binding", tag, "1f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0fa1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"},
    };
    for (const auto& c : cases) {
        // The fixed secret makes the unchanged tag and binding valid, so the refusal must come
        // from the one change.
        auto started = start_pairing("123456", counting_random());
        auto result = finish_pairing(std::move(started->state), hex(kCoreMessage), c.binding, c.tag);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), PairCodeError::CodeMismatch) << c.what;
    }
    EXPECT_EQ(error_text(PairCodeError::CodeMismatch), "코드가 맞지 않아요. 화면의 코드를 다시 확인해 주세요.");
}

TEST(HmacParts, FramesEveryItemWithItsLength) {
    // Python: hmac.new(key, struct.pack(">I", len(label)) + label + ..., sha256)
    const Bytes sevens(32, 7);
    EXPECT_EQ(to_hex(hmac_parts(sevens, "label", {})),
              "5ac3c9dc505e6f2718cd69be6d9d678f9ccff058291a7710dce016aed63bfe7e");
    const Bytes ab{'a', 'b'};
    // An empty item still adds its four length bytes: label, first and second part give 00000000,
    // 00000000, 00000002 and then "ab".
    const std::array<std::span<const std::uint8_t>, 2> parts{std::span<const std::uint8_t>{}, ab};
    EXPECT_EQ(to_hex(hmac_parts(support::as_bytes("k"), "", parts)),
              "7ef03a45fa07ec14f7122a907b308dec7bb57d10203dce8d415143aed56bac7a");
}

// python3-spake2 in the Core's role, run as a separate process.
std::optional<support::Json> run_peer(std::string_view code, const Message& device_message) {
    // The shell splits this line at spaces and nothing is quoted, so each argument must be a
    // single word. That is why the name is "kitchen" and not kDeviceName, which has a space.
    std::string command = std::string("/usr/bin/python3 ") + VELTARO_SOURCE_DIR "/tests/pair_code/spake2_peer.py " +
                          std::string(code) + " " + to_hex(device_message) + " " + std::string(kFingerprint) + " " +
                          std::string(kDeviceId) + " kitchen output " + to_hex(kPublicKey);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the process and gives its exit status; on failure the output read so far is
    // dropped.
    if (pclose(pipe) != 0) return std::nullopt;
    return support::parse_json(out);
}

TEST(Pairing, AgreesWithAnIndependentSecondRole) {
    // "000000" would show a code handled as a number, which loses its leading zeros.
    for (std::string_view code : {"123456", "000000", "999999", "402718"}) {
        auto started = start_pairing(code);
        ASSERT_TRUE(started);
        auto peer = run_peer(code, started->message);
        ASSERT_TRUE(peer) << "the Python peer failed";
        auto keys = finish_pairing(std::move(started->state), hex((*peer)["message"].get<std::string>()), kFingerprint,
                                   hex((*peer)["tag"].get<std::string>()));
        ASSERT_TRUE(keys) << code << ": " << error_text(keys.error());
        EXPECT_EQ(to_hex(keys->key), (*peer)["key"].get<std::string>()) << code;
        // Name and kind must be the ones run_peer puts on the command line, or the tags differ.
        EXPECT_EQ(to_hex(device_tag(*keys, kDeviceId, "kitchen", "output", kPublicKey)),
                  (*peer)["device_tag"].get<std::string>())
            << code;
    }
}

TEST(Pairing, AWrongCodeIsAMismatch) {
    auto started = start_pairing("123456");
    // The peer's message is still a valid point under another code, so the difference shows only
    // when the tag is checked.
    auto peer = run_peer("123457", started->message);
    ASSERT_TRUE(peer);
    auto keys = finish_pairing(std::move(started->state), hex((*peer)["message"].get<std::string>()), kFingerprint,
                               hex((*peer)["tag"].get<std::string>()));
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), PairCodeError::CodeMismatch);
}

}  // namespace
}  // namespace pair_code
