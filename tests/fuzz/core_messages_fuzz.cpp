// What a Core sends in a session: the challenge, the answer to `auth` (ready or a refusal), and the
// messages of the running session (render, result, error). Any text must be read without a crash,
// and what reaches the registration, the log or the commands must keep its rules.
// Input: two bytes of registration port, then the message text.

#include "fuzz_check.h"
#include "output/link/core_messages.h"
#include "output/net/address.h"
#include "support/encoding.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>

using namespace veltaro_output;
using link::RunningMessage;

namespace {

bool clean_text(std::string_view text) { return support::is_valid_utf8(text) && !fuzz::has_control_chars(text); }

void check_running(std::string_view text, const std::optional<support::Json>& parsed) {
    auto message = link::read_running_message(text);
    const bool object = parsed && parsed->is_object();
    const auto type = object ? support::json_field<std::string>(*parsed, "type") : std::nullopt;
    switch (message.kind) {
    case RunningMessage::Kind::Ignored:
        FUZZ_CHECK(type != "render" && type != "result");
        break;
    case RunningMessage::Kind::Revoked:
        FUZZ_CHECK(type == "error" && support::json_field<std::string>(*parsed, "code") == "revoked");
        break;
    case RunningMessage::Kind::Render: {
        FUZZ_CHECK(type == "render" && message.message == *parsed);
        const auto cmd = support::json_field<std::string>(*parsed, "cmd");
        FUZZ_CHECK(message.supersedes == (cmd == "play" || cmd == "stop"));
        break;
    }
    case RunningMessage::Kind::Result:
        FUZZ_CHECK(type == "result");
        FUZZ_CHECK(!message.error || !message.error->is_null());
        if (message.call_id != 0) FUZZ_CHECK((*parsed)["id"].get<std::uint64_t>() == message.call_id);
        break;
    }
}

void check_challenge(const support::Json& parsed) {
    auto challenge = link::read_challenge(parsed);
    FUZZ_CHECK(challenge.core_id == support::json_field<std::string>(parsed, "coreId"));
    auto nonce = support::json_field<std::string>(parsed, "nonce");
    auto decoded = nonce ? support::base64_decode(*nonce) : std::nullopt;
    FUZZ_CHECK(challenge.nonce == decoded.value_or(std::vector<std::uint8_t>{}));
}

void check_ready(const support::Json& parsed, std::uint16_t port) {
    auto answer = link::read_ready(parsed, port);
    if (!answer.ready) {
        // The Core's own message when it gave one, else the fixed text.
        if (!support::json_field<std::string>(parsed, "message")) FUZZ_CHECK(!answer.refusal.empty());
        FUZZ_CHECK(clean_text(answer.refusal));
        FUZZ_CHECK(answer.refused_auth == (support::json_field<std::string>(parsed, "code") == "auth"));
        return;
    }
    const auto& update = answer.update;
    if (update.name) {
        FUZZ_CHECK(clean_text(*update.name) && !update.name->empty());
        FUZZ_CHECK(support::trim_unicode(*update.name) == *update.name);
    }
    // Tailnet entries are addresses of that range written again: reading them again keeps them.
    if (update.tailnet) FUZZ_CHECK(link::tailnet_addresses(support::Json(*update.tailnet)) == *update.tailnet);
    if (update.outside) {
        for (const auto& entry : *update.outside) {
            const auto colon = entry.rfind(':');
            FUZZ_CHECK(colon != std::string::npos);
            const auto written = entry.substr(colon + 1);
            FUZZ_CHECK(!written.empty() && std::all_of(written.begin(), written.end(), [](char c) {
                return c >= '0' && c <= '9';
            }));
            FUZZ_CHECK(written == std::to_string(std::stoul(written)) && std::stoul(written) < 65536);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 47320;
    const auto text = size >= 2 ? fuzz::as_text(data + 2, size - 2) : fuzz::as_text(data, size);
    const auto parsed = support::parse_json(text);
    check_running(text, parsed);
    if (parsed) {
        check_challenge(*parsed);
        check_ready(*parsed, port);
    }
    return 0;
}
