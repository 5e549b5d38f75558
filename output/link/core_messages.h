#pragma once
// The Core's messages to a session, read into plain values: what a `challenge` asks the device to
// sign, what `ready` brings (or why the Core refused in its place), and what a message of the
// running session means. Nothing here does I/O (but one log line) or touches the controller: the
// session acts on it.

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro_output::link {

// What `ready` brings for the registration; an absent field leaves the stored one.
struct RecordUpdate {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> tailnet;  // also when empty
    std::optional<std::vector<std::string>> outside;  // an empty list keeps the stored one

    bool operator==(const RecordUpdate&) const = default;
};

// A text of the Core as JSON; none when it is not JSON, or when it nests deeper than any message
// of the protocol, which is logged.
std::optional<support::Json> parse_core_message(std::string_view text);

// The elements that are dotted-decimal IPv4 addresses in 100.64.0.0/10, written again.
std::vector<std::string> tailnet_addresses(const support::Json& array);
// Each text element as host:port (an IPv6 host in brackets), taken unchanged otherwise.
std::vector<std::string> host_port_list(const support::Json& array, std::uint16_t port);

struct Challenge {
    std::vector<std::uint8_t> nonce;     // no bytes when missing or not base64
    std::optional<std::string> core_id;  // as the Core wrote it
};
Challenge read_challenge(const support::Json& message);

// The answer to `auth`: `ready`, or a refusal.
struct ReadyAnswer {
    bool ready = false;
    std::optional<std::string> token;  // ready
    RecordUpdate update;               // ready
    std::string refusal;               // otherwise: the Core's message, filtered, or the fixed text
    bool refused_auth = false;         // otherwise: the Core refused with code "auth"
};
ReadyAnswer read_ready(const support::Json& answer, std::uint16_t registration_port);

// A text of the running session.
struct RunningMessage {
    enum class Kind {
        Ignored,  // not a Core message (parse_core_message), not an object, no type, or nothing the
                  // device acts on
        Revoked,  // an `error` with code "revoked"
        Render,   // queued for the commands
        Result,   // the answer to a call
    };
    Kind kind = Kind::Ignored;
    support::Json message;            // Render: the whole message
    bool supersedes = false;          // Render: a `play` or `stop`, which overtakes earlier ones
    std::uint64_t call_id = 0;        // Result: 0 when missing or not a whole number
    std::optional<support::Json> error;  // Result: a present, non-null `error`
    support::Json ok;                 // Result: `ok`, null when missing
};
RunningMessage read_running_message(std::string_view text);

}  // namespace veltaro_output::link
