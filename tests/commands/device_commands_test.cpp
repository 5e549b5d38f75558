/*
 * Compares, character for character, what the device commands print and which settings they leave.
 * The command functions take their source of devices or Cores as a callable, so their tests pass
 * in fixed answers and can see whether and when it is called. The last test starts the real
 * program instead and reads back what it saved. Both kinds share the message constants, so a
 * changed wording needs the same change here.
 */
#include "output/config/data_files.h"
#include "output/main/device_commands.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {
using engine::output::OutputError;
using engine::output::OutputResult;
using engine::output::device::DeviceInfo;
using veltaro_output::net::DiscoveredCore;
namespace vm = veltaro_output::main;

using DeviceList = OutputResult<std::vector<DeviceInfo>>;

const std::string kSearching = "같은 네트워크에서 Core를 찾는 중…\n";
const std::string kNotFound = "찾지 못했어요. Core가 켜져 있는지, 같은 네트워크인지 확인해 주세요.\n";
const std::string kUnlisted = "주의: 지금 목록에 없는 장치 ID예요 (꽂혀 있지 않으면 기본 장치로 재생해요).\n";
const std::string kSaved = "저장했어요. 재생 중이면 다음 곡부터 적용돼요.\n";

// The first flag prints as (기본), the second as (블루투스). The last member holds the channel layouts;
// when it is empty, no 채널 배치 line is expected.
const DeviceInfo kDac{"hw:CARD=D10,DEV=0", "D10 USB DAC", "48 kHz / 32bit 실수 / 2 ch", true, false, {}};
const DeviceInfo kHeadphones{"bluez:00:1B:66", "헤드폰", "44.1 kHz / 16bit 정수 / 2 ch", false, true, {}};
const DeviceInfo kSurround{"hw:CARD=PCH,DEV=0", "HDA Intel PCH: ALC1220 Analog", "48 kHz / 16bit 정수 / 2 ch", false,
                           false, {"FL FR", "FL FR RL RR FC LFE", "FL FR RL RR FC LFE SL SR"}};

// The result is captured by copy, so the callable outlives the argument and gives the same answer
// at every call.
vm::DeviceLister lister(DeviceList devices) {
    return [devices] { return devices; };
}

TEST(DevicesCommand, ListsEveryEndpointWithItsMarks) {
    // An endpoint whose identifier and name could not be read is still listed, and with no default
    // endpoint its empty identifier is what compares equal to the default one.
    const DeviceInfo unreadable{"", "", "알 수 없음 (출력 오류: 읽기 실패)", true, true, {}};
    struct Case {
        const char* what;
        DeviceList devices;
        std::string out;
    };
    // In the second case the empty name leaves a heading that starts with the space before its
    // first mark.
    const Case cases[] = {
        {"none", std::vector<DeviceInfo>{}, "출력 장치가 없어요.\n"},
        {"several", std::vector<DeviceInfo>{kDac, kHeadphones, unreadable},
         "D10 USB DAC (기본)\n"
         "    ID: hw:CARD=D10,DEV=0\n"
         "    공유 모드: 48 kHz / 32bit 실수 / 2 ch\n"
         "헤드폰 (블루투스)\n"
         "    ID: bluez:00:1B:66\n"
         "    공유 모드: 44.1 kHz / 16bit 정수 / 2 ch\n"
         " (기본) (블루투스)\n"
         "    ID: \n"
         "    공유 모드: 알 수 없음 (출력 오류: 읽기 실패)\n"},
        {"with speaker layouts", std::vector<DeviceInfo>{kSurround},
         "HDA Intel PCH: ALC1220 Analog\n"
         "    ID: hw:CARD=PCH,DEV=0\n"
         "    공유 모드: 48 kHz / 16bit 정수 / 2 ch\n"
         "    채널 배치: FL FR, FL FR RL RR FC LFE, FL FR RL RR FC LFE SL SR\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        EXPECT_TRUE(vm::devices_command(out, lister(c.devices)));
        EXPECT_EQ(out.str(), c.out);
    }
}

TEST(DevicesCommand, AFailedListingIsTheCommandsFailure) {
    std::ostringstream out;
    auto result = vm::devices_command(out, lister(std::unexpected(OutputError::thread_stopped())));
    // Stops here if a value came back, since error() may only be read when the result holds an
    // error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "출력 스레드가 중지됐어요");
    EXPECT_EQ(out.str(), "");
}

TEST(FindCommand, PrintsTheSearchThenTheCores) {
    struct Case {
        const char* what;
        std::vector<DiscoveredCore> cores;
        std::string after_search;
    };
    // An IPv6 address is bracketed to keep its colons apart from the port's: fe80::1 with 9443
    // prints as [fe80::1]:9443.
    const Case cases[] = {
        {"none", {}, kNotFound},
        {"two, one on IPv6",
         {{"c1", "거실 Core", "192.168.0.90", 47320}, {"c2", "Core", "fe80::1", 9443}},
         "  192.168.0.90:47320  거실 Core\n"
         "  [fe80::1]:9443  Core\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        std::string before_listening;
        // The callable stands in for the search and copies the output at the moment it is called,
        // which shows that the notice is written before the wait begins.
        vm::find_command(out, [&] {
            before_listening = out.str();
            return c.cores;
        });
        EXPECT_EQ(before_listening, kSearching);
        EXPECT_EQ(out.str(), kSearching + c.after_search);
    }
}

TEST(SetDevice, WarnsAboutAnUnlistedIdentifierAndSavesAnyway) {
    struct Case {
        std::vector<std::string> value;
        // The outer optional says whether a listing is expected, the inner result whether that
        // listing succeeds.
        std::optional<DeviceList> devices;  // none: the list must not be asked for
        std::string err;
        std::string stored;
    };
    const std::vector<DeviceInfo> listed{kDac, kHeadphones, {"My DAC", "", "", false, false, {}}};
    // Matching is exact, so Default is not the keyword default, and the lower-cased ID counts as
    // unlisted; both are saved as typed. A failed listing gives no warning, as it cannot show that
    // the ID is absent. The words default and 기본 are stored as an empty string, null as itself.
    const Case cases[] = {
        {{"hw:CARD=D10,DEV=0"}, listed, "", "hw:CARD=D10,DEV=0"},
        {{"My", "DAC"}, listed, "", "My DAC"},  // the words are joined before the comparison
        {{"Default"}, listed, kUnlisted, "Default"},
        {{"hw:card=d10,dev=0"}, listed, kUnlisted, "hw:card=d10,dev=0"},
        {{"hw:CARD=D10,DEV=0"}, std::vector<DeviceInfo>{}, kUnlisted, "hw:CARD=D10,DEV=0"},
        {{"hw:CARD=D10,DEV=0"}, std::unexpected(OutputError::other("x")), "", "hw:CARD=D10,DEV=0"},
        {{"default"}, std::nullopt, "", ""},
        {{"기본"}, std::nullopt, "", ""},
        {{"null"}, std::nullopt, "", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        // A new folder for each case, so that a value saved by the previous one cannot pass for
        // this one's.
        test::TempDir data;
        std::vector<std::string> args{"device"};
        args.insert(args.end(), c.value.begin(), c.value.end());
        std::ostringstream out, err;
        int asked = 0;
        auto list = [&] {
            ++asked;
            return c.devices.value_or(std::vector<DeviceInfo>{});
        };
        auto result = vm::set_command(vm::CommandContext{"set", data.path(), {}, args, out, err}, list);
        EXPECT_TRUE(result);
        EXPECT_EQ(out.str(), kSaved);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(asked, c.devices ? 1 : 0);
        EXPECT_EQ(veltaro_output::config::load_settings(data.path()).device, c.stored);
    }
}

// The real program on this machine, which has no sound card and no Core nearby.
TEST(DeviceCommandsProgram, RunOnThisMachine) {
    // A failed listing skips too: the text expected below holds only for a successful, empty list.
    if (auto devices = vm::list_system_devices(); !devices || !devices->empty()) {
        GTEST_SKIP() << "this machine lists render endpoints";
    }
    test::TempDir data;
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELTARO_OUTPUT_BINARY, "--data", data.path().string()});
        return test::run_process(args);
    };

    auto devices = run({"devices"});
    EXPECT_EQ(devices.exit_code, 0);
    EXPECT_EQ(devices.out, "출력 장치가 없어요.\n");
    EXPECT_EQ(devices.err, "");

    struct Case {
        std::string value, err, stored;
    };
    // These cases share one data folder and their order matters: default follows null, so the
    // empty result shows that the stored value was replaced.
    const Case cases[] = {{"Default", kUnlisted, "Default"}, {"null", "", "null"}, {"default", "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto set = run({"set", "device", c.value});
        EXPECT_EQ(set.exit_code, 0);
        EXPECT_EQ(set.out, kSaved);
        EXPECT_EQ(set.err, c.err);
        EXPECT_EQ(veltaro_output::config::load_settings(data.path()).device, c.stored);
    }

    // Listens the whole 3 s; a Core on the surrounding network would be listed after the search.
    auto find = run({"find"});
    EXPECT_EQ(find.exit_code, 0);
    EXPECT_EQ(find.err, "");
    // A found Core's line starts with two spaces, so either outcome of the search passes.
    EXPECT_TRUE(find.out == kSearching + kNotFound || (find.out.starts_with(kSearching + "  "))) << find.out;
}

}  // namespace
