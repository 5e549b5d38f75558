#pragma once
// The session's WebSocket over a pinned TLS connection (Asio and Beast; include from .cpp files).
// One reader task per connection reads every frame and pushes it onto a queue, so waits with a
// time limit never cancel a WebSocket read (a cancelled read leaves the stream unusable). Every
// operation of the connection runs on the strand the connection was made on.

#include "output/link/timings.h"
#include "output/net/async_queue.h"
#include "output/net/tls.h"
#include "support/error.h"
#include "support/json.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace veltaro_output::link {

struct Frame {
    enum class Kind {
        Text,
        Binary,
        Ping,
        Pong,
        Close,   // the Core's Close frame
        Ended,   // the stream ended without one
        Failed,  // a stream error; `text` is the WebSocket client's text
    };
    Kind kind = Kind::Text;
    std::string text;
};

// The TLS stream under the session's WebSocket; only its teardown is its own. The WebSocket client
// ends every connection it closes or fails (a Core that broke the protocol's rules) with a
// teardown, and reports the teardown's failure in place of why it ended: a Core that answers the
// Close frame before its close_notify makes OpenSSL's shutdown fail every time. This teardown shuts
// TLS and TCP down the same way but never fails, so the reason stands.
class CoreTlsStream {
public:
    using executor_type = net::TlsStream::executor_type;
    using next_layer_type = net::TlsStream;

    explicit CoreTlsStream(net::TlsStream stream) : stream_(std::move(stream)) {}

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    next_layer_type& next_layer() noexcept { return stream_; }
    const next_layer_type& next_layer() const noexcept { return stream_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return stream_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return stream_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    net::TlsStream stream_;
};

namespace detail {
struct QuietTeardown {
    boost::beast::role_type role;
    CoreTlsStream& stream;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
        if (started) return self.complete({});  // whatever the shutdown ran into
        started = true;
        boost::beast::async_teardown(role, stream.next_layer(), std::move(self));
    }
};
}  // namespace detail

// Found by the WebSocket client through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, CoreTlsStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(detail::QuietTeardown{role, stream}, handler,
                                                                         stream);
}

using WsStream = boost::beast::websocket::stream<CoreTlsStream>;

class CoreSocket {
public:
    explicit CoreSocket(net::TlsStream stream);

    WsStream ws;
    // Filled by the reader task; its last item is Close, Ended or Failed, after which it closes.
    net::AsyncQueue<Frame> frames;

    // The code of the Close frame the writer sends at the end; the reader sets it when the Core broke
    // a rule. Touched on the connection's strand only.
    boost::beast::websocket::close_code close_code = boost::beast::websocket::close_code::normal;

    // Closes the TCP connection without a Close frame: the reader ends, and so does any write.
    void drop();
};

// The WebSocket handshake for wss://<fixed server name>:<port>/api/ws over the connection, then the
// reader task. Failure: the WebSocket client's text.
boost::asio::awaitable<support::Result<std::shared_ptr<CoreSocket>>> open_websocket(net::CoreConnection connection,
                                                                                   std::uint16_t port,
                                                                                   const LinkTimings& timings);

// The next JSON text, skipping frames that are not text; each frame waited for at most `limit`.
// None on a time-out, the end of the stream, an error or a text that is not JSON.
boost::asio::awaitable<std::optional<support::Json>> next_json_message(CoreSocket& socket,
                                                                       std::chrono::milliseconds limit);

// One Text frame, written and flushed. Failure: the WebSocket client's text.
boost::asio::awaitable<support::Status> send_text(CoreSocket& socket, const std::string& text);

}  // namespace veltaro_output::link
