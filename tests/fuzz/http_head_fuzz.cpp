// A Core's reply, as the bytes of a connection: the head parser, the header lines and the body rules
// of the whole-reply exchange. The same bytes are delivered in one read and in pieces the input
// picks; what the head means must not depend on where the reads break.

#include "fuzz_check.h"
#include "output/net/http.h"
#include "support/text.h"
#include "tests/net/net_test_support.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

using namespace veltaro_output::net;
using nettest::ScriptedStream;

namespace {

constexpr std::size_t kMaxBody = 1024;  // small, so that the cap is reached too

enum class Split { Whole, FromInput };

std::vector<ScriptedStream::Step> script(std::string_view input, Split split, ScriptedStream::Step end) {
    std::vector<ScriptedStream::Step> steps;
    switch (split) {
    case Split::Whole:
        if (!input.empty()) steps.emplace_back(std::string(input));
        break;
    case Split::FromInput:
        for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
            auto n = std::min(fuzz::piece_size(input, k), input.size() - at);
            steps.emplace_back(std::string(input.substr(at, n)));
            at += n;
        }
        break;
    }
    steps.push_back(std::move(end));
    return steps;
}

bool is_trimmed(std::string_view text) { return support::trim_unicode(text).size() == text.size(); }

// What the stream still holds, up to its end: the head reader reads a piece at a time, so a
// reply longer than a piece is not all read with its head.
std::string rest_of(ScriptedStream& stream) {
    std::string rest;
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        auto read = nettest::run_task(stream.read_some(buffer, std::chrono::seconds(1)), 1);
        if (read.kind != ReadOutcome::Kind::Data) return rest;
        rest.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.size));
    }
}

void check_head(std::string_view input) {
    static const std::set<std::string> kHeadFailures = {
        "Core가 연결을 닫았어요", "응답 머리말이 너무 길어요", "응답을 읽을 수 없어요"};
    const auto blank_line = input.find("\r\n\r\n");

    std::optional<support::Result<ResponseHead>> first;
    for (auto split : {Split::Whole, Split::FromInput}) {
        ScriptedStream stream(script(input, split, ScriptedStream::Closed{}));
        auto head = nettest::run_task(read_response_head(stream, std::chrono::seconds(20)), 1);
        if (!head) {
            FUZZ_CHECK(kHeadFailures.count(head.error().text) == 1);
            if (blank_line == std::string_view::npos) FUZZ_CHECK(head.error().text == "Core가 연결을 닫았어요");
        } else {
            FUZZ_CHECK(blank_line != std::string_view::npos);
            // The body starts right after the first blank line, with nothing skipped.
            const auto after = input.substr(blank_line + 4);
            const auto body_start = fuzz::as_text(head->body_start.data(), head->body_start.size());
            FUZZ_CHECK(after.starts_with(body_start));
            if (split == Split::Whole) FUZZ_CHECK(std::string(body_start) + rest_of(stream) == after);
            for (const auto& [name, value] : head->headers) {
                FUZZ_CHECK(name.find(':') == std::string::npos);
                FUZZ_CHECK(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos);
                FUZZ_CHECK(support::is_valid_utf8(name) && support::is_valid_utf8(value));
                FUZZ_CHECK(is_trimmed(name) && is_trimmed(value));
            }
        }
        if (!first) {
            first = std::move(head);
            continue;
        }
        FUZZ_CHECK(first->has_value() == head.has_value());
        if (!head) {
            FUZZ_CHECK(first->error() == head.error());
        } else {
            FUZZ_CHECK((*first)->status == head->status);
            FUZZ_CHECK((*first)->headers == head->headers);
        }
    }
}

void check_exchange(std::string_view input) {
    static const std::set<std::string> kFailures = {
        "Core가 응답하지 않아요",         "Core가 연결을 닫았어요",
        "응답 머리말이 너무 길어요",       "응답을 읽을 수 없어요",
        "음원 응답의 조각 구분이 잘못됐어요", "음원 응답의 조각 길이를 읽을 수 없어요",
        "응답 본문이 너무 길어요 (최대 1 MiB)",
    };
    HttpRequest request{std::nullopt, "127.0.0.1", 47320, "POST", "/api/pair/code/start", {}, {'{', '}'}};
    const auto blank_line = input.find("\r\n\r\n");

    // The three ends of a connection on the whole reply; pieces the input picks before a close.
    std::optional<std::uint16_t> status_by_close;
    for (auto [split, end] : {std::pair{Split::Whole, ScriptedStream::Step(ScriptedStream::Closed{})},
                              std::pair{Split::Whole, ScriptedStream::Step(ScriptedStream::Failed{"read failed"})},
                              std::pair{Split::Whole, ScriptedStream::Step(ScriptedStream::TimedOut{})},
                              std::pair{Split::FromInput, ScriptedStream::Step(ScriptedStream::Closed{})}}) {
        const bool closes = std::holds_alternative<ScriptedStream::Closed>(end);
        ScriptedStream stream(script(input, split, std::move(end)));
        auto reply = nettest::run_task(http_exchange(stream, request, NetTimings{}, kMaxBody), 1);
        if (!reply) {
            FUZZ_CHECK(kFailures.count(reply.error().text) == 1 || reply.error().text == "read failed");
            continue;
        }
        const auto& [status, body] = *reply;
        FUZZ_CHECK(blank_line != std::string_view::npos);
        FUZZ_CHECK(body.size() <= kMaxBody);
        FUZZ_CHECK(body.size() <= input.size() - blank_line - 4);  // nothing made up
        if (closes && split == Split::Whole) {
            status_by_close = status;
        } else if (closes && status_by_close) {
            FUZZ_CHECK(*status_by_close == status);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    check_head(input);
    check_exchange(input);
    return 0;
}
