// core_session against an in-process Core: dialing, authentication, the message loop and the
// tear-down, with shortened time limits.

#include "output/link/session.h"

#include "output/link/registration.h"
#include "output/net/runtime.h"
#include "output/player/player_handle.h"
#include "support/encoding.h"
#include "tests/common/eventually.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/link/fake_core.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <regex>

namespace veltaro_output::link {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// SessionEnd. With it, a failed comparison prints for example Refused(reason).
void PrintTo(const SessionEnd& end, std::ostream* out) {
    // Indexed by the numeric value of end.kind, so the names must stay in the order of the
    // enumerators. A new kind needs an entry here, or the lookup would read past the array.
    static constexpr const char* kKinds[] = {"Disconnected", "Refused", "RegistrationChanged"};
    *out << kKinds[static_cast<int>(end.kind)] << "(" << end.reason << ")";
}
}  // namespace veltaro_output::link

namespace {

using namespace veltaro_output;
using linktest::FakeConnection;
using linktest::FakeCore;
using linktest::verify_signature;
using linktest::Seen;
using linktest::authenticate;
using linktest::challenge;
using linktest::receive_text;
using link::SessionEnd;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The regular expression in AuthenticatesAttachesAndKeepsTheRegistrationInStep spells this id out
// literally, so the two have to change together.
constexpr std::string_view kDeviceId = "out-00112233445566778899aabbccddeeff";

// The seed is a fixed pattern (1, 8, 15, up to 218 for the last byte), so each call builds the
// same identity. That is why a test can check a signature with a fresh test_identity() instead of
// the one the controller holds.
config::Identity test_identity() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return config::Identity::from_seed(std::string(kDeviceId), seed);
}

// A port on which nothing listens.
std::uint16_t closed_port() {
    // Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
    // leaves the number with no listener behind it.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Members are destroyed in reverse order, so runtime_ goes before data_: the runtime is gone
// before the directory its work writes to. Anything local to a test goes earlier still, fake Core
// included.
class SessionTest : public ::testing::Test {
protected:
    SessionTest() {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a controller is made. This name is what the attach call sends.
        std::ofstream(data_.path() / "output.json") << R"({"name": "부엌"})";
    }

    // Saves the record first and takes the file stamp afterwards, so the controller starts out
    // knowing the state of core.json on disk. A test that wants an outside edit has to change the
    // file after this call.
    std::shared_ptr<link::PlaybackController> controller(const config::CoreRecord& record) {
        EXPECT_TRUE(config::save_core_record(data_.path(), record));
        return link::controller_new(*runtime_, data_.path(), record, config::file_stamp(data_.path(), "core.json"),
                                    std::string(kDeviceId), test_identity(), player::player_handle_new(data_.path()));
    }

    // Runs one whole session on the runtime's threads while the test thread blocks, so assertions
    // after it see the finished state. Changes to timings_ have to be made before the call, since
    // env is filled here. Without a rediscover argument the session gets an empty function.
    SessionEnd run(const std::shared_ptr<link::PlaybackController>& controller,
                   std::function<std::optional<net::DiscoveredCore>(const std::string&)> rediscover = {}) {
        link::SessionEnv env{runtime_->io().get_executor(), &runtime_->blocking_pool(), timings_,
                             std::move(rediscover)};
        // Waiting on the future keeps env and the controller alive until the coroutine has ended,
        // and an exception thrown in the session comes out of get() in the test.
        return asio::co_spawn(asio::make_strand(runtime_->io()), link::core_session(controller, env),
                              asio::use_future)
            .get();
    }

    // Reads the file anew at each call, so a test can poll it for a save that is still on its way.
    std::optional<support::Json> core_json() {
        return support::parse_json(test::read_file(data_.path() / "core.json"));
    }

    test::TempDir data_;
    std::unique_ptr<net::Runtime> runtime_ = std::move(net::build_runtime().value());
    link::LinkTimings timings_ = linktest::short_timings();
    test::LogCapture log_;
};

TEST(AuthInput, IsTheLabelNonceCoreIdAndDeviceIdWithoutSeparators) {
    const std::uint8_t nonce[] = {0x00, 0xff, 0x10};
    auto bytes = link::auth_input(nonce, "core-7f3a", "out-ab");
    std::string expected = "veltaro auth v1 /";
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would be empty.
    expected += std::string("\x00\xff\x10", 3);
    // The Core id runs straight into the device id, which pins that neither a separator nor a
    // length stands between them.
    expected += "core-7f3aout-ab";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST_F(SessionTest, AuthenticatesAttachesAndKeepsTheRegistrationInStep) {
    Seen seen;
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        const support::Json ready = {{"type", "ready"},
                                     {"token", "tok-secret-1"},
                                     {"coreName", "  새 Core \t"},
                                     {"addresses", {"100.100.1.2", "10.0.0.5", "fd7a::1", "100.128.0.1"}},
                                     {"outside", {{"hosts", {"a.example", "fe80::1"}}, {"port", 443}}}};
        co_await authenticate(c, seen, ready);
        c.ping();
        // Leaves time for the pong and the attach result to be handled. When the script returns
        // the connection closes, which gives the end reason expected below.
        co_await c.sleep(300ms);
    });
    auto controller = this->controller(core.record());
    auto end = run(controller);
    EXPECT_EQ(end, SessionEnd::disconnected("Core가 연결을 닫았어요"));

    auto texts = seen.all();
    // The auth message and the attach call. The pong is a control frame and does not count as a
    // text.
    ASSERT_EQ(texts.size(), 2u);
    std::smatch auth;
    // The match covers the whole text, so an additional field would fail it. The signature is 86
    // base64 characters and two of padding, which is 64 bytes.
    ASSERT_TRUE(std::regex_match(texts[0], auth,
                                 std::regex(R"re(\{"deviceId":"out-00112233445566778899aabbccddeeff",)re"
                                            R"re("sig":"([A-Za-z0-9+/]{86}==)","type":"auth"\})re")))
        << texts[0];
    // The signed text is what auth_input joins: label, decoded nonce, Core id and device id, here
    // starting "veltaro auth v1 /noncecore-1out-".
    EXPECT_TRUE(verify_signature(test_identity(), std::string("veltaro auth v1 /nonce") + "core-1" + std::string(kDeviceId),
                                 auth[1].str()));
    EXPECT_EQ(texts[1], R"({"id":1,"method":"renderer_attach","params":{"name":"부엌"},"type":"call"})");
    EXPECT_GE(core.empty_pongs.load(), 1);
    // The Host header carries the fixed name core.veltaro.local, although the dial went to
    // 127.0.0.1.
    EXPECT_EQ(core.hosts(), std::vector<std::string>{"core.veltaro.local:" + std::to_string(core.port())});

    auto record = core_json();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["name"], "새 Core");
    EXPECT_EQ((*record)["tailnet"], support::Json({"100.100.1.2"}));
    // The one port of the message is added to each host, and an IPv6 host gets brackets so that
    // its colons cannot be confused with the one before the port.
    EXPECT_EQ((*record)["outside"], support::Json({"a.example:443", "[fe80::1]:443"}));
    EXPECT_FALSE(link::core_json_changed(*controller));  // its own write is no outside change

    // The address outlives the session, while the token and the outgoing queue are cleared at its
    // end.
    EXPECT_EQ(controller->current_address, "127.0.0.1");
    EXPECT_FALSE(controller->session_token);
    EXPECT_FALSE(controller->outgoing);
    EXPECT_TRUE(log_.contains("Core에 연결: 새 Core (127.0.0.1)"));
    EXPECT_TRUE(log_.contains("재생 기기로 연결: 부엌 (존 z-1)"));
    EXPECT_TRUE(log_.contains("Core 연결 끊김"));
    // Neither the session token nor the signature may reach the log, so every captured line is
    // searched for both.
    for (const auto& line : log_.messages()) {
        EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(auth[1].str()), std::string::npos) << line;
    }
}

TEST_F(SessionTest, ASaveOfTheRecordThatHasToWaitHoldsNoPartOfTheSession) {
    Seen seen;
    // The script needs the Core that is built from it. The pointer is set right after construction
    // and before run() dials, so it is valid by the time a connection starts the script.
    FakeCore* me = nullptr;
    std::atomic<bool> answered_while_held{false};
    std::atomic<int> holder{-1};
    // Released whatever happens: a save still waiting would hold the runtime's end.
    struct Release {
        std::atomic<int>& fd;
        // exchange(-1) hands the descriptor to exactly one closer, either this destructor or the
        // script. It also covers a return through a failed ASSERT, and as a local it runs before
        // the fixture's runtime_ is destroyed.
        ~Release() {
            if (int held = fd.exchange(-1); held >= 0) ::close(held);
        }
    } release{holder};
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        const support::Json ready = {{"type", "ready"}, {"token", "tok-secret-1"}, {"coreName", "새 이름"}};
        co_await authenticate(c, seen, ready);  // answers the attach call too
        // Pinged on, so that the session does not end in silence meanwhile.
        for (int i = 0; i < 100 && me->empty_pongs.load() == 0; ++i) {
            c.ping();
            co_await c.sleep(50ms);
        }
        // Has to be read before the lock is released on the next line. Afterwards a pong would no
        // longer show that the session ran while the save was waiting.
        answered_while_held = me->empty_pongs.load() > 0;
        if (int held = holder.exchange(-1); held >= 0) ::close(held);
        co_await c.sleep(300ms);
    });
    me = &core;
    auto controller = this->controller(core.record());
    // Another process saving core.json at this moment holds its temporary's lock: the program's
    // save of the new name waits for it, beside the session.
    holder = ::open((data_.path() / "core.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder.load(), 0);
    // A flock lock belongs to the open file description, so another open of core.tmp within this
    // same process waits for it too. Closing the descriptor releases it.
    ASSERT_EQ(::flock(holder.load(), LOCK_EX), 0);
    run(controller);
    EXPECT_TRUE(answered_while_held.load()) << "the session waited for the save";
    EXPECT_EQ(seen.all().size(), 2u);
    // Saved once the lock was free.
    EXPECT_TRUE(test::eventually([&] { auto record = core_json(); return record && (*record)["name"] == "새 이름"; },
                                 10s, 5ms));
    // The late save also has to update the stamp the controller remembers, or the program would
    // take its own write for an outside change.
    EXPECT_FALSE(link::core_json_changed(*controller));
}

// Every case ends before the session is ready. Only an error with code "auth" counts as a refusal;
// other errors, a wrong Core id and silence are plain disconnects.
TEST_F(SessionTest, EndsEarlyOnAWrongChallengeARefusalOrSilence) {
    using Script = std::function<asio::awaitable<void>(FakeConnection&, Seen&)>;
    struct Case {
        const char* name;
        Script script;
        SessionEnd end;
        // 0 when the device must not answer the challenge, 1 when it has sent its auth message. So
        // a Core with the wrong id never receives a signature.
        std::size_t texts;  // what the device sent
    };
    const Case cases[] = {
        {"another Core",
         [](FakeConnection& c, Seen&) -> asio::awaitable<void> { c.send(challenge("core-2")); co_return; },
         SessionEnd::disconnected("다른 Core가 응답했어요"), 0},
        {"pings restart the wait for the challenge",
         [](FakeConnection& c, Seen&) -> asio::awaitable<void> {
             // The challenge comes after 1.2 s, but no gap between frames is longer than 300 ms. A
             // limit counted from the start could run out first, and the reason would then be the
             // one for silence.
             for (int i = 0; i < 4; ++i) {
                 c.ping();
                 co_await c.sleep(300ms);
             }
             c.send(challenge("core-2"));
         },
         SessionEnd::disconnected("다른 Core가 응답했어요"), 0},
        {"no challenge",
         [](FakeConnection& c, Seen&) -> asio::awaitable<void> { co_await c.sleep(1500ms); },
         SessionEnd::disconnected("Core가 응답하지 않아요"), 0},
        {"refused with code auth",
         [](FakeConnection& c, Seen& seen) -> asio::awaitable<void> {
             c.send(challenge());
             co_await receive_text(c, seen);
             c.send({{"type", "error"}, {"code", "auth"}, {"message", "등록되지 않은 기기예요"}});
         },
         SessionEnd::refused("등록되지 않은 기기예요"), 1},
        {"refused with code auth and no message",
         [](FakeConnection& c, Seen& seen) -> asio::awaitable<void> {
             c.send(challenge());
             co_await receive_text(c, seen);
             // Without a message the device puts in its own text, whereas the message of the case
             // above is passed on as it came.
             c.send({{"type", "error"}, {"code", "auth"}});
         },
         SessionEnd::refused("인증에 실패했어요"), 1},
        {"another refusal",
         [](FakeConnection& c, Seen& seen) -> asio::awaitable<void> {
             c.send(challenge());
             co_await receive_text(c, seen);
             // An empty message is kept as an empty reason; the device's own text does not replace
             // it.
             c.send({{"type", "error"}, {"code", "busy"}, {"message", ""}});
         },
         SessionEnd::disconnected(""), 1},
        {"no ready",
         [](FakeConnection& c, Seen& seen) -> asio::awaitable<void> {
             c.send(challenge());
             co_await receive_text(c, seen);
             co_await c.sleep(1500ms);
         },
         SessionEnd::disconnected("Core가 응답하지 않아요"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        FakeCore core([&](FakeConnection& connection) -> asio::awaitable<void> {
            co_await c.script(connection, seen);
            // Keeps the Core's side open until the device hangs up, so the session's own decision
            // ends it and not the end of the script.
            co_await connection.until_closed();
        });
        auto controller = this->controller(core.record());
        EXPECT_EQ(run(controller), c.end);
        EXPECT_EQ(seen.all().size(), c.texts);
        // These sessions never got as far as ready, so no address may be reported as the current
        // one.
        EXPECT_FALSE(controller->current_address);
        EXPECT_FALSE(controller->outgoing);
    }
}

// An undecodable nonce neither ends the session nor is signed as text: it counts as empty, so the
// Core id follows the label directly.
TEST_F(SessionTest, ANonceThatIsNotBase64IsSignedAsNoBytes) {
    Seen seen;
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        c.send(challenge("core-1", "not base64!"));
        co_await receive_text(c, seen);
    });
    run(this->controller(core.record()));
    auto texts = seen.all();
    ASSERT_EQ(texts.size(), 1u);
    auto auth = support::parse_json(texts[0]);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(verify_signature(test_identity(), "veltaro auth v1 /core-1" + std::string(kDeviceId),
                                 (*auth)["sig"].get<std::string>()));
}

// Each case first authenticates and then lets one event act on the running session. A changed Core
// id, a changed fingerprint or a missing core.json ends it as RegistrationChanged, a new name as a
// disconnect, and a changed host or output device not at all.
TEST_F(SessionTest, TheMessageLoopEndsByTheCoreTheFilesOrSilence) {
    using Action = std::function<asio::awaitable<void>(FakeConnection&, const std::filesystem::path&)>;
    struct Case {
        const char* name;
        Action action;
        SessionEnd end;
    };
    const Case cases[] = {
        {"revoked",
         [](FakeConnection& c, const auto&) -> asio::awaitable<void> {
             // After authentication an error with an unknown code is passed over. Had it ended the
             // session, the result would not be the refusal that the second message brings.
             c.send({{"type", "error"}, {"code", "other"}});
             c.send({{"type", "error"}, {"code", "revoked"}});
             // Stays open well past the expected end. If the script returned early, the reason
             // would be that the Core closed the connection.
             co_await c.sleep(2s);
         },
         SessionEnd::refused("Core에서 이 기기의 연결을 해제했어요")},
        {"silent Core",
         [](FakeConnection& c, const auto&) -> asio::awaitable<void> { co_await c.sleep(2s); },
         SessionEnd::disconnected("Core가 응답하지 않아요")},
        {"pings keep it up until the Core closes",
         [](FakeConnection& c, const auto&) -> asio::awaitable<void> {
             // Twelve pings 100 ms apart hold the session for 1.2 s without any message, so pings
             // alone count as a sign of life.
             for (int i = 0; i < 12; ++i) {
                 c.ping();
                 co_await c.sleep(100ms);
             }
         },
         SessionEnd::disconnected("Core가 연결을 닫았어요")},
        {"another Core paired",
         [](FakeConnection& c, const std::filesystem::path& data) -> asio::awaitable<void> {
             auto record = config::load_core_record(data).value();
             record.core_id = "core-2";
             (void)config::save_core_record(data, record);
             co_await c.sleep(2s);
         },
         SessionEnd::registration_changed()},
        {"the same Core paired again with another certificate",
         [](FakeConnection& c, const std::filesystem::path& data) -> asio::awaitable<void> {
             auto record = config::load_core_record(data).value();
             // The Core id stays the same, so this checks that the certificate's fingerprint is
             // compared as well.
             record.fingerprint = std::string(64, 'e');
             (void)config::save_core_record(data, record);
             co_await c.sleep(2s);
         },
         SessionEnd::registration_changed()},
        {"core.json deleted",
         [](FakeConnection& c, const std::filesystem::path& data) -> asio::awaitable<void> {
             config::remove_core_record(data);
             co_await c.sleep(2s);
         },
         SessionEnd::registration_changed()},
        {"renamed",
         [](FakeConnection& c, const std::filesystem::path& data) -> asio::awaitable<void> {
             std::ofstream(data / "output.json") << R"({"name": "거실"})";
             co_await c.sleep(2s);
         },
         SessionEnd::disconnected("이름이 바뀌어 다시 연결해요")},
        {"the same Core at another host, another device",
         [](FakeConnection& c, const std::filesystem::path& data) -> asio::awaitable<void> {
             auto record = config::load_core_record(data).value();
             record.host = "192.0.2.1";
             (void)config::save_core_record(data, record);
             std::ofstream(data / "output.json") << R"({"name": "부엌", "device": "null"})";
             // Neither edit may end the session, so it is the end of this script that closes it,
             // with the matching reason.
             co_await c.sleep(300ms);
         },
         SessionEnd::disconnected("Core가 연결을 닫았어요")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, because the cases that edit output.json leave their version
        // behind in the shared directory.
        std::ofstream(data_.path() / "output.json") << R"({"name": "부엌"})";
        Seen seen;
        FakeCore core([&](FakeConnection& connection) -> asio::awaitable<void> {
            co_await authenticate(connection, seen);
            co_await c.action(connection, data_.path());
        });
        auto controller = this->controller(core.record());
        EXPECT_EQ(run(controller), c.end);
        EXPECT_FALSE(controller->outgoing);
        EXPECT_FALSE(controller->session_token);
    }
}

// The generation tells commands from before a stop from those after it. Here play and pause carry
// 1, and stop raises the counter and carries the new value 2.
TEST_F(SessionTest, RendersAreQueuedWithTheirGenerationAndResultsFindTheirCall) {
    Seen seen;
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        co_await authenticate(c, seen);
        c.send({{"type", "render"}, {"cmd", "play"}, {"track_id", "t1"}});
        c.send({{"type", "render"}, {"cmd", "pause"}});
        c.send({{"type", "render"}, {"cmd", "stop"}});
        // The id is text, not the number a call uses, and the message after it has an unknown
        // type. Both must pass without adding anything to the queue.
        c.send({{"type", "result"}, {"id", "1"}, {"ok", true}});
        c.send({{"type", "nonsense"}});
        co_await c.sleep(200ms);
    });
    auto controller = this->controller(core.record());
    auto commands = std::make_shared<link::CommandQueue>(runtime_->io().get_executor());
    // The queue has to be attached before run(), because the render messages arrive while run() is
    // still blocking.
    controller->command_sender = commands;
    run(controller);

    std::vector<std::pair<std::uint64_t, std::string>> queued;
    while (auto item = commands->try_pop()) queued.emplace_back(item->generation, item->command["cmd"]);
    // Pins the order as well as the numbers: commands leave the queue as the Core sent them.
    EXPECT_EQ(queued, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "play"}, {1, "pause"}, {2, "stop"}}));
    EXPECT_EQ(controller->play_generation.load(), 2u);
}

TEST_F(SessionTest, AMessageNestedDeeperThanAnyOfTheCoreIsIgnoredAndTheSessionGoesOn) {
    timings_.silence = 20s;  // megabytes under a sanitizer
    // Built as text: a value this deep cannot be copied or written here either.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The first four go far past the limit, each in a different kind of message or field. The last
    // is exactly at it: the outer object is one level and the arrays are kJsonDepthLimit - 1 more.
    const std::string texts[] = {
        R"({"type":"result","id":1,"ok":)" + nested(100'000) + "}",
        R"({"type":"result","id":99,"error":)" + nested(100'000) + "}",
        R"({"type":"render","cmd":"dsp","settings":{"bands":)" + nested(100'000) + "}}",
        R"({"type":"render","cmd":"pause","unused":)" + nested(1'000'000) + "}",
        // As deep as the limit allows: read.
        R"({"type":"render","cmd":"seek","ms":5,"x":)" + nested(support::kJsonDepthLimit - 1) + "}",
    };
    Seen seen;
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        co_await authenticate(c, seen);
        for (const auto& text : texts) c.send_text(text);
        // Sent after all the others, so finding it in the queue proves that the session was still
        // reading.
        c.send({{"type", "render"}, {"cmd", "stop"}});
        co_await c.sleep(300ms);
    });
    auto controller = this->controller(core.record());
    auto commands = std::make_shared<link::CommandQueue>(runtime_->io().get_executor());
    controller->command_sender = commands;
    EXPECT_EQ(run(controller), SessionEnd::disconnected("Core가 연결을 닫았어요"));

    std::vector<std::string> queued;
    while (auto item = commands->try_pop()) queued.push_back(item->command["cmd"]);
    // The pause is missing although its cmd field is well formed: a message that is too deep is
    // dropped whole, not just the deep part.
    EXPECT_EQ(queued, (std::vector<std::string>{"seek", "stop"}));
    int warnings = 0;
    // Each comparison adds 0 or 1, so this counts exact matches: one warning for each of the four
    // messages over the limit.
    for (const auto& line : log_.messages()) warnings += line == "Core가 보낸 메시지가 너무 깊게 중첩돼 있어 무시해요 (64단계 초과)";
    EXPECT_EQ(warnings, 4);
}

TEST_F(SessionTest, AFailedAttachIsAWarning) {
    struct Case {
        const char* name;
        support::Json answer;  // null: none before the Core closes
        std::string warning;
    };
    // An error object is logged as JSON with its keys sorted, an error text as it is. In the
    // forged text the line break becomes a blank and the escape character is dropped, so the
    // warning stays on one line and cannot control a terminal.
    const Case cases[] = {
        {"error object", {{"type", "result"}, {"id", 1}, {"error", {{"b", 2}, {"a", "x"}}}},
         R"(재생 기기로 연결하지 못함: {"a":"x","b":2})"},
        {"error text", {{"type", "result"}, {"id", 1}, {"error", "존이 없어요"}}, "재생 기기로 연결하지 못함: 존이 없어요"},
        {"error text that would forge a log line", {{"type", "result"}, {"id", 1}, {"error", "없어요\n[경고] 가짜\x1b[2J"}},
         "재생 기기로 연결하지 못함: 없어요 [경고] 가짜[2J"},
        {"closed first", nullptr, "재생 기기로 연결하지 못함: Core와 연결이 끊겼어요"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        FakeCore core([&](FakeConnection& connection) -> asio::awaitable<void> {
            connection.send(challenge());
            co_await receive_text(connection, seen);
            connection.send({{"type", "ready"}});
            // Takes the attach call without answering it. The shared authenticate() cannot be used
            // here, since it sends a successful result itself.
            co_await receive_text(connection, seen);
            if (!c.answer.is_null()) connection.send(c.answer);
            co_await connection.sleep(200ms);
        });
        auto controller = this->controller(core.record());
        run(controller);
        // The attach task may finish just after the session.
        for (int i = 0; i < 100 && !log_.contains(c.warning); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(log_.contains(c.warning));
        // A failed attach must not leave a request to send the status again.
        EXPECT_FALSE(controller->status_resend);
    }
}

TEST_F(SessionTest, ReadyUpdatesTheAddressListsByItsRules) {
    struct Case {
        const char* name;
        support::Json fields;  // of `ready`, beside its type
        std::vector<std::string> tailnet;
        std::vector<std::string> outside;  // "{}": the registration's port
    };
    const std::vector<std::string> stored_tailnet{"100.64.0.9"};
    const std::vector<std::string> stored_outside{"old.example:1"};
    // Builds an `outside` field with one host, so that the port cases differ in nothing but the
    // port.
    auto hosts_on = [](support::Json port) {
        return support::Json{{"outside", {{"hosts", {"a.example"}}, {"port", std::move(port)}}}};
    };
    // A port counts only as a JSON integer from 0 to 65535. Anything else, even 443.0 or "443",
    // falls back to the registration's port. A field that is absent leaves its list alone; empty
    // hosts do too, but empty addresses clear the tailnet list.
    const Case cases[] = {
        {"port 0 is taken unchanged", hosts_on(0), stored_tailnet, {"a.example:0"}},
        {"port 65536", hosts_on(65536), stored_tailnet, {"a.example:{}"}},
        {"port -1", hosts_on(-1), stored_tailnet, {"a.example:{}"}},
        {"port 443.0", hosts_on(443.0), stored_tailnet, {"a.example:{}"}},
        {"port as text", hosts_on("443"), stored_tailnet, {"a.example:{}"}},
        {"empty hosts keep the stored list", {{"outside", {{"hosts", support::Json::array()}, {"port", 443}}}},
         stored_tailnet, stored_outside},
        {"empty addresses empty the tailnet list", {{"addresses", support::Json::array()}}, {}, stored_outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        support::Json ready = c.fields;
        ready["type"] = "ready";
        FakeCore core([&](FakeConnection& connection) -> asio::awaitable<void> {
            co_await authenticate(connection, seen, ready);
        });
        auto record = core.record();
        // Both lists start out filled, so that a list that was kept can be told from one that was
        // cleared.
        record.tailnet = stored_tailnet;
        record.outside = stored_outside;
        run(this->controller(record));
        std::vector<std::string> outside;
        // fmt::runtime is needed because the format is not a compile-time constant. With port
        // 40123, "a.example:{}" becomes "a.example:40123", while entries without braces come out
        // unchanged.
        for (const auto& entry : c.outside) outside.push_back(fmt::format(fmt::runtime(entry), core.port()));
        auto written = core_json();
        ASSERT_TRUE(written);
        EXPECT_EQ((*written)["tailnet"], support::Json(c.tailnet));
        EXPECT_EQ((*written)["outside"], support::Json(outside));
    }
}

TEST_F(SessionTest, CoreJsonIsWrittenOnlyOverItsOwnLastStateAndOnlyForAChange) {
    const auto path = data_.path() / "core.json";
    {
        SCOPED_TRACE("a user's edit survives a ready");
        Seen seen;
        const support::Json ready = {{"type", "ready"}, {"coreName", "새 Core"}};
        FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> { co_await authenticate(c, seen, ready); });
        auto controller = this->controller(core.record());
        // Saved after the controller took its stamp, so to the session this is somebody else's
        // edit. Only the name differs, which is no change of registration, and the session goes
        // on.
        ASSERT_TRUE(config::save_core_record(data_.path(), core.record("내 Core")));
        // Moves the file time an hour ahead, so the edit is visible even if both saves fall within
        // one tick of the file system's clock.
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + 1h);
        EXPECT_EQ(run(controller), SessionEnd::disconnected("Core가 연결을 닫았어요"));
        EXPECT_EQ((*core_json())["name"], "내 Core");
        EXPECT_EQ(controller->record.name, "새 Core");  // in memory only
    }
    {
        SCOPED_TRACE("a ready that repeats the stored values writes nothing");
        Seen seen;
        const support::Json ready = {{"type", "ready"},
                                     {"coreName", "Core"},
                                     {"addresses", {"100.64.0.9"}},
                                     {"outside", {{"hosts", {"a.example"}}, {"port", 443}}}};
        FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> { co_await authenticate(c, seen, ready); });
        auto record = core.record("Core");
        record.tailnet = {"100.64.0.9"};
        record.outside = {"a.example:443"};
        ASSERT_TRUE(config::save_core_record(data_.path(), record));
        // With the time an hour back, any write during the session would give the file a new time
        // and so a different stamp.
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
        const auto before = config::file_stamp(data_.path(), "core.json");
        // Built directly, because the fixture's controller() would save the record again and undo
        // the time set above.
        auto controller = link::controller_new(*runtime_, data_.path(), record, before, std::string(kDeviceId),
                                               test_identity(), player::player_handle_new(data_.path()));
        run(controller);
        EXPECT_EQ(config::file_stamp(data_.path(), "core.json"), before);
    }
}

TEST_F(SessionTest, ACallThatTimesOutIgnoresItsLateResult) {
    // The call gives up after 200 ms, while the silence limit is raised to 5 s so that the quiet
    // 600 ms below end only the call and not the session.
    timings_.call_reply = 200ms;
    timings_.silence = 5s;
    Seen seen;
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        c.send(challenge());
        co_await receive_text(c, seen);
        c.send({{"type", "ready"}});
        co_await receive_text(c, seen);
        co_await c.sleep(600ms);
        // Carries the id of the call that has already timed out. It must find nobody waiting, so
        // no successful attach to z-late is logged.
        c.send({{"type", "result"}, {"id", 1}, {"ok", {{"zoneId", "z-late"}}}});
        co_await c.sleep(300ms);
    });
    auto controller = this->controller(core.record());
    EXPECT_EQ(run(controller), SessionEnd::disconnected("Core가 연결을 닫았어요"));
    EXPECT_TRUE(log_.contains("재생 기기로 연결하지 못함: Core가 응답하지 않아요"));
    EXPECT_FALSE(log_.contains("재생 기기로 연결: 부엌 (존 z-late)"));
    EXPECT_FALSE(controller->status_resend);
}

// Waits (at most 20 s) until `value` is no longer `unset`.
int wait_set(const std::atomic<int>& value, int unset = -1) {
    // 2000 rounds of 10 ms. The scripts store their value after the device has closed, which can
    // be later than the return of run(). On a time-out the unset value is returned.
    for (int i = 0; i < 2000 && value == unset; ++i) std::this_thread::sleep_for(10ms);
    return value;
}

TEST_F(SessionTest, AMessageOverTheLimitEndsTheSessionWithTheCodeForTooBig) {
    timings_.silence = 20s;  // moving megabytes under a sanitizer takes a while
    Seen seen;
    std::atomic<int> close_code{-1};
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        co_await authenticate(c, seen);
        // A 5 MiB text message of which only a little more than the limit is sent: all of it
        // would hold the Core's writer, and with it the reply to the device's Close, once the
        // device stops reading.
        std::string head("\x81\x7f", 2);
        const std::uint64_t length = 5 << 20;
        // The header is a final text frame, unmasked, whose length follows in eight bytes with the
        // highest first. 5 MiB is 0x500000, so the bytes are 00 00 00 00 00 50 00 00.
        for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
        // The padding alone is 4 MiB and 64 KiB: over the device's limit, yet short of the
        // announced length, so the message never becomes complete.
        c.send_raw(head + "{\"type\":\"render\",\"cmd\":\"stop\",\"pad\":\"" + std::string((4 << 20) + (64 << 10), 'x'));
        co_await c.until_closed();
        close_code = c.device_close_code.load();
    });
    auto controller = this->controller(core.record());
    EXPECT_EQ(run(controller), SessionEnd::disconnected("Core가 보낸 메시지가 너무 커요 (4 MiB 초과)"));
    // 1009 is the WebSocket close code for a message that is too big.
    EXPECT_EQ(wait_set(close_code), 1009);
}

TEST_F(SessionTest, AFrameAgainstTheProtocolEndsTheSessionWithItsCodeAndSaysSo) {
    struct Case {
        const char* name;
        std::string frame;
        std::string rule;  // the WebSocket client's text in the reason
        int close_code;
    };
    // The masked frame would read "{}" once unmasked (7a^01, 7f^02), so only the masking is wrong.
    // 03 e7 is 999 and 03 ed is 1005, c3 28 is a lead byte without its continuation, c1 is 81 with
    // the RSV1 bit, and 83 is opcode 3. Bad UTF-8 closes with 1007, the others with 1002.
    const Case cases[] = {
        {"a masked frame", std::string("\x81\x82\x01\x02\x03\x04", 6) + "\x7a\x7f", "The WebSocket frame was masked",
         1002},
        {"close code 999", std::string("\x88\x02\x03\xe7", 4), "The WebSocket close frame reason code was invalid", 1002},
        {"close code 1005", std::string("\x88\x02\x03\xed", 4), "The WebSocket close frame reason code was invalid",
         1002},
        {"text that is not UTF-8", std::string("\x81\x02\xc3\x28", 4), "The WebSocket frame payload was not valid utf8",
         1007},
        {"RSV1 without an extension", std::string("\xc1\x02{}", 4), "The WebSocket frame contained illegal reserved bits",
         1002},
        {"opcode 3", std::string("\x83\x00", 2), "The WebSocket frame contained an illegal opcode", 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::atomic<int> close_code{-1};
        FakeCore core([&](FakeConnection& connection) -> asio::awaitable<void> {
            co_await authenticate(connection, seen);
            // Sent only after authentication, so the frame meets the message loop and not the
            // handshake.
            connection.send_raw(c.frame);
            co_await connection.until_closed();
            close_code = connection.device_close_code.load();
        });
        EXPECT_EQ(run(this->controller(core.record())),
                  SessionEnd::disconnected("Core가 WebSocket 규칙에 어긋난 프레임을 보냈어요 (" + c.rule + ")"));
        EXPECT_EQ(wait_set(close_code), c.close_code);
    }
}

// The device's writer is blocked on a full connection while its reader still works. The refusal
// has to get through and end both.
TEST_F(SessionTest, AWriterStuckOnACoreThatStoppedReadingEndsWithTheSession) {
    constexpr int kSent = 32;  // 1 MiB each: more than the loopback buffers take
    timings_.silence = 20s;
    Seen seen;
    // Declared before the Core because the script sends through it, and assigned before run()
    // makes the connection that starts the script.
    std::shared_ptr<link::PlaybackController> controller;
    std::atomic<bool> session_over{false};
    std::atomic<int> received{-1};
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        co_await authenticate(c, seen);
        c.reading_held = true;
        const support::Json pad = {{"type", "pad"}, {"pad", std::string(1 << 20, 'x')}};
        for (int i = 0; i < kSent; ++i) link::send_to_core(*controller, pad);
        // Gives the writer time to fill the socket buffers and get stuck before the refusal
        // arrives.
        co_await c.sleep(200ms);
        c.send({{"type", "error"}, {"code", "revoked"}});
        while (!session_over) co_await c.sleep(10ms);
        // Reading resumes only once run() has returned, so whatever arrives beyond the buffered
        // data could only come from a writer that outlived its session.
        c.reading_held = false;
        int pads = 0;
        while (auto message = co_await c.receive(5s)) pads += (*message)["type"] == "pad";
        received = pads;
    });
    controller = this->controller(core.record());
    EXPECT_EQ(run(controller), SessionEnd::refused("Core에서 이 기기의 연결을 해제했어요"));
    session_over = true;
    // A writer left running would deliver every message once the Core reads again.
    EXPECT_LT(wait_set(received), kSent);
}

TEST_F(SessionTest, DialsTheStoredAddressThenRediscoveryThenTailnetThenOutside) {
    // Shared by the blocks below as the address that refuses, so each of them reaches the next way
    // of dialing.
    const auto down = closed_port();
    {
        SCOPED_TRACE("rediscovered");
        Seen seen;
        FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> { co_await authenticate(c, seen); });
        auto record = core.record();
        // The host is right and only the port is dead, so the first dial fails and rediscovery has
        // to supply the real port.
        record.port = down;
        std::vector<std::string> asked;
        auto controller = this->controller(record);
        run(controller, [&](const std::string& id) -> std::optional<net::DiscoveredCore> {
            asked.push_back(id);
            return net::DiscoveredCore{"core-1", "Core", "127.0.0.1", core.port()};
        });
        EXPECT_EQ(asked, std::vector<std::string>{"core-1"});
        EXPECT_TRUE(log_.contains("Core의 주소가 바뀌어 새 주소로 연결: 127.0.0.1"));
        // The rediscovered port is also saved, so the next session can dial it directly.
        EXPECT_EQ((*core_json())["port"], core.port());
        EXPECT_EQ(core.hosts(), std::vector<std::string>{"core.veltaro.local:" + std::to_string(core.port())});
        EXPECT_EQ(controller->current_address, "127.0.0.1");
    }
    {
        SCOPED_TRACE("tailnet, skipping the stored host");
        Seen seen;
        FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> { co_await authenticate(c, seen); },
                      "127.0.0.2");
        auto record = core.record();
        record.host = "127.0.0.1";  // nothing listens there on this port
        // The stored host is listed again ahead of the address that answers, so the session has to
        // get past it to reach 127.0.0.2.
        record.tailnet = {"127.0.0.1", "127.0.0.2"};
        auto controller = this->controller(record);
        run(controller);
        EXPECT_EQ(controller->current_address, "127.0.0.2");
    }
    {
        SCOPED_TRACE("outside, with the registration's port in the URL");
        Seen seen;
        FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> { co_await authenticate(c, seen); });
        auto record = core.record();
        record.port = down;
        // The first entry lacks its closing bracket. It must be passed over without ending the
        // dialing, so that the second one is tried.
        record.outside = {"[::1", "127.0.0.1:" + std::to_string(core.port())};
        auto controller = this->controller(record);
        run(controller, [](const std::string&) { return std::optional<net::DiscoveredCore>{}; });
        EXPECT_EQ(controller->current_address, "127.0.0.1:" + std::to_string(core.port()));
        // The Host header keeps the registration's port, here the dead one, although the
        // connection went to the port of the outside entry.
        EXPECT_EQ(core.hosts(), std::vector<std::string>{"core.veltaro.local:" + std::to_string(down)});
    }
    {
        SCOPED_TRACE("everything down: the first dial's text");
        config::CoreRecord record;
        record.core_id = "core-1";
        record.host = "127.0.0.1";
        record.port = down;
        // Any value of the right length will do, since nothing listens and no certificate is ever
        // compared.
        record.fingerprint = std::string(64, 'a');
        record.tailnet = {"127.0.0.3"};
        record.outside = {"127.0.0.4:" + std::to_string(closed_port())};
        auto controller = this->controller(record);
        auto end = run(controller);
        EXPECT_EQ(end.kind, SessionEnd::Kind::Disconnected);
        // Later dials fail too, but the reason names the stored address. Only the beginning is
        // compared because the text in parentheses is the error's own.
        EXPECT_TRUE(end.reason.starts_with("127.0.0.1:" + std::to_string(down) + "에 연결할 수 없어요 (")) << end.reason;
    }
}

}  // namespace
