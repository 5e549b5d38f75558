#pragma once
// Test seams of the network layer: running one task to its end, a scripted byte stream, generated
// certificates and a small in-process server that plays a Core (or something that is not one).

#include "output/net/byte_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace nettest {

namespace asio = boost::asio;
using veltaro_output::net::ReadOutcome;

// Runs one task on a strand of a fresh io_context with `threads` threads (the caller's among them)
// until it ends, as the runtime runs the network code: several workers, each stream's operations on
// one strand (and under ThreadSanitizer, whatever they share unguarded shows). A fuzz target, which
// runs tasks by the thousand, asks for one thread: starting more for each would take most of its time.
template <typename T>
T run_task(asio::awaitable<T> task, int threads = 4) {
    asio::io_context io;
    auto result = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
    return result.get();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Plays a list of read results in order; a data step larger than the reader's buffer is handed out
// over several reads. After the script: the peer has closed. Records what was written.
class ScriptedStream final : public veltaro_output::net::ByteStream {
public:
    struct Closed {};
    struct TimedOut {};
    struct Failed {
        std::string text;
    };
    using Step = std::variant<std::string, Closed, TimedOut, Failed>;

    explicit ScriptedStream(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

    // Every byte of `text` as its own read.
    static std::vector<Step> byte_by_byte(std::string_view text) {
        std::vector<Step> steps;
        for (char c : text) steps.emplace_back(std::string(1, c));
        return steps;
    }

    asio::awaitable<ReadOutcome> read_some(std::span<std::uint8_t> buffer, std::chrono::milliseconds limit) override {
        ++reads;
        last_limit = limit;
        if (steps_.empty()) co_return ReadOutcome::closed();
        auto step = std::move(steps_.front());
        steps_.pop_front();
        if (auto* data = std::get_if<std::string>(&step)) {
            auto n = std::min(buffer.size(), data->size());
            std::copy_n(data->begin(), n, buffer.begin());
            if (n < data->size()) steps_.emplace_front(data->substr(n));
            co_return ReadOutcome::data(n);
        }
        if (std::holds_alternative<TimedOut>(step)) co_return ReadOutcome::timed_out();
        if (auto* failed = std::get_if<Failed>(&step)) co_return ReadOutcome::failed(failed->text);
        co_return ReadOutcome::closed();
    }

    asio::awaitable<support::Status> write_all(std::span<const std::uint8_t> bytes) override {
        written.append(bytes.begin(), bytes.end());
        co_return support::Status{};
    }

    std::size_t steps_left() const { return steps_.size(); }

    std::string written;
    int reads = 0;
    std::chrono::milliseconds last_limit{0};

private:
    std::deque<Step> steps_;
};

// A self-signed P-256 certificate made for the test, with its fingerprint computed by OpenSSL.
struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    std::string fingerprint;
};

inline TestCert make_test_cert(const std::string& common_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (!key || X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("test certificate");

    TestCert out;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        out.fingerprint += kHex[digest[i] >> 4];
        out.fingerprint += kHex[digest[i] & 15];
    }
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return text;
    };
    out.cert_pem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    out.key_pem = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// A server on 127.0.0.1 that plays one role for every connection it accepts.
class TestServer {
public:
    enum class Mode {
        Tls,          // TLS with the given certificate; reads one HTTP request and sends `reply`
        NotTls,       // answers the TLS hello with a plain HTTP error
        CloseAtOnce,  // takes the TLS hello and closes without answering
        Silent,       // accepts and never answers
    };

    TestServer(Mode mode, TestCert cert = {}, std::string reply = {})
        : mode_(mode), cert_(std::move(cert)), reply_(std::move(reply)),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), [](std::exception_ptr) {});
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The last request head and body received (Tls mode).
    std::string last_request() const {
        std::lock_guard lock(mutex_);
        return last_request_;
    }
    // The server name the last TLS client presented (Tls mode).
    std::string last_server_name() const {
        std::lock_guard lock(mutex_);
        return last_server_name_;
    }

    std::atomic<bool> tls12_only{false};  // Tls mode: the server offers TLS 1.2 and nothing newer

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), [](std::exception_ptr) {});
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        switch (mode_) {
        case Mode::CloseAtOnce: {
            // Reading the hello first makes the close a clean end of stream, not a reset.
            std::array<char, 4096> hello;
            co_await socket.async_read_some(asio::buffer(hello), asio::use_awaitable);
            socket.close();
            co_return;
        }
        case Mode::Silent:
            held_.push_back(std::move(socket));
            co_return;
        case Mode::NotTls: {
            std::array<char, 1024> hello;
            co_await socket.async_read_some(asio::buffer(hello), asio::use_awaitable);
            std::string_view answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
            co_return;
        }
        case Mode::Tls:
            break;
        }
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.use_certificate_chain(asio::buffer(cert_.cert_pem));
        context.use_private_key(asio::buffer(cert_.key_pem), asio::ssl::context::pem);
        if (tls12_only) SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        {
            const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mutex_);
            last_server_name_ = name ? name : "";
        }
        asio::streambuf buffer;
        auto head_size = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
        buffer.consume(head_size);
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (buffer.size() < length) {
            co_await asio::async_read(stream, buffer, asio::transfer_exactly(length - buffer.size()), asio::use_awaitable);
        }
        std::string body(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        {
            std::lock_guard lock(mutex_);
            last_request_ = head + body;
        }
        co_await asio::async_write(stream, asio::buffer(reply_), asio::use_awaitable);
        boost::system::error_code ignored;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    }

    Mode mode_;
    TestCert cert_;
    std::string reply_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<asio::ip::tcp::socket> held_;
    mutable std::mutex mutex_;
    std::string last_request_;
    std::string last_server_name_;
    std::thread thread_;
};

}  // namespace nettest
