#include "output/link/websocket.h"

#include "output/link/core_messages.h"
#include "output/net/async.h"
#include "support/core_constants.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

namespace veltaro_output::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// The Core's messages are small JSON objects; anything larger is not a message of the Core.
constexpr std::size_t kMessageLimit = 4 * 1024 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr const char* kTooBig = "Core가 보낸 메시지가 너무 커요 (4 MiB 초과)";
constexpr const char* kAgainstTheRules = "Core가 WebSocket 규칙에 어긋난 프레임을 보냈어요 ({})";

Frame read_failure(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) return {Frame::Kind::Close, {}};
    // The WebSocket client has already answered with the rule's close code.
    if (ec == websocket::condition::protocol_violation) {
        return {Frame::Kind::Failed, fmt::format(kAgainstTheRules, ec.message())};
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
        return {Frame::Kind::Ended, {}};
    }
    return {Frame::Kind::Failed, ec.message()};
}

// Reads each message in pieces and counts it: the WebSocket client's own limit would fail the
// connection itself, mid-read, and report whatever its TLS teardown ran into.
asio::awaitable<void> read_frames(std::shared_ptr<CoreSocket> socket) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await socket->ws.async_read_some(buffer, kReadPiece, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            socket->frames.push(read_failure(ec));
            break;
        }
        if (buffer.size() > kMessageLimit) {
            // The writer closes with this code; nothing reads meanwhile but its closing handshake.
            socket->close_code = websocket::close_code::too_big;
            socket->frames.push({Frame::Kind::Failed, kTooBig});
            break;
        }
        if (!socket->ws.is_message_done()) continue;
        Frame frame{socket->ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                    beast::buffers_to_string(buffer.data())};
        buffer.consume(buffer.size());
        socket->frames.push(std::move(frame));
    }
    socket->frames.close();
}

}  // namespace

CoreSocket::CoreSocket(net::TlsStream stream) : ws(std::move(stream)), frames(ws.get_executor()) {}

void CoreSocket::drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
}

asio::awaitable<support::Result<std::shared_ptr<CoreSocket>>> open_websocket(net::CoreConnection connection,
                                                                            std::uint16_t port,
                                                                            const LinkTimings& timings) {
    auto socket = std::make_shared<CoreSocket>(std::move(connection.stream));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = timings.message_wait;  // the upgrade and the closing handshake
    timeout.idle_timeout = websocket::stream_base::none();  // silence is the session's own rule
    timeout.keep_alive_pings = false;
    socket->ws.set_option(timeout);
    socket->ws.read_message_max(0);  // read_frames counts each message itself
    socket->ws.auto_fragment(false);
    socket->ws.text(true);

    auto [ec] = co_await socket->ws.async_handshake(fmt::format("{}:{}", support::kCoreServerName, port), "/api/ws",
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
        socket->drop();
        co_return support::fail(ec.message());
    }
    // Pings and pongs arrive only inside a read; the session answers each Ping itself.
    std::weak_ptr<CoreSocket> weak = socket;
    socket->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto self = weak.lock();
        if (!self) return;
        if (kind == websocket::frame_type::ping) self->frames.push({Frame::Kind::Ping, {}});
        if (kind == websocket::frame_type::pong) self->frames.push({Frame::Kind::Pong, {}});
    });
    asio::co_spawn(socket->ws.get_executor(), read_frames(socket), asio::detached);
    co_return socket;
}

asio::awaitable<std::optional<support::Json>> next_json_message(CoreSocket& socket, std::chrono::milliseconds limit) {
    for (;;) {
        auto frame = co_await net::pop_within(socket.frames, limit);
        if (!frame || !*frame) co_return std::nullopt;
        switch ((*frame)->kind) {
        case Frame::Kind::Text:
            co_return parse_core_message((*frame)->text);
        case Frame::Kind::Binary:
        case Frame::Kind::Ping:
        case Frame::Kind::Pong:
            continue;  // with a new limit
        case Frame::Kind::Close:
        case Frame::Kind::Ended:
        case Frame::Kind::Failed:
            co_return std::nullopt;
        }
    }
}

asio::awaitable<support::Status> send_text(CoreSocket& socket, const std::string& text) {
    auto [ec, size] = co_await socket.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(ec.message());
    co_return support::Status{};
}

}  // namespace veltaro_output::link
