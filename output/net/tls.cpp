/*
 * Opens a TLS connection in stages, each of which can end the attempt with its own user text:
 * context, name lookup, TCP connect, handshake. The certificate decision is handed to a Pinned
 * object that OpenSSL reaches through a callback, and that object also remembers what was
 * presented, which later decides how a failed handshake is explained. Lookup and connect share one
 * time budget; the handshake has its own. The lookup's timer and answer rely on the caller's
 * executor running one handler at a time.
 */
#include "output/net/tls.h"

#include "output/net/address.h"
#include "output/net/async.h"
#include "support/core_constants.h"
#include "support/log.h"
#include "support/unique_handle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <fcntl.h>

namespace veltaro_output::net {

namespace {

constexpr std::string_view kLogTarget = "veltaro_output::net";

std::string no_answer(std::string_view address) { return fmt::format("{}에 연결할 수 없어요 (응답 없음)", address); }
std::string cannot_connect(std::string_view address, std::string_view reason) {
    return fmt::format("{}에 연결할 수 없어요 ({})", address, reason);
}
constexpr const char* kHandshakeTimedOut = "Core가 응답하지 않아요";
std::string other_certificate(std::string_view address) {
    return fmt::format("{}에서 답한 서버의 인증서가 등록한 Core와 달라요. Core를 다시 설치했으면 다시 등록해 주세요.",
                       address);
}
std::string other_server(std::string_view address) {
    return fmt::format("{}에서 Veltaro Core가 아닌 다른 서버가 응답해요.", address);
}

using OpenSslBytes = support::UniqueHandle<unsigned char, [](unsigned char* p) { OPENSSL_free(p); }>;

// OpenSSL calls this in place of its chain verification; SSL_VERIFY_PEER makes a refusal end the
// handshake. The certificate is borrowed (get0).
int verify_trampoline(X509_STORE_CTX* store, void* arg) {
    // The pointer given to SSL_CTX_set_cert_verify_callback in client_context; the context's own
    // reference keeps it valid.
    auto* pinned = static_cast<Pinned*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!cert) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    // Starts out null, which makes i2d_X509 allocate the buffer itself; the handle releases it
    // with OPENSSL_free on every return.
    OpenSslBytes der;
    int length = i2d_X509(cert, der.out());
    if (length <= 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    auto verdict = pinned->verify_pinned_certificate({der.get(), static_cast<std::size_t>(length)});
    if (!verdict) {
        support::log_debug(kLogTarget, "TLS: {}", verdict.error().text);
        // The refusal reaches connect_core just as a failed handshake, so the reason is read back
        // from the verifier's seen().
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

// The SSL_CTX (kept alive by every SSL made from it) owns a reference to its verifier, so the
// verifier outlives any handshake, renegotiation included, wherever the stream is moved.
void free_pinned(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    // OpenSSL also runs this for a context whose slot was never filled; ptr is then null and the
    // delete does nothing.
    delete static_cast<std::shared_ptr<Pinned>*>(ptr);
}

int pinned_ex_index() {
    // An index is registered for the whole process, so it is taken once and reused for each
    // context.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pinned);
    return index;
}

support::Result<asio::ssl::context> client_context(const std::shared_ptr<Pinned>& pinned) {
    try {
        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX* ctx = context.native_handle();
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
            return support::fail("TLS 1.2/1.3 설정을 쓸 수 없어요");
        }
        // A heap copy of the shared_ptr, because the slot holds a plain pointer. Once
        // SSL_CTX_set_ex_data succeeds, free_pinned owns the copy; until then it must be deleted
        // here.
        auto* owner = new std::shared_ptr<Pinned>(pinned);
        if (SSL_CTX_set_ex_data(ctx, pinned_ex_index(), owner) != 1) {
            delete owner;
            return support::fail("TLS 설정을 만들 수 없어요");
        }
        // Sets the mode only. Without SSL_VERIFY_PEER a client would carry on after the callback's
        // refusal.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, verify_trampoline, pinned.get());
        return context;
    } catch (const boost::system::system_error& e) {
        return support::fail(e.code().message());
    }
}

using Resolved = std::tuple<boost::system::error_code, asio::ip::tcp::resolver::results_type>;

// Literal addresses need no lookup; names go to the system resolver unchanged. Its lookup cannot be
// interrupted: one still running at the limit is left to end on its own and its answer dropped.
asio::awaitable<std::optional<Resolved>> resolve(const std::string& host, std::uint16_t port,
                                                 std::chrono::steady_clock::duration limit) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    // A literal address skips the resolver but returns the same result type, so the caller has one
    // path.
    if (!ec) {
        co_return Resolved{ec, asio::ip::tcp::resolver::results_type::create(asio::ip::tcp::endpoint(literal, port),
                                                                            host, std::to_string(port))};
    }
    // The answer, and a timer that the answer cancels: the wait ends with the answer or the limit.
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& executor) : done(executor) {}
        asio::steady_timer done;
        std::optional<Resolved> answer;
    };
    auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(executor);
    // Set before the lookup starts, so the limit counts from here.
    lookup->done.expires_after(limit);
    // Destroyed with its lookup running, the resolver lets the lookup end with operation_aborted.
    asio::ip::tcp::resolver resolver(executor);
    // The handler shares ownership of Lookup, so an answer arriving after this coroutine has
    // finished still writes to live memory.
    resolver.async_resolve(host, std::to_string(port),
                           [lookup](boost::system::error_code ec, asio::ip::tcp::resolver::results_type results) {
                               lookup->answer.emplace(ec, std::move(results));
                               lookup->done.cancel();
                           });
    // Nothing suspends between starting the lookup and this wait, so on a strand the handler can't
    // cancel the timer before it is being waited on; such a cancel would be lost and the full
    // limit would pass. as_tuple returns the cancellation as a value instead of throwing it.
    co_await lookup->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // Empty means the limit passed; a lookup that failed in time returns its error code inside the
    // answer.
    co_return std::exchange(lookup->answer, std::nullopt);
}

}  // namespace

asio::awaitable<support::Result<CoreConnection>> connect_core(std::string host, std::uint16_t port,
                                                              std::optional<std::string> pin, NetTimings timings) {
    co_return co_await connect_core(std::move(host), port, std::make_shared<Pinned>(std::move(pin), standard_tls_provider()),
                                    timings);
}

asio::awaitable<support::Result<CoreConnection>> connect_core(std::string host, std::uint16_t port,
                                                              std::shared_ptr<Pinned> pinned, NetTimings timings) {
    const auto address = format_host_port(host, port);
    // Refers into the verifier, which the coroutine's own shared_ptr parameter keeps alive.
    const auto& pin = pinned->want;
    auto context = client_context(pinned);
    if (!context) co_return std::unexpected(context.error());

    auto executor = co_await asio::this_coro::executor;
    // One deadline for lookup and connect together: with 6000 ms, a lookup that takes 4000 leaves
    // 2000 for connecting.
    const auto tcp_deadline = std::chrono::steady_clock::now() + timings.tcp_connect;
    auto resolved = co_await resolve(host, port, timings.tcp_connect);
    if (!resolved) co_return support::fail(no_answer(address));
    auto [resolve_ec, endpoints] = std::move(*resolved);
    if (resolve_ec) co_return support::fail(cannot_connect(address, resolve_ec.message()));

    // From here on, returning a failure destroys this local stream and so closes its socket.
    TlsStream stream(executor, *context);
    // Tries the endpoints in turn until one accepts, all within the remaining time.
    auto connected = co_await with_timeout(asio::async_connect(stream.next_layer(), endpoints, asio::deferred),
                                           tcp_deadline - std::chrono::steady_clock::now());
    if (!connected) co_return support::fail(no_answer(address));
    if (auto ec = std::get<0>(*connected)) co_return support::fail(cannot_connect(address, ec.message()));

    boost::system::error_code ignored;
    // Sends small writes at once instead of holding them back to be merged; a failure here costs
    // only delay, so it is ignored.
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    // A program the process starts (alsa-lib's pipe plugin, say) must not inherit the connection.
    ::fcntl(stream.next_layer().native_handle(), F_SETFD, FD_CLOEXEC);

    // The name sent is the fixed one, whatever host was dialled. OpenSSL copies it, so the
    // temporary string may end with this statement.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), std::string(support::kCoreServerName).c_str())) {
        co_return support::fail(cannot_connect(address, "SNI"));
    }
    auto handshake = co_await with_timeout(stream.async_handshake(TlsStream::client, asio::deferred),
                                           timings.tls_handshake);
    if (!handshake) co_return support::fail(kHandshakeTimedOut);
    if (auto ec = std::get<0>(*handshake)) {
        support::log_debug(kLogTarget, "TLS handshake with {} failed: {}", address, ec.message());
        auto seen = pinned->seen();
        // Must come before the category test: a certificate refused by the verifier also surfaces
        // as an OpenSSL error and would otherwise be reported as a different server.
        if (pin && seen && *seen != *pin) co_return support::fail(other_certificate(address));
        if (ec.category() == asio::error::get_ssl_category()) co_return support::fail(other_server(address));
        // A peer that closes during the handshake is a connection failure, not another server.
        if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
        co_return support::fail(cannot_connect(address, ec.message()));
    }
    co_return CoreConnection{std::move(stream), pinned->seen().value_or("")};
}

}  // namespace veltaro_output::net
