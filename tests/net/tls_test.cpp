/*
 * Connects to real sockets, mostly a TestServer on the loopback address, to check when a
 * connection is accepted, which certificate was seen and what each failure says. Most cases go
 * through connect_to, which runs connect_core to its end and then asks the verifier for the
 * fingerprint it met. Failures are told apart by stage: name lookup, TCP connection, TLS handshake
 * and pin. The last test sends a full request over such a connection. Ports are chosen by the
 * system, so expected texts are put together at run time.
 */
#include "net_test_support.h"

#include "output/net/http.h"
#include "output/net/pinned.h"
#include "output/net/tls.h"
#include "output/net/async.h"
#include "output/net/runtime.h"
#include "tests/common/hanging_lookup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace veltaro_output::net;
using nettest::TestServer;

namespace {

// Short enough that the silent server's case ends soon, long enough for a handshake under the
// sanitizers on a busy machine (300 ms ran out there).
NetTimings short_timings() {
    // Only the two connection limits are shortened; the others keep their defaults.
    NetTimings t;
    t.tcp_connect = std::chrono::milliseconds(2000);
    t.tls_handshake = std::chrono::milliseconds(2000);
    return t;
}

// The two fields are independent: a connection refused over its pin has an error and still a
// `seen` fingerprint.
struct Outcome {
    support::Result<std::string> fingerprint;  // what connect_core returned
    // The certificate the peer presented, or nullopt if the handshake never got as far as one.
    std::optional<std::string> seen;
};

// The verifier is shared with the task so that it can be asked afterwards. By then run_task has
// joined its threads, so nothing else is using it.
Outcome connect_to(std::string host, std::uint16_t port, std::optional<std::string> pin) {
    auto verifier = std::make_shared<Pinned>(std::move(pin), standard_tls_provider());
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would stay in the lambda object and be lost if it went first.
    auto task = [](std::string host, std::uint16_t port,
                   std::shared_ptr<Pinned> verifier) -> boost::asio::awaitable<support::Result<std::string>> {
        auto connection = co_await connect_core(std::move(host), port, verifier, short_timings());
        if (!connection) co_return std::unexpected(connection.error());
        // Only the text leaves the task. The connection belongs to the io_context inside run_task
        // and must be gone before that is.
        co_return connection->fingerprint;
    };
    auto result = nettest::run_task(task(std::move(host), port, verifier));
    return {std::move(result), verifier->seen()};
}

std::string ascii_upper(std::string text) {
    // std::toupper is undefined for negative values, hence the step through unsigned char.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Needs a non-empty text. The result differs for any last digit: "0" becomes "1", anything else
// becomes "0".
std::string last_digit_changed(std::string fingerprint) {
    fingerprint.back() = fingerprint.back() == '0' ? '1' : '0';
    return fingerprint;
}

}  // namespace

// Small values keep their leading zero: 0x0F gives "0f", not "f". The pin is compared as text, so
// the lower case matters too.
TEST(HexString, WritesTwoLowerCaseDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(hex_string(bytes), "00ab0f");
    EXPECT_EQ(hex_string({}), "");
}

// Without a pin any certificate is accepted and its fingerprint reported; with one, the text must
// match exactly, so even the same digits in upper case are refused. A mismatch names the address,
// and `seen` still gives the certificate that was met. Servers that never present one leave `seen`
// empty.
TEST(ConnectCore, AcceptsOnlyThePinnedCertificate) {
    const auto core = nettest::make_test_cert("core");
    const auto other = nettest::make_test_cert("other");
    TestServer tls(TestServer::Mode::Tls, core);
    TestServer not_tls(TestServer::Mode::NotTls);
    TestServer closing(TestServer::Mode::CloseAtOnce);
    // TCP connects here and only the TLS handshake goes unanswered, so this case lasts the full
    // 2,000 ms of tls_handshake.
    TestServer silent(TestServer::Mode::Silent);
    auto at = [](const TestServer& s) { return fmt::format("127.0.0.1:{}", s.port()); };

    struct Case {
        const char* name;
        // A reference, because a TestServer owns a running thread and cannot be copied; the
        // servers must outlive the table.
        const TestServer& server;
        std::optional<std::string> pin;
        std::optional<std::string> error;  // nullopt: connects
        std::optional<std::string> seen;
    } cases[] = {
        {"no pin", tls, std::nullopt, std::nullopt, core.fingerprint},
        {"right pin", tls, core.fingerprint, std::nullopt, core.fingerprint},
        {"pin in upper case", tls, ascii_upper(core.fingerprint),
         at(tls) + "에서 답한 서버의 인증서가 등록한 Core와 달라요. Core를 다시 설치했으면 다시 등록해 주세요.",
         core.fingerprint},
        {"pin that differs in its last digit only", tls, last_digit_changed(core.fingerprint),
         at(tls) + "에서 답한 서버의 인증서가 등록한 Core와 달라요. Core를 다시 설치했으면 다시 등록해 주세요.",
         core.fingerprint},
        {"another certificate", tls, other.fingerprint,
         at(tls) + "에서 답한 서버의 인증서가 등록한 Core와 달라요. Core를 다시 설치했으면 다시 등록해 주세요.",
         core.fingerprint},
        {"plain-text server, pinned", not_tls, core.fingerprint, at(not_tls) + "에서 Veltaro Core가 아닌 다른 서버가 응답해요.",
         std::nullopt},
        {"plain-text server, pairing", not_tls, std::nullopt,
         at(not_tls) + "에서 Veltaro Core가 아닌 다른 서버가 응답해요.", std::nullopt},
        {"closes at once", closing, core.fingerprint, at(closing) + "에 연결할 수 없어요 (End of file)", std::nullopt},
        {"never answers", silent, core.fingerprint, "Core가 응답하지 않아요", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = connect_to("127.0.0.1", c.server.port(), c.pin);
        if (c.error) {
            ASSERT_FALSE(outcome.fingerprint);
            EXPECT_EQ(outcome.fingerprint.error().text, *c.error);
        } else {
            ASSERT_TRUE(outcome.fingerprint) << outcome.fingerprint.error().text;
            EXPECT_EQ(*outcome.fingerprint, core.fingerprint);
        }
        EXPECT_EQ(outcome.seen, c.seen);
    }
}

TEST(ConnectCore, PresentsTheFixedServerNameAndTakesATls12OnlyServer) {
    const auto core = nettest::make_test_cert("core");
    for (bool tls12_only : {false, true}) {
        SCOPED_TRACE(tls12_only ? "TLS 1.2 only" : "TLS 1.3");
        TestServer server(TestServer::Mode::Tls, core, "HTTP/1.1 204 No Content\r\n\r\n");
        // Must be set before connecting: the server reads it on its own thread when it builds the
        // TLS context for an accepted connection.
        server.tls12_only = tls12_only;
        auto outcome = connect_to("127.0.0.1", server.port(), core.fingerprint);
        ASSERT_TRUE(outcome.fingerprint) << outcome.fingerprint.error().text;
        EXPECT_EQ(*outcome.fingerprint, core.fingerprint);
        // The handshake is done once connect_core returns; the server records the name right after.
        for (int i = 0; i < 500 && server.last_server_name().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.last_server_name(), "core.veltaro.local");
    }
}

TEST(ConnectCore, TheConnectionIsNotInheritedByAProgramTheProcessStarts) {
    const auto core = nettest::make_test_cert("core");
    TestServer server(TestServer::Mode::Tls, core, "HTTP/1.1 204 No Content\r\n\r\n");
    auto task = [](std::uint16_t port, std::string pin) -> boost::asio::awaitable<int> {
        // Here connect_core is given the pin itself, not a verifier, as the test has no use for
        // `seen`.
        auto connection = co_await connect_core("127.0.0.1", port, std::optional<std::string>(std::move(pin)), short_timings());
        if (!connection) co_return -1;
        // next_layer() is the TCP socket under the TLS stream, the one that holds the descriptor.
        // A failed fcntl also gives -1, so the check for a negative value covers both failures.
        co_return ::fcntl(connection->stream.next_layer().native_handle(), F_GETFD);
    };
    const int flags = nettest::run_task(task(server.port(), core.fingerprint));
    ASSERT_GE(flags, 0);
    // With this flag the system closes the descriptor on exec.
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(ConnectCore, ReportsTcpFailuresWithTheAddress) {
    // A port that was just free: nothing listens there.
    std::uint16_t free_port;
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port; the probe closes at the end of the block, so a
        // connection to that port is refused.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        free_port = probe.local_endpoint().port();
    }
    auto refused = connect_to("127.0.0.1", free_port, std::nullopt);
    ASSERT_FALSE(refused.fingerprint);
    EXPECT_EQ(refused.fingerprint.error().text, fmt::format("127.0.0.1:{}에 연결할 수 없어요 (Connection refused)", free_port));

    // An IPv6 host is written in brackets; the connection itself goes to the bare address.
    auto v6 = connect_to("fe80::1", 47320, std::nullopt);
    ASSERT_FALSE(v6.fingerprint);
    // Only the start is compared, because the reason in the brackets depends on the machine's IPv6
    // set-up.
    EXPECT_TRUE(v6.fingerprint.error().text.starts_with("[fe80::1]:47320에 연결할 수 없어요 (")) << v6.fingerprint.error().text;
}

TEST(ConnectCore, TcpHandshakeThatNeverCompletesTimesOut) {
    // A listener whose accept queue is full drops further SYNs: the TCP handshake never completes.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The smallest queue, and nothing ever calls accept, so the fillers below use it up and keep
    // it full.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const auto port = ntohs(address.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, since a connect whose SYN is dropped would otherwise hold up the test
        // itself.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(s);
    }
    auto outcome = connect_to("127.0.0.1", port, std::nullopt);
    // The fillers have to stay open until the attempt is over, or the queue could drain. Closing
    // comes before the assertions, as a failed ASSERT leaves the function at once.
    for (int s : fillers) ::close(s);
    ::close(listener);
    ASSERT_FALSE(outcome.fingerprint);
    EXPECT_EQ(outcome.fingerprint.error().text, fmt::format("127.0.0.1:{}에 연결할 수 없어요 (응답 없음)", port));
}

TEST(ConnectCore, ANameLookupThatNeverAnswersCountsAgainstTheConnectLimit) {
    // The runtime outlives the hold: its resolver thread is let go before it is joined.
    auto runtime = build_runtime().value();
    // The helper chooses `limit`, which replaces the usual 2,000 ms below: the lookup has to share
    // the time allowed for the TCP connection.
    EXPECT_TRUE(test::returns_while_a_lookup_hangs([&](std::chrono::milliseconds limit) {
        NetTimings timings = short_timings();
        timings.tcp_connect = limit;
        auto task = [](NetTimings timings) -> boost::asio::awaitable<support::Status> {
            auto connection = co_await connect_core(test::HangingLookup::kName, 47320, std::nullopt, timings);
            if (!connection) co_return std::unexpected(connection.error());
            co_return support::Status{};
        };
        // run_task would not do here: its io_context is destroyed on return and would join the
        // resolver thread while the lookup still hangs.
        auto outcome = block_on(*runtime, task(timings));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, "never-answers.test:47320에 연결할 수 없어요 (응답 없음)");
    }));
}

// A 409 is a successful exchange: the status and body go to the caller, and only a broken
// connection or reply is an error. With no pin set, the response brings the fingerprint met, as
// pairing needs.
TEST(CoreRequest, SendsOneRequestAndReadsTheWholeReply) {
    const auto core = nettest::make_test_cert("core");
    TestServer server(TestServer::Mode::Tls, core,
                      "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
                      "{\"error\":\"x\"}");
    HttpRequest request;
    request.host = "127.0.0.1";
    request.port = server.port();
    request.method = "POST";
    request.path = "/api/pair/code/start";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nettest::bytes_of("{\"a\":\"b\"}");
    auto response = nettest::run_task(core_request(request, short_timings()));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 409);
    EXPECT_EQ(nettest::text_of(response->body), "{\"error\":\"x\"}");
    EXPECT_EQ(response->fingerprint, core.fingerprint);
    // No waiting is needed, because the server stores the request before it sends the reply. The
    // Host line carries the fixed name although request.host is an address, and the length 9 is
    // that of the body.
    EXPECT_EQ(server.last_request(),
              "POST /api/pair/code/start HTTP/1.1\r\nHost: core.veltaro.local\r\nConnection: close\r\n"
              "Content-Length: 9\r\nContent-Type: application/json\r\n\r\n{\"a\":\"b\"}");

    // Pinned to another certificate, the same server is refused before anything is sent.
    request.pin = nettest::make_test_cert("other").fingerprint;
    auto refused = nettest::run_task(core_request(request, short_timings()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, fmt::format("127.0.0.1:{}에서 답한 서버의 인증서가 등록한 Core와 달라요. Core를 다시 "
                                                "설치했으면 다시 등록해 주세요.",
                                                server.port()));
}
