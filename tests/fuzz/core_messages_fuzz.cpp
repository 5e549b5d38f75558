// What a Core sends in a session: the challenge, the answer to `auth` (ready or a refusal), and the
// messages of the running session (render, result, error), a render command down to the keys its
// command reads (play settings, positions, sound settings). Any text must be read without a crash,
// and what reaches the registration, the log, the commands or the player must keep its rules.
// A text nested deeper than the limit is refused before it is built, whatever it holds.
// Input: two bytes of registration port, then the message text.

#include "fuzz_check.h"
#include "output/link/core_messages.h"
#include "output/link/render_fields.h"
#include "output/net/address.h"
#include "output/player/dsp_settings.h"
#include "support/encoding.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

using namespace veltaro_output;
using link::RunningMessage;

namespace {

bool clean_text(std::string_view text) { return support::is_valid_utf8(text) && !fuzz::has_control_chars(text); }

// The key's value when it is a non-negative integer, else 0.
std::uint64_t integer_or_zero(const support::Json& command, std::string_view key) {
    if (!command.is_object() || !command.contains(key)) return 0;
    const auto& value = command[std::string(key)];
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return 0;
}

// How deep a value nests (a scalar is 0), counted without recursion: the values here may be deep.
std::size_t nesting(const support::Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const support::Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& element : *at) pending.emplace_back(&element, depth + 1);
    }
    return deepest;
}

bool within(float value, float low, float high) { return std::isfinite(value) && value >= low && value <= high; }

// A position from milliseconds: never negative, exact, or the largest one for what lies beyond it.
void check_position(const link::RenderCommand& command, std::string_view key) {
    using std::chrono::nanoseconds;
    const std::uint64_t ms = link::unsigned_or_zero(command, key);
    FUZZ_CHECK(ms == integer_or_zero(command, key));
    const nanoseconds position = link::from_ms(ms);
    FUZZ_CHECK(position >= nanoseconds::zero());
    if (position != nanoseconds::max()) {
        FUZZ_CHECK(std::chrono::duration_cast<std::chrono::milliseconds>(position).count() ==
                   static_cast<std::int64_t>(ms));
    } else {
        FUZZ_CHECK(ms >= static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000));
    }
}

void check_sound_settings(const support::Json& settings) {
    const auto dsp = player::dsp_settings_from_json(settings);
    const bool banded = settings.is_object() && settings.contains("bands") && settings["bands"].is_array();
    FUZZ_CHECK(dsp.bands.size() == (banded ? std::min<std::size_t>(settings["bands"].size(), 32) : 0));
    for (const auto& band : dsp.bands) {
        FUZZ_CHECK(within(band.freq, 10, 24000) && within(band.gain_db, -24, 24) && within(band.q, 0.1f, 20));
        FUZZ_CHECK(band.kind <= 2);
    }
    FUZZ_CHECK(within(dsp.preamp_db, -30, 12) && within(dsp.balance_db, -10, 10) && within(dsp.headroom_db, -12, 0));
    FUZZ_CHECK(dsp.volume_db == 0 && !dsp.convolution);
    if (dsp.crossfeed) {
        FUZZ_CHECK(within(dsp.crossfeed->cutoff_hz, 1, 24000) && std::isfinite(dsp.crossfeed->level_db));
    }
}

// Every key a command reads, whatever its `cmd`: each command reads its own keys the same way.
void check_render(const link::RenderCommand& command) {
    const auto settings = link::play_settings(command);
    FUZZ_CHECK(settings.token == integer_or_zero(command, "token"));
    FUZZ_CHECK(settings.crossfade_ms == std::min<std::uint64_t>(integer_or_zero(command, "crossfade_ms"), 10000));
    FUZZ_CHECK(settings.gain_db.has_value() == (command.contains("gain_db") && command["gain_db"].is_number()));
    if (settings.gain_db) FUZZ_CHECK(!std::isnan(*settings.gain_db));
    check_position(command, "start_ms");
    check_position(command, "ms");
    const auto sound = link::dsp_settings_of(command);
    FUZZ_CHECK(command.contains("settings") ? sound == command["settings"] : sound.is_null());
    check_sound_settings(sound);
}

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
        FUZZ_CHECK(link::text_of(message.message, "cmd") == cmd);
        check_render(message.message);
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
    // Parsing and destroying are iterative, so the unbounded parse is safe here and tells the depth.
    // That parse ends the text at a NUL, which no JSON text holds.
    const auto whole = support::Json::parse(text, nullptr, false);
    const bool malformed = whole.is_discarded() || text.find('\0') != std::string_view::npos;
    const bool too_deep = !malformed && nesting(whole) > support::kJsonDepthLimit;
    FUZZ_CHECK(parsed.has_value() == (!malformed && !too_deep));
    check_running(text, parsed);
    if (parsed) {
        check_challenge(*parsed);
        check_ready(*parsed, port);
    }
    return 0;
}
