/*
 * Makes one authenticated call to the Core over a connection of its own and turns every outcome
 * into a status with a text for the user. The blocking entry point starts a coroutine on a strand,
 * which runs the exchange under an overall limit. Inside, the steps depend on each other: the
 * challenge supplies the nonce to sign, and the call goes out only after the Core has answered
 * "ready".
 */
#include "output/link/unpair.h"

#include "output/link/controller.h"
#include "output/link/session.h"
#include "output/link/websocket.h"
#include "output/net/async.h"
#include "output/net/runtime.h"
#include "output/net/text_filters.h"
#include "support/encoding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace veltaro_output::link {

namespace asio = boost::asio;

namespace {

// Stands for a timeout as well as for a connection that closed or failed while a message was
// awaited.
constexpr const char* kNoAnswer = "Core가 응답하지 않아요";
constexpr const char* kAuthFailed = "인증에 실패했어요";
constexpr const char* kNotRemoved = "해제하지 못했어요";
constexpr const char* kNotBase64 = "Core의 응답에 올바르지 않은 base64 값이 있어요";

// The id must be a JSON integer: 1 matches, while "1" and 1.0 do not.
bool is_result_one(const support::Json& message) {
    if (support::json_field<std::string>(message, "type") != "result" || !message.contains("id")) return false;
    const auto& id = message["id"];
    return id.is_number_integer() && id.get<std::int64_t>() == 1;
}

// Takes its arguments by value, so the coroutine owns them across its suspensions.
asio::awaitable<support::Status> exchange(config::CoreRecord record, config::Identity identity, LinkTimings timings) {
    // The stored address only: no rediscovery, no other address.
    auto connection = co_await net::connect_core(record.host, record.port, record.fingerprint, timings.net);
    if (!connection) co_return std::unexpected(connection.error());
    auto opened = co_await open_websocket(std::move(*connection), record.port, timings);
    if (!opened) co_return std::unexpected(opened.error());
    std::shared_ptr<CoreSocket> socket = std::move(*opened);
    // Dropped without a Close frame, however the exchange ends.
    struct Drop {
        CoreSocket& socket;
        // The reading coroutine holds its own shared pointer, so releasing ours would not close
        // the connection. Closing it here makes the pending read fail, which lets the reader
        // finish.
        ~Drop() { socket.drop(); }
    } drop{*socket};

    auto challenge = co_await next_json_message(*socket, timings.message_wait);
    if (!challenge) co_return support::fail(kNoAnswer);
    auto nonce = support::base64_decode(support::json_field<std::string>(*challenge, "nonce").value_or(""));
    if (!nonce) co_return support::fail(kNotBase64);
    auto sent = co_await send_text(*socket, auth_message(identity, identity.device_id(), *nonce, record.core_id));
    if (!sent) co_return sent;

    auto ready = co_await next_json_message(*socket, timings.message_wait);
    if (!ready) co_return support::fail(kNoAnswer);
    // Any other type ends the exchange, with the Core's own message if it has one. Control
    // characters are stripped because the text comes from the peer.
    if (support::json_field<std::string>(*ready, "type") != "ready") {
        auto message = support::json_field<std::string>(*ready, "message");
        co_return support::fail(message ? net::strip_control_chars(*message) : kAuthFailed);
    }
    const support::Json call = {{"id", 1}, {"method", "device_unpair"}, {"params", support::Json::object()},
                                {"type", "call"}};
    sent = co_await send_text(*socket, compact_json(call));
    if (!sent) co_return sent;

    // Each skipped message starts a fresh message_wait, so a Core that keeps sending other
    // messages could hold this loop open; only the limit in bounded ends it then.
    for (;;) {
        auto message = co_await next_json_message(*socket, timings.message_wait);
        if (!message) co_return support::fail(kNoAnswer);
        if (!is_result_one(*message)) continue;  // a render, another call's result, anything else
        // A missing or null error counts as success. An error that is not a string gives the
        // general text.
        if (message->contains("error") && !(*message)["error"].is_null()) {
            const auto& error = (*message)["error"];
            co_return support::fail(error.is_string() ? net::strip_control_chars(error.get<std::string>())
                                                      : kNotRemoved);
        }
        co_return support::Status{};
    }
}

asio::awaitable<support::Status> bounded(config::CoreRecord record, config::Identity identity, LinkTimings timings,
                                         std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    // Started on the caller's executor, so the exchange stays on the same strand. With a limit of
    // 5 s and a message_wait of 10 s, a silent Core is given up after 5 s.
    auto outcome = co_await net::with_timeout(
        asio::co_spawn(executor, exchange(std::move(record), std::move(identity), timings), asio::deferred), limit);
    if (!outcome) co_return support::fail(kNoAnswer);
    auto [error, status] = std::move(*outcome);
    // An exception thrown by the exchange arrives here as a value and is reported like silence.
    if (error) co_return support::fail(kNoAnswer);
    co_return status;
}

}  // namespace

// The record and the identity are copied into the coroutine. The wait on the future holds the
// calling thread, so a runtime worker here could block the very work it waits for.
support::Status unpair_device(net::Runtime& runtime, const config::CoreRecord& record,
                              const config::Identity& identity, std::chrono::milliseconds limit,
                              const LinkTimings& timings) {
    return asio::co_spawn(asio::make_strand(runtime.io()), bounded(record, identity, timings, limit),
                          asio::use_future)
        .get();
}

}  // namespace veltaro_output::link
