/*
 * Runs the pairing command and the first-run dialogue on string streams, with a Script in place of
 * the network. The Script hands out the discovery and pairing callbacks, answers them from its
 * lists and records each call, so a test can check both the text shown and what was asked for.
 * Output is mostly compared as a whole, which pins the order of the prompts and where line feeds
 * fall.
 */
#include "output/main/pair_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace veltaro_output::main {
namespace {

// Discovery and pairing as scripted by the test, recording what the command asked for.
struct Script {
    std::vector<net::DiscoveredCore> cores;
    std::vector<support::Status> outcomes;  // one per pairing attempt; success once they run out
    std::vector<std::pair<PairTarget, std::string>> attempts;
    int discoveries = 0;

    // The callbacks hold a pointer to this Script, so it must stay in place until the code under
    // test has returned.
    PairingServices services() {
        return {
            [this] {
                ++discoveries;
                return cores;
            },
            [this](const PairTarget& target, std::string_view digits) -> support::Status {
                // The digits arrive as a view, so they are copied to outlast the call.
                attempts.emplace_back(target, std::string(digits));
                // The current attempt is already recorded, so attempt n reads outcomes[n - 1].
                // With one outcome listed, the first attempt gets it and the second succeeds.
                if (attempts.size() <= outcomes.size()) return outcomes[attempts.size() - 1];
                return {};
            },
        };
    }
};

net::DiscoveredCore core(std::string id, std::string name, std::string host, std::uint16_t port) {
    net::DiscoveredCore c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.host = std::move(host);
    c.port = port;
    return c;
}

// One IPv4 address, one IPv6 address and one host name. The IPv6 host is stored bare and gets its
// brackets only when shown with a port.
const std::vector<net::DiscoveredCore> kThreeCores = {
    core("c1", "거실", "192.168.0.10", 47320),
    core("c2", "서재", "fe80::1", 47320),
    core("c3", "작업실", "studio.local", 9000),
};

constexpr std::string_view kPairedLine =
    "PC·폰 앱의 재생 기기 목록에 보여요. 켜 두려면 `veltaro-output run`을 실행해 두세요 (서비스로 설치했으면 이미 "
    "돌고 있어요).\n";

// Keeps the printed text beside the result, so a test can also check what a failed run printed.
struct CommandRun {
    support::Status result;
    std::string out;
};

// The callbacks are made anew per call but work on the same Script, so its records and its place
// in outcomes carry over from one call to the next.
CommandRun pair_args(Script& script, std::vector<std::string> args) {
    std::ostringstream out;
    auto result = pair_from_command_line(args, out, script.services());
    return {result, out.str()};
}

TEST(PairFromCommandLine, ChecksArgumentsAndCodeFirst) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string usage = "쓰는 법: veltaro-output pair [주소] <6자리 코드>";
    const Case cases[] = {
        {{}, usage},
        {{"192.168.0.90", "123456", "x"}, usage},
        {{"12345"}, "코드는 숫자 6자리예요"},
        {{"1234567"}, "코드는 숫자 6자리예요"},
        {{"not an address/", "12 34 5"}, "코드는 숫자 6자리예요"},  // the code is judged first
    };
    for (const auto& c : cases) {
        Script script;
        auto run = pair_args(script, c.args);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().text, c.error);
        EXPECT_TRUE(script.attempts.empty());
        // Wrong arguments must be turned down before the network is touched.
        EXPECT_EQ(script.discoveries, 0);
    }
}

TEST(PairFromCommandLine, PairsWithTheTypedAddress) {
    const std::pair<std::string, std::string> codes[] = {{"123456", "123456"}, {"123 456", "123456"},
                                                         {"12-34-56", "123456"}};
    for (const auto& [typed, digits] : codes) {
        Script script;
        // Scheme and path are dropped and the port is kept; the host keeps its upper-case letters.
        auto run = pair_args(script, {"https://Core.Example:9443/setup", typed});
        ASSERT_TRUE(run.result) << run.result.error().text;
        ASSERT_EQ(script.attempts.size(), 1u);
        EXPECT_EQ(script.attempts[0].first, (PairTarget{"Core.Example", 9443}));
        EXPECT_EQ(script.attempts[0].second, digits);
        // With an address typed there is no search, so the searching line is missing too.
        EXPECT_EQ(run.out, kPairedLine);
        EXPECT_EQ(script.discoveries, 0);
    }
}

TEST(PairFromCommandLine, ReportsABadAddressAndAFailedPairing) {
    Script script;
    // The bracket is never closed, so no host can be read, and no pairing is tried.
    auto bad = pair_args(script, {"[::1", "123456"});
    ASSERT_FALSE(bad.result);
    EXPECT_TRUE(bad.result.error().text.starts_with("주소를 알아볼 수 없어요: [::1. 192.168.0.90이나 "));
    EXPECT_TRUE(script.attempts.empty());

    // The call above recorded no attempt, so this outcome still goes to the next one.
    script.outcomes = {support::fail("코드가 맞지 않아요.")};
    auto failed = pair_args(script, {"10.0.0.2", "123456"});
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error().text, "코드가 맞지 않아요.");
    // The failure travels in the result alone; nothing is printed.
    EXPECT_EQ(failed.out, "");
}

TEST(PairFromCommandLine, FindsTheCoreWhenNoAddressIsGiven) {
    Script none;
    auto run = pair_args(none, {"123456"});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text,
              "Core를 찾지 못했어요. 주소를 함께 적어 주세요: veltaro-output pair 192.168.0.90 123456");
    // The searching line is printed before the outcome is known, so it stays even when nothing is
    // found.
    EXPECT_EQ(run.out, "같은 네트워크에서 Core를 찾는 중…\n");

    Script two;
    // With two Cores the command does not choose; the error lists them in the form
    // format_core_list gives.
    two.cores = {kThreeCores[0], kThreeCores[1]};
    run = pair_args(two, {"123456"});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text,
              "Core가 여럿 있어요. 주소를 함께 적어 주세요:\n  192.168.0.10:47320  거실\n  [fe80::1]:47320  서재");
    EXPECT_TRUE(two.attempts.empty());

    Script one;
    one.cores = {kThreeCores[2]};
    run = pair_args(one, {"123-456"});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.out, std::string("같은 네트워크에서 Core를 찾는 중…\n찾음: 작업실 (studio.local:9000)\n") +
                           std::string(kPairedLine));
    ASSERT_EQ(one.attempts.size(), 1u);
    EXPECT_EQ(one.attempts[0].first, (PairTarget{"studio.local", 9000}));
}

TEST(FormatCoreList, OneLinePerCore) {
    EXPECT_EQ(format_core_list(kThreeCores), (std::vector<std::string>{"  192.168.0.10:47320  거실",
                                                                       "  [fe80::1]:47320  서재",
                                                                       "  studio.local:9000  작업실"}));
    EXPECT_TRUE(format_core_list({}).empty());
}

TEST(PromptLine, TrimsTheAnswerAndEndsWithTheInput) {
    std::istringstream in(" \t 12 34 56\xE3\x80\x80\r\nlast");
    std::ostringstream out;
    EXPECT_EQ(prompt_line("코드: ", in, out), "12 34 56");  // U+3000 and CR LF go too
    // No line feed is written after an answered prompt, as the answer brought its own.
    EXPECT_EQ(out.str(), "코드: ");
    EXPECT_EQ(prompt_line("? ", in, out), "last");  // a last line without a line feed still counts
    EXPECT_EQ(prompt_line("? ", in, out), std::nullopt);
    // An input ended by Ctrl-D, with or without an answer, leaves the next line its own.
    EXPECT_EQ(out.str(), "코드: ? \n? \n");
}

// The Script is kept with the text so that the attempts can be read after the dialogue has ended.
struct Dialogue {
    std::string out;
    Script script;
};

// The input holds one line per prompt, in order. Without outcomes each pairing succeeds.
Dialogue first_run(std::vector<net::DiscoveredCore> cores, std::string input,
                   std::vector<support::Status> outcomes = {}) {
    Dialogue d;
    d.script.cores = std::move(cores);
    d.script.outcomes = std::move(outcomes);
    std::istringstream in(input);
    std::ostringstream out;
    // The callbacks point into d.script, so cores and outcomes are set first and d is returned
    // only after the dialogue is over.
    first_run_pairing(in, out, d.script.services());
    d.out = out.str();
    return d;
}

const std::string kFirstRunSearching = "아직 Core에 등록하지 않았어요. 같은 네트워크에서 Core를 찾는 중…\n";
const std::string kListed =
    "  1. 거실 (192.168.0.10:47320)\n  2. 서재 ([fe80::1]:47320)\n  3. 작업실 (studio.local:9000)\n";
const std::string kChoose = "번호를 고르거나 Core 주소를 입력하세요: ";
const std::string kNoneFound = "Core를 찾지 못했어요. Core 주소를 입력하세요 (예: 192.168.0.90): ";
// Shown once per dialogue, while the short code prompt comes again after each refusal.
const std::string kCodeHint =
    "Core 관리 페이지의 \"기기 연결 › 새 기기 연결\"(PC 앱은 설정 › 기기 연결)에 나오는 6자리 코드를 입력하세요.\n";
const std::string kDone = "이제 PC·폰 앱의 재생 기기 목록에서 이 기기를 고르면 여기로 소리가 나요. 이 창을 닫으면 꺼져요.\n";

TEST(FirstRunPairing, OneCoreFoundIsTakenAtOnce) {
    // The only line of input is the code: with a single Core there is no question about which one
    // to use.
    auto d = first_run({kThreeCores[0]}, "123456\n");
    EXPECT_EQ(d.out, kFirstRunSearching + "찾음: 거실 (192.168.0.10:47320)\n" + kCodeHint + "코드: " + kDone);
    ASSERT_EQ(d.script.attempts.size(), 1u);
    EXPECT_EQ(d.script.attempts[0].first, (PairTarget{"192.168.0.10", 47320}));
    EXPECT_EQ(d.script.attempts[0].second, "123456");
}

TEST(FirstRunPairing, NoCoreFoundAsksForAnAddress) {
    auto d = first_run({}, "  core.example:9443 \n 12-34-56 \n");
    EXPECT_EQ(d.out, kFirstRunSearching + kNoneFound + kCodeHint + "코드: " + kDone);
    ASSERT_EQ(d.script.attempts.size(), 1u);
    EXPECT_EQ(d.script.attempts[0].first, (PairTarget{"core.example", 9443}));

    // Nothing follows the scheme, so there is no host to pair with.
    auto bad = first_run({}, "http://\n123456\n");
    EXPECT_EQ(bad.out.substr(0, kFirstRunSearching.size() + kNoneFound.size()), kFirstRunSearching + kNoneFound);
    EXPECT_TRUE(bad.out.ends_with(":47320처럼 입력해 주세요.\n"));
    EXPECT_NE(bad.out.find("주소를 알아볼 수 없어요: http://. 192.168.0.90이나 "), std::string::npos);
    EXPECT_TRUE(bad.script.attempts.empty());  // no second chance, no code asked
}

TEST(FirstRunPairing, ChoosesAmongSeveralCores) {
    struct Case {
        std::string answer;
        PairTarget target;
    };
    // Numbers from 1 to 3 pick from the list, a leading plus included; other answers become a host
    // with port 47320. The long number is 2^64 + 1, which would wrap to 1 in 64 bits and wrongly
    // pick the first Core.
    const Case cases[] = {
        {"2", {"fe80::1", 47320}},
        {"+2", {"fe80::1", 47320}},
        {"3", {"studio.local", 9000}},
        {"0", {"0", 47320}},  // not on the list: read as an address
        {"4", {"4", 47320}},
        {"abc", {"abc", 47320}},
        {"18446744073709551617", {"18446744073709551617", 47320}},
    };
    for (const auto& c : cases) {
        auto d = first_run(kThreeCores, c.answer + "\n123456\n");
        EXPECT_EQ(d.out, kFirstRunSearching + kListed + kChoose + kCodeHint + "코드: " + kDone) << c.answer;
        ASSERT_EQ(d.script.attempts.size(), 1u) << c.answer;
        EXPECT_EQ(d.script.attempts[0].first, c.target) << c.answer;
    }
}

TEST(FirstRunPairing, GivesUpOnAnEmptyAnswerOrTheEndOfInput) {
    // The end of input (Ctrl-D) ends the prompt's line.
    for (std::string input : {"", "\n", "  \n"}) {
        auto d = first_run(kThreeCores, input);
        // Only the input without a line feed makes the prompt write one itself.
        EXPECT_EQ(d.out, kFirstRunSearching + kListed + kChoose + (input.empty() ? "\n" : ""));
        EXPECT_TRUE(d.script.attempts.empty());
    }
    // The 1 picks a Core, so these inputs stop at the code prompt. A blank code ends the dialogue,
    // unlike a code of the wrong length, which is asked for again.
    for (std::string input : {"1\n", "1\n\n", "1\n  \t\n"}) {
        auto d = first_run(kThreeCores, input);
        EXPECT_EQ(d.out, kFirstRunSearching + kListed + kChoose + kCodeHint + "코드: " + (input == "1\n" ? "\n" : ""));
        EXPECT_TRUE(d.script.attempts.empty());
    }
}

TEST(FirstRunPairing, AsksForTheCodeAgainWithTheSameCore) {
    // The 3 picks studio.local, 12345 is refused before any pairing, 111111 uses up the one
    // scripted failure, and 222 222 succeeds.
    auto d = first_run(kThreeCores, "3\n12345\n111111\n222 222\n",
                       {support::fail("코드가 맞지 않아요. Core 관리 페이지(또는 PC 앱)에 나온 6자리 코드를 확인해 주세요.")});
    EXPECT_EQ(d.out, kFirstRunSearching + kListed + kChoose + kCodeHint + "코드: " + "코드는 숫자 6자리예요\n" +
                         "코드: " +
                         "코드가 맞지 않아요. Core 관리 페이지(또는 PC 앱)에 나온 6자리 코드를 확인해 주세요.\n" +
                         "코드: " + kDone);
    // Three codes were typed but only two reached the Core, both at the address chosen at the
    // start.
    ASSERT_EQ(d.script.attempts.size(), 2u);
    EXPECT_EQ(d.script.attempts[0], (std::pair<PairTarget, std::string>{{"studio.local", 9000}, "111111"}));
    EXPECT_EQ(d.script.attempts[1], (std::pair<PairTarget, std::string>{{"studio.local", 9000}, "222222"}));
}

}  // namespace
}  // namespace veltaro_output::main
