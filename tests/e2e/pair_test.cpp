// `veltaro-output --data D pair 127.0.0.1:PORT CODE` against the test Core.

#include "tests/e2e/test_core.h"

#include "support/json.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using test::TestCore;
using test::TestCoreOptions;

// Compared whole, final newline included. Three failures below share it: a start reply without its
// `b`, one with a short `b`, and a code other than the Core's.
constexpr std::string_view kWrongCode =
    "코드가 맞지 않아요. Core 관리 페이지(또는 PC 앱)에 나온 6자리 코드를 확인해 주세요.\n";

// Each test runs the program as a process of its own on a fresh data folder, then judges it from
// outside: exit code, both output streams, the files left in the folder and the requests the test
// Core recorded.
class PairE2e : public ::testing::Test {
protected:
    // The device's name has to be on disk before the program runs; it comes back in the success
    // message and in the finish request.
    void SetUp() override {
        test::write_file(data_ / "output.json", R"({"name": "부엌 스피커"})");
    }

    test::Finished pair(const TestCore& core, const std::string& code = "123456") {
        return test::run_program({"--data", data_.path().string(), "pair", core.address(), code});
    }

    // Empty both when the file is absent and when its text does not parse.
    std::optional<support::Json> core_json() const {
        if (!std::filesystem::exists(data_ / "core.json")) return std::nullopt;
        return support::parse_json(test::read_file(data_ / "core.json"));
    }

    // The body of the first finish request, or empty when the program gave up before sending one.
    // The body is recorded as text, hence the second parse.
    std::optional<support::Json> finish_body(const TestCore& core) const {
        for (const auto& request : core.requests()) {
            if (request["path"] == "/api/pair/code/finish") return support::parse_json(request["body"].get<std::string>());
        }
        return std::nullopt;
    }

    test::TempDir data_;
};

TEST_F(PairE2e, RegistersWithTheCore) {
    TestCore core;
    // The blank in the middle must not matter: the other tests register with 123456 against the
    // same default Core.
    auto run = pair(core, "123 456");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "거실 Core에 \"부엌 스피커\"(으)로 등록했어요.\n"
              "PC·폰 앱의 재생 기기 목록에 보여요. 켜 두려면 `veltaro-output run`을 실행해 두세요 (서비스로 설치했으면 "
              "이미 돌고 있어요).\n");
    EXPECT_EQ(run.err, "");

    auto record = core_json();
    ASSERT_TRUE(record);
    // The whole object is compared, so a key too many fails as surely as a missing one.
    EXPECT_EQ(*record, (support::Json{{"coreId", "core-7f3a"},
                                      {"name", "거실 Core"},
                                      {"host", "127.0.0.1"},
                                      {"port", core.port()},
                                      {"fingerprint", core.fingerprints()[0]},
                                      {"outside", support::Json::array()},
                                      {"tailnet", support::Json::array()}}));

    // The Core checked the device tag; what it registered is this device.
    auto identity = support::parse_json(test::read_file(data_ / "identity.json"));
    auto paired = core.paired();
    ASSERT_TRUE(identity && paired);
    EXPECT_EQ((*paired)["deviceId"], (*identity)["deviceId"]);
    EXPECT_EQ((*paired)["name"], "부엌 스피커");
    EXPECT_EQ((*paired)["kind"], "output");

    auto requests = core.requests();
    // One start and one finish, nothing repeated. It is an ASSERT because the indexing below needs
    // both.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/pair/code/start");
    std::string start_body = requests[0]["body"];
    // 44 base64 characters without padding are 44 * 6 / 8 = 33 bytes. The key and the tag in the
    // finish request have 43 and one `=`, which is 32 bytes.
    EXPECT_TRUE(std::regex_match(start_body, std::regex(R"(\{"a":"[A-Za-z0-9+/]{44}"\})"))) << start_body;
    // Compact, keys in ascending order, `session` returned as the Core sent it.
    std::string finish = requests[1]["body"];
    // regex_match has to cover the whole text, so a blank, an extra key or another order of keys
    // fails.
    EXPECT_TRUE(std::regex_match(
        finish, std::regex(R"(\{"deviceId":"out-[0-9a-f]{32}","kind":"output","name":"부엌 스피커",)"
                           R"("publicKey":"[A-Za-z0-9+/]{43}=","session":\{"id":1,"nonce":"n1"\},)"
                           R"("tag":"[A-Za-z0-9+/]{43}="\})")))
        << finish;
}

TEST_F(PairE2e, TheCoresNameLosesItsControlCharacters) {
    // Only the ESC and BEL bytes go. The `[2J` after ESC is printable and stays, but without ESC a
    // terminal shows it as text instead of clearing the screen.
    TestCore core({.name = "거실\x1b[2J\x07 Core"});
    auto run = pair(core);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("거실[2J Core에 \"부엌 스피커\"(으)로 등록했어요.\n")) << run.out;
    EXPECT_EQ((*core_json())["name"], "거실[2J Core");
}

TEST_F(PairE2e, AnEndlessCoreNameIsCutForTheScreenAndTheFile) {
    TestCore core({.name = std::string(100'000, 'n')});
    auto run = pair(core);
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 200);
    const std::string cut(64, 'n');
    EXPECT_TRUE(run.out.starts_with(cut + "에 \"부엌 스피커\"(으)로 등록했어요.\n")) << run.out.substr(0, 200);
    // The file gets the same 64 characters as the screen, not the 100,000 the Core sent.
    EXPECT_EQ((*core_json())["name"], cut);
}

TEST_F(PairE2e, ASessionTheCoreLeftOutGoesBackAsNull) {
    TestCore core({.mode = "no-session"});
    auto run = pair(core);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto body = finish_body(core);
    ASSERT_TRUE(body);
    // This has to come before the null check: operator[] on a non-const object adds a missing key
    // as null, so the next line alone would pass without the key.
    ASSERT_TRUE(body->contains("session"));
    EXPECT_TRUE((*body)["session"].is_null());
}

TEST_F(PairE2e, FailuresLeaveNoRegistration) {
    struct Case {
        TestCoreOptions core;
        std::string err;
        bool reaches_finish = false;
    };
    // Cases without `true` must fail on the start reply alone. The wrong code is one of them: it
    // is noticed before any finish request goes out.
    const Case cases[] = {
        {{.mode = "start-409"}, "다른 기기가 연결하는 중이에요\n"},
        {{.mode = "start-500-empty"}, "연결을 시작하지 못했어요 (500)\n"},
        {{.mode = "start-no-b"}, std::string(kWrongCode)},
        {{.mode = "start-short-b"}, std::string(kWrongCode)},
        {{.mode = "start-bad-base64"}, "Core의 응답에 올바르지 않은 base64 값이 있어요\n"},
        // 100,000 levels in 400 KB, well under the reply limit: refused, not a crash.
        {{.mode = "start-deep-session"}, "Core의 응답이 너무 깊게 중첩돼 있어요 (64단계 초과)\n"},
        {{.code = "654321"}, std::string(kWrongCode)},
        {{.mode = "finish-500-empty"}, "등록하지 못했어요 (500)\n", true},
        // Registered without an id, core.json would count as no registration: not a success.
        {{.mode = "finish-no-core-id"}, "등록하지 못했어요: Core의 응답에 Core ID가 없어요\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.core.mode + " " + c.core.code);
        // The Core is new for each case, but the data folder is shared by the whole loop.
        TestCore core(c.core);
        auto run = pair(core);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(core_json());
        EXPECT_EQ(finish_body(core).has_value(), c.reaches_finish);
        // Keeps a file left by one failing case from failing the cases after it; removing an
        // absent file is no error.
        std::filesystem::remove(data_ / "core.json");
    }
}

TEST_F(PairE2e, AnotherCertificateOnTheSecondRequestIsRefused) {
    TestCore core({.mode = "cert-change"});
    // The Core has to hold two certificates, or the refusal below would prove nothing.
    ASSERT_EQ(core.fingerprints().size(), 2u);
    auto run = pair(core);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, core.address() +
                           "에서 답한 서버의 인증서가 등록한 Core와 달라요. Core를 다시 설치했으면 다시 등록해 주세요.\n");
    EXPECT_FALSE(core_json());
    // The refusal comes before the Core has registered anything.
    EXPECT_FALSE(core.paired());
}

TEST_F(PairE2e, AFiveDigitCodeFailsBeforeAnyConnection) {
    TestCore core;
    auto run = pair(core, "12345");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "코드는 숫자 6자리예요\n");
    // The length is checked locally, so the Core sees no request at all.
    EXPECT_TRUE(core.requests().empty());
}

TEST_F(PairE2e, ARegistrationThatCannotBeSavedIsAFailure) {
    // A folder in the way of core.json's temporary file makes the save fail.
    std::filesystem::create_directory(data_ / "core.tmp");
    TestCore core;
    auto run = pair(core);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("core.tmp"), std::string::npos) << run.err;
    // The success message may only be printed once the save has worked.
    EXPECT_EQ(run.out.find("등록했어요"), std::string::npos) << run.out;
    EXPECT_FALSE(core_json());
}

}  // namespace
