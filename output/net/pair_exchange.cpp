/*
 * Registers a device with a Core by means of a six-digit code, in two POST exchanges. The first
 * goes out without a pin and brings back the Core's message, its tag and the fingerprint its
 * server presented. finish_pairing turns these into keys, and only if that succeeds does the
 * second exchange follow, pinned to the same fingerprint and carrying the device's details under a
 * tag made with the keys. Every failure ends the pairing at once with an error for the caller.
 */
#include "output/net/pair_exchange.h"

#include "output/net/async.h"
#include "output/net/http.h"
#include "output/net/text_filters.h"
#include "pair_code/pair_code.h"
#include "support/encoding.h"
#include "support/json.h"
#include "support/text.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace veltaro_output::net {
namespace {

constexpr std::string_view kStartPath = "/api/pair/code/start";
constexpr std::string_view kFinishPath = "/api/pair/code/finish";
constexpr std::string_view kDeviceKind = "output";

constexpr std::string_view kStartRefused = "연결을 시작하지 못했어요 ({})";
constexpr std::string_view kFinishRefused = "등록하지 못했어요 ({})";
constexpr std::string_view kWrongCode =
    "코드가 맞지 않아요. Core 관리 페이지(또는 PC 앱)에 나온 6자리 코드를 확인해 주세요.";
constexpr std::string_view kNotJson = "Core의 응답이 올바른 JSON이 아니에요";
constexpr std::string_view kTooDeep = "Core의 응답이 너무 깊게 중첩돼 있어요 ({}단계 초과)";
constexpr std::string_view kNotBase64 = "Core의 응답에 올바르지 않은 base64 값이 있어요";
constexpr std::string_view kNoCoreId = "등록하지 못했어요: Core의 응답에 Core ID가 없어요";

// nlohmann's dump throws on a string that is not valid UTF-8, so the strings in `body` must be
// valid before they get here.
HttpRequest json_post(std::string_view path, const std::string& host, std::uint16_t port,
                      std::optional<std::string> pin, const support::Json& body) {
    HttpRequest request;
    request.pin = std::move(pin);
    request.host = host;
    request.port = port;
    request.method = "POST";
    request.path = std::string(path);
    request.headers = {{"Content-Type", "application/json"}};
    // nlohmann::json keeps object keys sorted, so they go out in ascending byte order.
    std::string text = body.dump();
    request.body.assign(text.begin(), text.end());
    return request;
}

// Through the depth-limited reader like every text from a peer: the value is copied and written
// into the finish request, and both recurse once per level.
support::Result<support::Json> parse_reply(const support::Bytes& body) {
    auto value = support::read_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (value) return std::move(*value);
    // Nesting has its own text because such a reply may be valid JSON and still be refused.
    if (value.error() == support::JsonRefusal::TooDeep)
        return support::fail(fmt::format(kTooDeep, support::kJsonDepthLimit));
    return support::fail(std::string(kNotJson));
}

// A member that is missing or no string reads as the empty text.
std::string string_member(const support::Json& reply, std::string_view key) {
    return support::json_field_or<std::string>(reply, key, "");
}

// A missing member or one that is no string reaches the decoder as the empty text, so it is not
// told apart from an empty value.
support::Result<support::Bytes> base64_member(const support::Json& reply, std::string_view key) {
    auto bytes = support::base64_decode(string_member(reply, key));
    if (!bytes) return support::fail(std::string(kNotBase64));
    return std::move(*bytes);
}

// The Core's own error text comes first. Without one, the status fills the fallback's {}, so 503
// ends the text with "(503)". fmt::runtime is needed because the format is a parameter, not a
// constant.
std::string refusal(const HttpResponse& reply, std::string_view fallback) {
    std::string text = error_from_body(reply.body);
    return text.empty() ? fmt::format(fmt::runtime(fallback), reply.status) : text;
}

}  // namespace

// The parameters are taken by value because the coroutine outlives the call that creates it: a
// reference could dangle once it suspends.
boost::asio::awaitable<support::Result<PairResult>> pair_with_core(std::string host, std::uint16_t port,
                                                                   std::string code, PairingDevice device,
                                                                   NetTimings timings) {
    // A code that start_pairing refuses ends here, before any connection is opened.
    auto started = pair_code::start_pairing(code);
    if (!started) co_return support::fail(std::string(pair_code::error_text(started.error())));

    // The Core covers the name with the device tag as it receives it: both must be the same bytes.
    device.name = support::utf8_lossy(device.name);

    support::Json start_body = {{"a", support::base64_encode(started->message)}};
    auto start_reply =
        co_await core_request(json_post(kStartPath, host, port, std::nullopt, start_body), timings);
    if (!start_reply) co_return std::unexpected(start_reply.error());
    // This one value is used three times: in finish_pairing, as the pin of the second connection
    // and in the result. Taking it anew from the finish reply would break that link.
    const std::string fingerprint = start_reply->fingerprint;
    // core_request counts any status as success, so it is judged here, before the body is read as
    // a pairing reply.
    if (start_reply->status != 200) co_return support::fail(refusal(*start_reply, kStartRefused));

    auto start = parse_reply(start_reply->body);
    if (!start) co_return std::unexpected(start.error());
    auto core_message = base64_member(*start, "b");
    if (!core_message) co_return std::unexpected(core_message.error());
    auto core_tag = base64_member(*start, "tag");
    if (!core_tag) co_return std::unexpected(core_tag.error());

    // The state is moved in and serves a single attempt; another try has to begin again at
    // start_pairing. The fingerprint is checked along with the Core's message and tag, and any
    // failure is shown as a wrong code.
    auto keys = pair_code::finish_pairing(std::move(started->state), *core_message, fingerprint, *core_tag);
    if (!keys) co_return support::fail(std::string(kWrongCode));
    // Made over the same id, name, kind and public key that the finish body sends, so none of them
    // may change between here and there.
    auto tag = pair_code::device_tag(*keys, device.device_id, device.name, kDeviceKind, device.public_key);

    // Sent back just as it came, whatever its JSON type, or as null if missing. The is_object test
    // comes first because indexing an array or a string by key would throw.
    auto session = start->is_object() && start->contains("session") ? (*start)["session"] : support::Json(nullptr);
    support::Json finish_body = {
        {"deviceId", device.device_id},
        {"kind", kDeviceKind},
        {"name", device.name},
        {"publicKey", support::base64_encode(device.public_key)},
        {"session", std::move(session)},
        {"tag", support::base64_encode(tag)},
    };
    auto finish_reply = co_await core_request(json_post(kFinishPath, host, port, fingerprint, finish_body), timings);
    if (!finish_reply) co_return std::unexpected(finish_reply.error());
    if (finish_reply->status != 200) co_return support::fail(refusal(*finish_reply, kFinishRefused));

    auto finish = parse_reply(finish_reply->body);
    if (!finish) co_return std::unexpected(finish.error());
    PairResult result{string_member(*finish, "coreId"), peer_name(string_member(*finish, "name")),
                      fingerprint};
    // core.json without a Core id counts as no registration: saying "registered" would be false.
    if (result.core_id.empty()) co_return support::fail(std::string(kNoCoreId));
    co_return result;
}

support::Result<PairResult> pair_with_core_blocking(Runtime& runtime, std::string host, std::uint16_t port,
                                                    std::string code, PairingDevice device, NetTimings timings) {
    return block_on(runtime, pair_with_core(std::move(host), port, std::move(code), std::move(device), timings));
}

}  // namespace veltaro_output::net
