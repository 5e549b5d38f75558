// unpair_device against an in-process Core.

#include "output/link/unpair.h"

#include "output/net/runtime.h"
#include "tests/common/hanging_lookup.h"
#include "tests/link/fake_core.h"

#include <gtest/gtest.h>

namespace {

using namespace veltaro_output;
using linktest::FakeConnection;
using linktest::FakeCore;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Built from a fixed seed, so each call returns the same device id and key. The tests rely on
// that: one instance signs inside unpair_device and another, made later, checks the signature.
config::Identity test_identity() {
    std::array<std::uint8_t, 32> seed{};
    seed[3] = 9;
    return config::Identity::from_seed("out-00112233445566778899aabbccddeeff", seed);
}

// Each case plays a whole exchange: challenge, authentication, ready, the call, then the case's
// messages. The outcome depends on the result whose id is the number 1; a result with id 2, or
// with the string "1", is passed over although it carries an error.
TEST(UnpairDevice, SucceedsOnlyOnANullOrMissingErrorForCallOne) {
    struct Case {
        const char* name;
        std::vector<support::Json> before_result;  // sent after the call arrived
        support::Json result;
        support::Status expected;
    };
    const support::Json ok_result = {{"type", "result"}, {"id", 1}, {"ok", true}};
    // A text error comes back word for word, while an error of another shape, such as an object,
    // gives the general message. A null error counts as none.
    const Case cases[] = {
        {"ok", {}, ok_result, {}},
        {"no ok at all", {}, {{"type", "result"}, {"id", 1}}, {}},
        {"error null", {}, {{"type", "result"}, {"id", 1}, {"error", nullptr}}, {}},
        {"error text", {}, {{"type", "result"}, {"id", 1}, {"error", "모르는 기기예요"}}, support::fail("모르는 기기예요")},
        {"error object", {}, {{"type", "result"}, {"id", 1}, {"error", {{"code", 1}}}}, support::fail("해제하지 못했어요")},
        {"others skipped",
         {{{"type", "render"}, {"cmd", "stop"}}, {{"type", "result"}, {"id", 2}, {"error", "x"}},
          {{"type", "result"}, {"id", "1"}, {"error", "x"}}},
         ok_result,
         {}},
    };
    auto runtime = net::build_runtime().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written by the Core's script through references and read after unpair_device returns.
        // Declared before the Core, they outlive it.
        std::optional<std::string> call;
        std::optional<support::Json> auth;
        FakeCore core([&](FakeConnection& connection) -> asio::awaitable<void> {
            connection.send({{"type", "challenge"}, {"nonce", "bm9uY2U="}, {"coreId", "whatever"}});
            auth = co_await connection.receive();
            connection.send({{"type", "ready"}});
            // The wait is shorter than the 8 s limit given to unpair_device. An empty value at
            // either level leaves call unset, so a call that doesn't arrive shows up as a failed
            // comparison below.
            auto text = co_await veltaro_output::net::pop_within(connection.texts, 5s);
            if (text && *text) call = **text;
            for (const auto& message : c.before_result) connection.send(message);
            connection.send(c.result);
            // Holding the connection open until the other end closes it makes the result, not a
            // disconnect, decide the outcome.
            co_await connection.until_closed();
        });
        auto record = core.record();
        EXPECT_EQ(link::unpair_device(*runtime, record, test_identity(), 8s), c.expected);
        EXPECT_EQ(call, R"({"id":1,"method":"device_unpair","params":{},"type":"call"})");
        // Signed over the label, the decoded nonce and the stored Core id, not the one the Core claims.
        ASSERT_TRUE(auth && (*auth)["sig"].is_string());
        EXPECT_EQ((*auth)["deviceId"], test_identity().device_id());
        EXPECT_TRUE(linktest::verify_signature(
            test_identity(), "veltaro auth v1 /nonce" + record.core_id + test_identity().device_id(),
            (*auth)["sig"].get<std::string>()));
    }
}

TEST(UnpairDevice, ItsLimitHoldsWhileANameLookupHangs) {
    auto runtime = net::build_runtime().value();
    // Nothing listens for this record. Its host is the name whose lookup hangs, so the attempt
    // doesn't get as far as using the port or the fingerprint.
    config::CoreRecord record;
    record.core_id = "core-1";
    record.host = test::HangingLookup::kName;
    record.port = 47320;
    record.fingerprint = std::string(64, 'a');
    link::LinkTimings timings;
    timings.net.tcp_connect = 60s;  // only the unpair limit can end this
    EXPECT_TRUE(test::returns_while_a_lookup_hangs([&](std::chrono::milliseconds limit) {
        auto status = link::unpair_device(*runtime, record, test_identity(), limit, timings);
        // Inside a lambda this leaves only the lambda, but the test is still marked as failed.
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text, "Core가 응답하지 않아요");
    }));
}

// Here the exchange ends before any result. A refusal passes on the Core's message if there is one
// and a general text if not; a nonce that can't be decoded has its own text, and silence ends at
// the limit.
TEST(UnpairDevice, FailsWithTheRefusalTheNonceOrTheLimit) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(FakeConnection&)> script;
        std::string text;
    };
    const Case cases[] = {
        {"refused",
         [](FakeConnection& c) -> asio::awaitable<void> {
             c.send({{"type", "challenge"}, {"nonce", ""}});
             co_await c.receive();
             c.send({{"type", "error"}, {"code", "auth"}, {"message", "등록되지 않은 기기예요"}});
         },
         "등록되지 않은 기기예요"},
        {"refused without a message",
         [](FakeConnection& c) -> asio::awaitable<void> {
             c.send({{"type", "challenge"}});
             co_await c.receive();
             c.send({{"type", "error"}});
         },
         "인증에 실패했어요"},
        {"nonce not base64",
         [](FakeConnection& c) -> asio::awaitable<void> { c.send({{"type", "challenge"}, {"nonce", "%%"}}); co_return; },
         "Core의 응답에 올바르지 않은 base64 값이 있어요"},
        {"no answer within the limit",
         [](FakeConnection& c) -> asio::awaitable<void> { co_await c.sleep(3s); },
         "Core가 응답하지 않아요"},
    };
    auto runtime = net::build_runtime().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCore core([&](FakeConnection& connection) -> asio::awaitable<void> {
            // The script says its part first, then the connection stays open, so the expected text
            // can't come from the Core hanging up early.
            co_await c.script(connection);
            co_await connection.until_closed();
        });
        auto record = core.record();
        auto started = std::chrono::steady_clock::now();
        auto status = link::unpair_device(*runtime, record, test_identity(), 1s);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text, c.text);
        // The silent script sleeps 3 s against a limit of 1 s: returning sooner than 3 s shows
        // that the limit ended the wait, with two seconds to spare for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

}  // namespace
