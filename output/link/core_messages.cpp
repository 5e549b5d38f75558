/*
 * Turns the Core's JSON text into the plain structs the session works with. `parse_core_message`
 * is the gate from text to JSON; `read_running_message` goes through it itself, while
 * `read_challenge` and `read_ready` take a message already parsed. A field that is missing or of
 * the wrong type does not fail the message: it becomes an absent optional, an empty list or a
 * default. The functions share no state, so they can be called in any order.
 */
#include "output/link/core_messages.h"

#include "output/net/address.h"
#include "output/net/text_filters.h"
#include "support/encoding.h"
#include "support/log.h"
#include "support/text.h"

#include <boost/asio/ip/address_v4.hpp>

namespace veltaro_output::link {

namespace {

constexpr std::string_view kTarget = "veltaro_output::link";
constexpr const char* kAuthFailed = "인증에 실패했어요";
constexpr const char* kTooDeep = "Core가 보낸 메시지가 너무 깊게 중첩돼 있어 무시해요 ({}단계 초과)";

// Only a JSON integer of zero or more passes: 7 gives 7, while -1, 7.0 and "7" give none.
std::optional<std::uint64_t> whole_number(const support::Json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

RecordUpdate record_update(const support::Json& ready, std::uint16_t registration_port) {
    RecordUpdate update;
    if (auto name = support::json_field<std::string>(ready, "coreName")) {
        // A name with nothing left after filtering and trimming leaves `update.name` unset, so a
        // blank one cannot replace the stored name.
        auto trimmed = std::string(support::trim_unicode(net::peer_name(*name)));
        if (!trimmed.empty()) update.name = std::move(trimmed);
    }
    // `contains` has to come first: `[]` on a const object must not be asked for a missing key. An
    // array with no usable element still sets `tailnet`, to an empty list; any other type leaves
    // it unset.
    if (ready.contains("addresses") && ready["addresses"].is_array()) {
        update.tailnet = tailnet_addresses(ready["addresses"]);
    }
    if (ready.contains("outside") && ready["outside"].is_object()) {
        const auto& outside = ready["outside"];
        if (outside.contains("hosts") && outside["hosts"].is_array()) {
            std::uint16_t port = registration_port;
            if (outside.contains("port")) {
                auto value = whole_number(outside["port"]);
                // Checked before the cast, which would wrap 65979 to 443. Such a value, like a
                // port that is no whole number, leaves `registration_port` in place.
                if (value && *value < 65536) port = static_cast<std::uint16_t>(*value);
            }
            update.outside = host_port_list(outside["hosts"], port);
        }
    }
    return update;
}

}  // namespace

std::optional<support::Json> parse_core_message(std::string_view text) {
    auto message = support::read_json(text);
    if (message) return std::move(*message);
    if (message.error() == support::JsonRefusal::TooDeep) {
        support::log_warn(kTarget, kTooDeep, support::kJsonDepthLimit);
    }
    return std::nullopt;
}

std::vector<std::string> tailnet_addresses(const support::Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& element : array) {
        if (!element.is_string()) continue;
        boost::system::error_code ec;
        // The overload with an error code does not throw, so a host name or an IPv6 address skips
        // just that element.
        auto address = boost::asio::ip::make_address_v4(element.get<std::string>(), ec);
        if (ec) continue;
        auto bytes = address.to_bytes();
        if (bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127) out.push_back(address.to_string());
    }
    return out;
}

std::vector<std::string> host_port_list(const support::Json& array, std::uint16_t port) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& element : array) {
        if (element.is_string()) out.push_back(net::format_host_port(element.get<std::string>(), port));
    }
    return out;
}

Challenge read_challenge(const support::Json& message) {
    Challenge challenge;
    if (auto text = support::json_field<std::string>(message, "nonce")) {
        challenge.nonce = support::base64_decode(*text).value_or(std::vector<std::uint8_t>{});
    }
    challenge.core_id = support::json_field<std::string>(message, "coreId");
    return challenge;
}

ReadyAnswer read_ready(const support::Json& answer, std::uint16_t registration_port) {
    ReadyAnswer out;
    // An absent optional never equals a string, so an answer without a `type` takes the refusal
    // path below.
    if (support::json_field<std::string>(answer, "type") == "ready") {
        out.ready = true;
        out.token = support::json_field<std::string>(answer, "token");
        out.update = record_update(answer, registration_port);
        return out;
    }
    auto message = support::json_field<std::string>(answer, "message");
    out.refusal = message ? net::strip_control_chars(*message) : kAuthFailed;
    out.refused_auth = support::json_field<std::string>(answer, "code") == "auth";
    return out;
}

RunningMessage read_running_message(std::string_view text) {
    RunningMessage out;
    auto message = parse_core_message(text);
    if (!message || !message->is_object()) return out;
    auto type = support::json_field<std::string>(*message, "type");
    if (!type) return out;
    if (*type == "error") {
        // An error with another code, or none, stays `Ignored`.
        if (support::json_field<std::string>(*message, "code") == "revoked") out.kind = RunningMessage::Kind::Revoked;
    } else if (*type == "render") {
        // Read before the message is moved out below. A render without `cmd` is still passed on,
        // but supersedes nothing.
        auto cmd = support::json_field<std::string>(*message, "cmd");
        out.kind = RunningMessage::Kind::Render;
        out.supersedes = cmd == "play" || cmd == "stop";
        out.message = std::move(*message);
    } else if (*type == "result") {
        out.kind = RunningMessage::Kind::Result;
        if (message->contains("id")) out.call_id = whole_number((*message)["id"]).value_or(0);
        // Moved, not copied: the values are the Core's, of any shape.
        if (auto error = message->find("error"); error != message->end() && !error->is_null()) {
            out.error = std::move(*error);
        }
        if (auto ok = message->find("ok"); ok != message->end()) out.ok = std::move(*ok);
    }
    return out;
}

}  // namespace veltaro_output::link
