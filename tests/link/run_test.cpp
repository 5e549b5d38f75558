// The program's `run` against an in-process Core: start-up, the wait for a registration, the
// session and the single-instance lock.

#include "output/config/data_files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/link/fake_core.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using namespace veltaro_output;
using linktest::FakeConnection;
using linktest::FakeCore;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Compared with the second instance's whole standard error, final newline included, so any change
// of wording or extra output there fails the test.
constexpr std::string_view kAlreadyRunning =
    "이 데이터 폴더를 쓰는 veltaro-output이 이미 켜져 있어요. 서비스로 설치했으면 `sudo systemctl restart "
    "veltaro-output`으로 다시 켜세요.\n";

// `run` with its standard error read line by line.
std::unique_ptr<test::Child> start_run(const std::filesystem::path& data) {
    // The shell only merges the streams: the program path becomes `$0` and the remaining arguments
    // `$@`, so a folder name with spaces stays one argument. `exec` replaces the shell, so the
    // child process is the program itself.
    return std::make_unique<test::Child>(std::vector<std::string>{
        "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELTARO_PROGRAM, "--data", data.string(), "run"});
}

// The message of the next log line that contains `text`, skipping the others; all lines read go
// into `seen`.
std::optional<std::string> wait_for_line(test::Child& child, std::string_view text, std::vector<std::string>& seen,
                                         std::chrono::milliseconds limit = 15s) {
    // One deadline covers the whole search, so a program that keeps logging other lines can't
    // stretch the wait beyond `limit`.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        // The search ends as soon as a read gives no line, so the result is empty both then and
        // when the deadline passes.
        if (!line) return std::nullopt;
        // "2026-01-01 00:00:00Z INFO  message"
        auto message = line->size() > 27 ? line->substr(27) : *line;
        // The 27 characters cut off are the timestamp with its Z (20), a space, and the level
        // padded to six. A line is stored before it is tested, so `seen` also holds the match.
        // Lines are consumed for good: a later call continues after the match, and earlier lines
        // can be checked only through `seen`.
        seen.push_back(message);
        if (message.find(text) != std::string::npos) return message;
    }
    return std::nullopt;
}

TEST(Run, WaitsForARegistrationThenConnectsAuthenticatesAttachesAndStaysUp) {
    test::TempDir data;
    std::ofstream(data.path() / "output.json") << R"({"name": "부엌", "device": "null"})";
    // Declared before `core`, whose handler refers to them, so they outlive it. They are atomic
    // because the handler runs while the test thread is busy reading the log.
    std::atomic<int> attached{0};
    std::atomic<bool> still_up{false};
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        c.send({{"type", "challenge"}, {"nonce", "bm9uY2U="}, {"coreId", "core-1"}});
        co_await c.receive();
        c.send({{"type", "ready"}, {"token", "tok-secret-9"}, {"coreName", "거실 Core"}});
        auto call = co_await c.receive();
        if (call && (*call)["method"] == "renderer_attach") {
            // The reply repeats the id of the call it answers. The zone `z-9` comes back in the
            // log line awaited below, which shows that the attach result was used.
            c.send({{"type", "result"}, {"id", (*call)["id"]}, {"ok", {{"zoneId", "z-9"}}}});
            ++attached;
        }
        // Still answering after a few seconds of pings.
        for (int i = 0; i < 8; ++i) {
            // Eight rounds of 250 ms keep the session busy for about 2 s before `still_up` is set.
            c.ping();
            co_await c.sleep(250ms);
        }
        still_up = !c.texts.closed();
        co_await c.until_closed();
    });

    auto run = start_run(data.path());
    std::vector<std::string> seen;
    // With no `core.json` in the folder the program has to wait. Reaching this message also means
    // the two start-up lines are already in `seen` and the identity file can be read.
    ASSERT_TRUE(wait_for_line(*run, "아직 Core에 등록하지 않았어요", seen)) << ::testing::PrintToString(seen);
    auto identity = support::parse_json(test::read_file(data.path() / "identity.json"));
    ASSERT_TRUE(identity);
    // The log shows just the first 12 characters of the device id.
    EXPECT_EQ(seen[0], "Veltaro Output 1.1.76 시작 (데이터 폴더 " + data.path().string() + ", 기기 ID " +
                           (*identity)["deviceId"].get<std::string>().substr(0, 12) + ")");
    EXPECT_EQ(seen[1], "이름 부엌, 출력 장치 null, 공유 모드");

    // A second instance on the same folder stops at the lock and leaves the log alone: the first
    // instance may go on logging, but no second start line appears.
    auto second = test::run_process({VELTARO_PROGRAM, "--data", data.path().string(), "run"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, kAlreadyRunning);
    const std::string log = test::read_file(data.path() / "logs" / "output.log");
    // Counts every occurrence by searching again from one past the last hit; a start line from the
    // second instance would make it 2.
    std::size_t starts = 0;
    for (auto at = log.find("Veltaro Output 1.1.76 시작"); at != std::string::npos;
         at = log.find("Veltaro Output 1.1.76 시작", at + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, 1u);

    auto record = core.record("Core");
    // Saved while the first instance is still running, so it must notice the new registration
    // without a restart.
    ASSERT_TRUE(config::save_core_record(data.path(), record));

    ASSERT_TRUE(wait_for_line(*run, "재생 기기로 연결: 부엌 (존 z-9)", seen)) << ::testing::PrintToString(seen);
    const std::string address = "127.0.0.1:" + std::to_string(core.port());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "등록한 Core: Core (" + address + ")"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Core에 연결: 거실 Core (127.0.0.1)"), seen.end());
    // The waiting message appears once, however long the wait lasted.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& line) { return line.find("아직 Core에") != std::string::npos; }),
              1);
    // Nothing ends the session while the Core pings.
    EXPECT_FALSE(wait_for_line(*run, "Core 연결 끊김", seen, 2500ms));
    // The 2.5 s wait above outlasts the roughly 2 s of pings, so the flag has been set by now if
    // the connection held.
    EXPECT_TRUE(still_up);
    EXPECT_EQ(attached, 1);
    // `seen` covers the output from start to the end of the session, so this checks that the token
    // from the `ready` message reaches none of those lines.
    for (const auto& line : seen) EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
}

// Two Cores run at once, and the saved record decides which one the program contacts. The refusal
// must leave the process running, since the same child later connects to the second Core.
TEST(Run, ARefusedDeviceWaitsForANewRegistrationAndThenConnectsWithIt) {
    test::TempDir data;
    std::ofstream(data.path() / "output.json") << R"({"name": "부엌", "device": "null"})";
    FakeCore refusing([&](FakeConnection& c) -> asio::awaitable<void> {
        c.send(linktest::challenge());
        co_await c.receive();
        c.send({{"type", "error"}, {"code", "auth"}, {"message", "등록되지 않은 기기예요"}});
        co_await c.until_closed();
    });
    linktest::Seen texts;
    FakeCore accepting([&](FakeConnection& c) -> asio::awaitable<void> {
        co_await linktest::authenticate(c, texts);
        co_await c.until_closed();
    });
    ASSERT_TRUE(config::save_core_record(data.path(), refusing.record("Core")));

    auto run = start_run(data.path());
    std::vector<std::string> seen;
    // The line joins the Core's own error message with the program's hint to pair again.
    ASSERT_TRUE(wait_for_line(*run, "등록되지 않은 기기예요 다시 등록해 주세요: veltaro-output pair <6자리 코드>", seen))
        << ::testing::PrintToString(seen);
    // Paired again: the new registration is loaded and used, and the refusing Core is not asked again.
    ASSERT_TRUE(config::save_core_record(data.path(), accepting.record("새 Core")));
    ASSERT_TRUE(wait_for_line(*run, "재생 기기로 연결: 부엌 (존 z-1)", seen)) << ::testing::PrintToString(seen);
    const std::string loaded = "등록한 Core: 새 Core (127.0.0.1:" + std::to_string(accepting.port()) + ")";
    EXPECT_NE(std::find(seen.begin(), seen.end(), loaded), seen.end()) << ::testing::PrintToString(seen);
    EXPECT_EQ(refusing.connections(), 1);
}

}  // namespace

namespace {

// Unpairing exits with 0 in both cases: with nothing registered it just says so, and with an
// unreachable Core it removes the local record and tells the user to check the Core's device list.
TEST(Unpair, WithoutARegistrationOrACoreTheRegistrationGoesAnyway) {
    test::TempDir data;
    auto none = test::run_process({VELTARO_PROGRAM, "--data", data.path().string(), "unpair"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "등록한 Core가 없어요.\n");

    config::CoreRecord record;
    record.core_id = "core-1";
    record.name = "거실 Core";
    record.host = "127.0.0.1";
    record.port = 9;  // discard: nothing answers there
    record.fingerprint = std::string(64, 'a');
    ASSERT_TRUE(config::save_core_record(data.path(), record));
    auto unreachable = test::run_process({VELTARO_PROGRAM, "--data", data.path().string(), "unpair"});
    EXPECT_EQ(unreachable.exit_code, 0);
    EXPECT_EQ(unreachable.out,
              "거실 Core에 연결하지 못해 이 기기에서만 지워요. Core의 기기 목록에 남아 있으면 거기서 제거해 "
              "주세요.\n");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "core.json"));
}

// The handler plays the Core's half in order: challenge, the device's answer, ready, then the
// unpair call.
TEST(Unpair, TheCoreConfirmsAndTheRegistrationGoes) {
    test::TempDir data;
    std::atomic<bool> asked{false};
    FakeCore core([&](FakeConnection& c) -> asio::awaitable<void> {
        c.send({{"type", "challenge"}, {"nonce", "bm9uY2U="}});
        co_await c.receive();
        // This `ready` carries neither token nor Core name, so unpairing must work without them.
        c.send({{"type", "ready"}});
        auto call = co_await c.receive();
        if (call && (*call)["method"] == "device_unpair") {
            asked = true;
            c.send({{"type", "result"}, {"id", 1}, {"ok", nullptr}});
        }
        co_await c.until_closed();
    });
    auto record = core.record("거실 Core");
    ASSERT_TRUE(config::save_core_record(data.path(), record));
    auto run = test::run_process({VELTARO_PROGRAM, "--data", data.path().string(), "unpair"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "거실 Core에서 이 기기를 뺐어요.\n");
    // The printed line alone wouldn't prove that the request arrived; this flag is set only when
    // the Core receives `device_unpair`.
    EXPECT_TRUE(asked);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "core.json"));
}

}  // namespace
