#pragma once
// A Core's session end in-process: TLS with a test certificate and a WebSocket server over it. Each
// accepted connection runs the test's script, which sees the device's texts through a reader task
// (so a wait with a time limit never cancels a read) and counts its pongs.

#include "output/config/data_files.h"
#include "output/config/identity.h"
#include "output/link/timings.h"
#include "output/net/async_queue.h"
#include "support/encoding.h"
#include "support/json.h"
#include "tests/net/net_test_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// Time limits of the Core link in milliseconds, for sessions with a Core in the same process.
inline veltaro_output::link::LinkTimings short_timings() {
    veltaro_output::link::LinkTimings timings;
    timings.message_wait = 500ms;
    timings.running_tick = 50ms;
    timings.silence = 400ms;
    timings.file_checks = 100ms;
    timings.writer_wait = 500ms;
    timings.call_reply = 2s;
    timings.net.tcp_connect = 2s;
    timings.net.tls_handshake = 2s;
    return timings;
}

// Whether `sig_base64` is the identity's Ed25519 signature of `message`, checked by OpenSSL.
inline bool verify_signature(const veltaro_output::config::Identity& identity, std::string_view message,
                             std::string_view sig_base64) {
    auto sig = support::base64_decode(sig_base64);
    if (!sig || sig->size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, identity.public_key().data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

class FakeConnection : public std::enable_shared_from_this<FakeConnection> {
public:
    FakeConnection(asio::ssl::stream<asio::ip::tcp::socket> stream, std::atomic<int>& empty_pongs)
        : ws(std::move(stream)), texts(ws.get_executor()), outgoing_(ws.get_executor()), empty_pongs_(empty_pongs) {}

    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws;
    veltaro_output::net::AsyncQueue<std::string> texts;  // closed when the device's side ends
    std::atomic<int> statuses{0};                        // render_status messages, not in `texts`
    std::atomic<bool> reading_held{false};               // while set, the Core reads nothing
    std::atomic<int> device_close_code{-1};              // the code of the device's Close frame

    // Queued for the connection's writer, in order. (Plain calls: g++ 12 mishandles brace-initialised
    // temporaries inside a co_await expression.)
    void send(const support::Json& message) { outgoing_.push(message.dump()); }
    // A text as it is, for what a Json value of this process could not hold or write.
    void send_text(std::string text) { outgoing_.push(std::move(text)); }
    // Bytes written to the TLS stream as they are: frames that break the protocol's rules.
    void send_raw(std::string bytes) { outgoing_.push(std::string(kRaw) + std::move(bytes)); }
    void ping() { outgoing_.push(std::string(kPing)); }
    // Sends a Close frame after what was queued.
    void close() { outgoing_.push(std::string()); }
    // The device's next message; none after `limit` or once its side ended.
    asio::awaitable<std::optional<support::Json>> receive(std::chrono::milliseconds limit = 5s) {
        auto text = co_await veltaro_output::net::pop_within(texts, limit);
        if (!text || !*text) co_return std::nullopt;
        co_return support::parse_json(**text);
    }
    asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
        asio::steady_timer timer(ws.get_executor(), duration);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Waits until the device's side has ended (at most 10 s).
    asio::awaitable<void> until_closed() {
        for (;;) {
            auto text = co_await veltaro_output::net::pop_within(texts, 10s);
            if (!text || !*text) co_return;
        }
    }

    void start_reading() {
        ws.control_callback([self = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
            auto me = self.lock();
            if (me && kind == websocket::frame_type::pong && payload.empty()) ++me->empty_pongs_;
        });
        asio::co_spawn(ws.get_executor(), read_loop(shared_from_this()), asio::detached);
        asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }

private:
    static constexpr std::string_view kPing = "\x01";
    static constexpr std::string_view kRaw = "\x02";  // then the bytes
    veltaro_output::net::AsyncQueue<std::string> outgoing_;
    std::atomic<int>& empty_pongs_;

    static asio::awaitable<void> write_loop(std::shared_ptr<FakeConnection> self) {
        for (;;) {
            auto item = co_await self->outgoing_.pop();
            if (!item || item->empty()) break;
            if (*item == kPing) {
                co_await self->ws.async_ping("p", asio::as_tuple(asio::use_awaitable));
            } else if (item->starts_with(kRaw)) {
                co_await asio::async_write(self->ws.next_layer(), asio::buffer(item->substr(kRaw.size())),
                                           asio::as_tuple(asio::use_awaitable));
            } else {
                co_await self->ws.async_write(asio::buffer(*item), asio::as_tuple(asio::use_awaitable));
            }
        }
        co_await self->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<FakeConnection> self) {
        beast::flat_buffer buffer;
        for (;;) {
            while (self->reading_held) co_await self->sleep(5ms);
            auto [ec, n] = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            // The device's Close frame, also when the connection ended before the reply to it.
            if (ec && self->ws.reason().code != websocket::close_code::none) {
                self->device_close_code = self->ws.reason().code;
            }
            if (ec) break;
            auto text = beast::buffers_to_string(buffer.data());
            buffer.consume(n);
            // The status reporter's messages are not what these scripts are about.
            auto message = support::parse_json(text);
            if (message && message->is_object() && message->value("type", "") == "render_status") {
                ++self->statuses;
                continue;
            }
            self->texts.push(std::move(text));
        }
        self->texts.close();
    }
};

class FakeCore {
public:
    using Script = std::function<asio::awaitable<void>(FakeConnection&)>;

    explicit FakeCore(Script script, const std::string& bind = "127.0.0.1")
        : cert_(nettest::make_test_cert("core")),
          tls_(asio::ssl::context::tls_server),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(bind), 0)),
          script_(std::move(script)) {
        tls_.use_certificate_chain(asio::buffer(cert_.cert_pem));
        tls_.use_private_key(asio::buffer(cert_.key_pem), asio::ssl::context::pem);
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeCore() {
        io_.stop();
        thread_.join();
    }

    std::atomic<int> empty_pongs{0};  // Pong frames without payload from the device

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::string& fingerprint() const { return cert_.fingerprint; }
    // A registration of this Core as "core-1" at its loopback address.
    veltaro_output::config::CoreRecord record(std::string name = "Core") const {
        veltaro_output::config::CoreRecord record;
        record.core_id = "core-1";
        record.name = std::move(name);
        record.host = acceptor_.local_endpoint().address().to_string();
        record.port = port();
        record.fingerprint = fingerprint();
        return record;
    }
    int connections() const { return connections_; }
    // The Host header of every WebSocket upgrade.
    std::vector<std::string> hosts() const {
        std::lock_guard lock(mutex_);
        return hosts_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++connections_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        auto connection = std::make_shared<FakeConnection>(asio::ssl::stream<asio::ip::tcp::socket>(std::move(socket), tls_),
                                                           empty_pongs);
        auto [tls_ec] = co_await connection->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                            asio::as_tuple(asio::use_awaitable));
        if (tls_ec) co_return;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        auto [read_ec, n] = co_await beast::http::async_read(connection->ws.next_layer(), buffer, request,
                                                             asio::as_tuple(asio::use_awaitable));
        if (read_ec || request.target() != "/api/ws") co_return;
        {
            std::lock_guard lock(mutex_);
            hosts_.emplace_back(request[beast::http::field::host]);
        }
        auto [accept_ec] = co_await connection->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) co_return;
        connection->start_reading();
        co_await script_(*connection);
        // The script's end closes the connection the way the Core would.
        connection->close();
    }

    nettest::TestCert cert_;
    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    Script script_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
};

// What the Core saw of the device, written by the script's thread.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> texts;
    void add(std::string text) {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(text));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

inline asio::awaitable<std::optional<std::string>> receive_text(FakeConnection& c, Seen& seen,
                                                                std::chrono::milliseconds limit = 5s) {
    auto text = co_await veltaro_output::net::pop_within(c.texts, limit);
    if (!text || !*text) co_return std::nullopt;
    seen.add(**text);
    co_return **text;
}

inline support::Json challenge(std::string core_id = "core-1", std::string nonce = "bm9uY2U=") {
    return {{"type", "challenge"}, {"nonce", std::move(nonce)}, {"coreId", std::move(core_id)}};
}

// Challenge, auth, ready, then the answer to renderer_attach.
inline asio::awaitable<void> authenticate(FakeConnection& c, Seen& seen, support::Json ready) {
    c.send(challenge());
    co_await receive_text(c, seen);
    c.send(ready);
    auto call = co_await receive_text(c, seen);
    if (!call) co_return;
    auto id = support::parse_json(*call).value_or(support::Json{})["id"];
    c.send({{"type", "result"}, {"id", id}, {"ok", {{"zoneId", "z-1"}}}});
}

inline asio::awaitable<void> authenticate(FakeConnection& c, Seen& seen) {
    support::Json ready = {{"type", "ready"}, {"token", "tok-secret-1"}};
    co_await authenticate(c, seen, std::move(ready));
}

}  // namespace linktest
