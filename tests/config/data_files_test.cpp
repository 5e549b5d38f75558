/*
 * Checks how the output's settings and its Core registration are parsed, saved, locked against
 * other writers and located on disk. Most tests prepare a temporary folder, call the config
 * functions and compare the resulting bytes, values or messages. The locking tests hold a
 * begin_update() handle in place of a second writer and use the logged waiting line to know that
 * the other thread has reached the lock. Many messages are compared word for word, so a change of
 * wording in the config code has to be made here too.
 */
#include "output/config/data_files.h"

#include "tests/common/eventually.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/common/unprivileged.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>

namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using namespace veltaro_output::config;

// Sets or unsets an environment variable for one scope.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~EnvScope() {
        // An empty old_ means the variable did not exist, so it is removed again; one that was set
        // to "" comes back as "".
        if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the scope; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Settings, ReadsLeniently) {
    struct Case {
        const char* text;
        std::optional<Settings> expected;
    };
    // Missing fields keep their defaults, unknown ones are skipped, and an array fills the fields
    // in order: three elements set name, device and exclusive, while a sixth is refused. One wrong
    // type, a repeated key (even inside an unknown field), text after the document or invalid
    // UTF-8 rejects the whole text. 4294967296 is 2^32, one more than 32 unsigned bits can hold.
    const Case cases[] = {
        {R"({"name":"거실","color":"blue","upsample":192000})", Settings{"거실", "", false, false, 192000}},
        {R"( {"exclusive":true,"dsdDop":true,"device":"hw:1"} )", Settings{"", "hw:1", true, true, 0}},
        {R"({"extra":{"nested":[1,{"a":1}]}})", Settings{}},
        {R"(["a","b",true])", Settings{"a", "b", true, false, 0}},
        {R"(["a","b",true,false,0,"one too many"])", std::nullopt},
        {R"({"upsample":-1})", std::nullopt},
        {R"({"upsample":4294967296})", std::nullopt},
        {R"({"upsample":1.5})", std::nullopt},
        {R"({"exclusive":"yes"})", std::nullopt},
        {R"({"name":null})", std::nullopt},
        {R"({"name":"a","name":"b"})", std::nullopt},
        {R"({"x":{"k":1,"k":2}})", std::nullopt},
        {R"({"name":"a"} x)", std::nullopt},
        {"{\"name\":\"\xff\"}", std::nullopt},
        {"", std::nullopt},
        {"42", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_settings(c.text), c.expected);
    }
}

// A missing file and an invalid one both load as defaults. The valid name "x" is not kept when the
// field beside it is wrong.
TEST(Settings, InvalidFileLoadsAsDefaults) {
    test::TempDir dir;
    EXPECT_EQ(load_settings(dir.path()), Settings{});
    write_file(dir / "output.json", R"({"name":"x","exclusive":"yes"})");
    EXPECT_EQ(load_settings(dir.path()), Settings{});
}

TEST(Settings, SavesPrettyInFieldOrder) {
    test::TempDir dir;
    // Neither "new" nor "folder" exists yet, so the save has to create both. The values test the
    // writer as well: quotes must be escaped, Hangul stays as UTF-8, and a device called "null"
    // stays a quoted string.
    ASSERT_TRUE(save_settings(dir / "new" / "folder", Settings{"방 \"1\"", "null", true, false, 88200}));
    EXPECT_EQ(read_file(dir / "new" / "folder" / "output.json"),
              "{\n"
              "  \"name\": \"방 \\\"1\\\"\",\n"
              "  \"device\": \"null\",\n"
              "  \"exclusive\": true,\n"
              "  \"dsdDop\": false,\n"
              "  \"upsample\": 88200\n"
              "}");
    // The temporary file has the target's name with the extension .tmp and must be gone after a
    // successful save.
    EXPECT_FALSE(fs::exists(dir / "new" / "folder" / "output.tmp"));
    EXPECT_EQ(load_settings(dir / "new" / "folder"), (Settings{"방 \"1\"", "null", true, false, 88200}));
}

TEST(CoreRecordFile, RegistrationRules) {
    struct Case {
        const char* text;
        std::optional<CoreRecord> expected;
    };
    // Only coreId and fingerprint are required, and coreId may not be empty. The port has to fit
    // 16 bits, so 65536 is refused, as are a list holding anything but strings and a repeated key.
    // Any of these leaves no record at all instead of a partial one.
    const Case cases[] = {
        {R"({"coreId":"c1","fingerprint":"ab"})", CoreRecord{"c1", "", "", 0, "ab", {}, {}}},
        {R"({"coreId":"c1","name":"집","host":"::1","port":9443,"fingerprint":"ab",)"
         R"("outside":["h:1"],"tailnet":["100.64.0.1"]})",
         CoreRecord{"c1", "집", "::1", 9443, "ab", {"h:1"}, {"100.64.0.1"}}},
        {R"({"coreId":"","fingerprint":"ab"})", std::nullopt},
        {R"({"coreId":"c1"})", std::nullopt},
        {R"({"coreId":"c1","fingerprint":"ab","port":65536})", std::nullopt},
        {R"({"coreId":"c1","fingerprint":"ab","port":-1})", std::nullopt},
        {R"({"coreId":"c1","fingerprint":"ab","outside":[1]})", std::nullopt},
        {R"({"coreId":"c1","coreId":"c2","fingerprint":"ab"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempDir dir;
        write_file(dir / "core.json", c.text);
        EXPECT_EQ(load_core_record(dir.path()), c.expected);
    }
}

TEST(CoreRecordFile, SavesListsPretty) {
    test::TempDir dir;
    // One list is filled and one is empty, because they are laid out differently: elements go on
    // lines of their own, while an empty list stays "[]" on one line.
    save_core_record(dir.path(), CoreRecord{"c1", "집", "10.0.0.2", 9443, "ff", {"a.example:443", "[::1]:8"}, {}});
    EXPECT_EQ(read_file(dir / "core.json"),
              "{\n"
              "  \"coreId\": \"c1\",\n"
              "  \"name\": \"집\",\n"
              "  \"host\": \"10.0.0.2\",\n"
              "  \"port\": 9443,\n"
              "  \"fingerprint\": \"ff\",\n"
              "  \"outside\": [\n"
              "    \"a.example:443\",\n"
              "    \"[::1]:8\"\n"
              "  ],\n"
              "  \"tailnet\": []\n"
              "}");
    EXPECT_TRUE(remove_core_record(dir.path()));
    EXPECT_TRUE(remove_core_record(dir.path()));  // none left is what was asked
    EXPECT_EQ(load_core_record(dir.path()), std::nullopt);
}

TEST(CoreRecordFile, ARemovalWaitsForASaveUnderWay) {
    // A save that checked the record unchanged and is about to rename must not be undone by a
    // removal, nor put the record back after it.
    test::TempDir dir;
    write_file(dir / "core.json", R"({"coreId":"c1","fingerprint":"ab"})");
    // This handle plays the other save: it holds the lock from here until the commit below.
    auto save = begin_update(dir / "core.json");
    ASSERT_TRUE(save);
    test::LogCapture log;
    // launch::async forces a real thread. A deferred call would not start until get(), and
    // wait_for would report neither ready nor timeout.
    auto removal = std::async(std::launch::async, [&] { return remove_core_record(dir.path()); });
    // Its waiting line says it stands at the lock; a removal that does not wait ends first.
    const std::string waiting = "다른 veltaro-output이 " + (dir / "core.tmp").string() + "을(를) 저장하고 있어 끝나기를 기다려요 (10초까지)";
    // The result is not checked here, because the loop also ends when the removal has finished
    // early; the two expectations below tell the cases apart.
    test::eventually([&] {
        return log.contains(waiting) || removal.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    EXPECT_TRUE(log.contains(waiting)) << testing::PrintToString(log.messages());
    EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The save puts c2 in place first and the removal then deletes it, so no record is left at the
    // end.
    ASSERT_TRUE(save->commit(R"({"coreId":"c2","fingerprint":"ab"})"));
    EXPECT_TRUE(removal.get());
    EXPECT_FALSE(fs::exists(dir / "core.json"));
}

TEST(CoreRecordFile, FailedSaveIsLoggedAndKeepsTheOldFile) {
    test::TempDir dir;
    const std::string old_text = R"({"coreId":"old","fingerprint":"ab"})";
    write_file(dir / "core.json", old_text);
    fs::create_directory(dir / "core.tmp");  // the temporary file cannot be written
    test::LogCapture log;
    // The return value is left unused: the failure has to show up in the log by itself, as exactly
    // one warning.
    save_core_record(dir.path(), CoreRecord{"new", "", "", 0, "cd", {}, {}});
    EXPECT_EQ(read_file(dir / "core.json"), old_text);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, support::LogLevel::Warn);
    EXPECT_EQ(lines[0].target, "veltaro_output::config");
    // Only the start is compared; the reason follows the path.
    EXPECT_TRUE(lines[0].message.starts_with("등록 정보를 저장하지 못함: " + (dir / "core.tmp").string() + ": "))
        << lines[0].message;
}

// The Core link's own saves of core.json give way to a registration saved from outside, and the
// stamp they hand back is the file's.
TEST(CoreRecordFile, SaveIfUnchangedGivesWayToAnOutsideSave) {
    test::TempDir dir;
    const CoreRecord ours{"ours", "", "", 0, "ab", {}, {}};
    ASSERT_TRUE(save_core_record(dir.path(), ours));
    // The stamp describes the file as this side last saved it, before the outside write.
    auto stamp = file_stamp(dir.path(), "core.json");
    const std::string paired = R"({"coreId":"paired","fingerprint":"cd"})";
    write_file(dir / "core.json", paired);
    // Moves the time on by a second, so that the change shows even if both writes fell within one
    // tick of the file system's clock.
    fs::last_write_time(dir / "core.json", *stamp + std::chrono::seconds(1));
    auto saved = save_core_record_if_unchanged(dir.path(), CoreRecord{"ours", "new name", "", 0, "ab", {}, {}}, stamp);
    ASSERT_TRUE(saved);
    // The result has two layers: the outer one holds a value because nothing failed, and the inner
    // one is empty because nothing was written.
    EXPECT_EQ(*saved, std::nullopt);
    EXPECT_EQ(read_file(dir / "core.json"), paired);
    EXPECT_FALSE(fs::exists(dir / "core.tmp"));

    // With a fresh stamp the same call goes through and replaces the outside registration.
    stamp = file_stamp(dir.path(), "core.json");
    saved = save_core_record_if_unchanged(dir.path(), ours, stamp);
    ASSERT_TRUE(saved && *saved);
    // The stamp handed back must match the file on disk, or the next save made with it would take
    // our own write for an outside one.
    EXPECT_EQ(**saved, file_stamp(dir.path(), "core.json"));
    EXPECT_EQ(load_core_record(dir.path()), ours);
}

// The outside save (`pair`) lands while the Core link's save waits for the lock: the stamp is
// compared once the lock is held, so the registration saved meanwhile stays.
TEST(CoreRecordFile, SaveIfUnchangedChecksTheStampOnceItHoldsTheLock) {
    test::TempDir dir;
    ASSERT_TRUE(save_core_record(dir.path(), CoreRecord{"ours", "", "", 0, "ab", {}, {}}));
    const auto stamp = file_stamp(dir.path(), "core.json");
    // Taken before the thread starts, so the save below is sure to find the lock held.
    auto outside = begin_update(dir / "core.json");
    ASSERT_TRUE(outside);
    test::LogCapture log;
    auto saving = std::async(std::launch::async, [&] {
        return save_core_record_if_unchanged(dir.path(), CoreRecord{"ours", "new name", "", 0, "ab", {}, {}}, stamp);
    });
    const std::string waiting = "다른 veltaro-output이 " + (dir / "core.tmp").string() + "을(를) 저장하고 있어 끝나기를 기다려요 (10초까지)";
    // The commit must not come before this line is logged. Otherwise the save might not have
    // reached the lock yet, and the test would not show when the stamp is compared.
    ASSERT_TRUE(test::eventually([&] { return log.contains(waiting); })) << testing::PrintToString(log.messages());
    const std::string paired = R"({"coreId":"paired","fingerprint":"cd"})";
    ASSERT_TRUE(outside->commit(paired));
    auto saved = saving.get();
    ASSERT_TRUE(saved);
    // A stamp compared before the wait would still have matched, and the paired registration would
    // have been overwritten.
    EXPECT_EQ(*saved, std::nullopt);
    EXPECT_EQ(read_file(dir / "core.json"), paired);
    EXPECT_FALSE(fs::exists(dir / "core.tmp"));
}

// A save held up past its limit fails with a text that says so and changes nothing: the target
// keeps its bytes and the holder's temporary file stays the holder's, which then saves as usual.
TEST(WriteFileAtomic, ASaveHeldUpTooLongFailsAndChangesNothing) {
    test::TempDir dir;
    write_file(dir / "output.json", "old");
    auto holder = begin_update(dir / "output.json");
    ASSERT_TRUE(holder);
    // The second value is the limit that both messages name: 2000 ms appears as 2초, where the
    // default in the tests above reads 10초.
    const support::SaveTimings timings{std::chrono::milliseconds(30), std::chrono::milliseconds(2000),
                                       std::chrono::milliseconds(5)};
    test::LogCapture log;
    auto waiter = begin_update(dir / "output.json", 0666, timings);
    ASSERT_FALSE(waiter);
    EXPECT_EQ(waiter.error().text, (dir / "output.tmp").string() +
                                       ": 다른 veltaro-output이 2초가 지나도록 이 파일을 저장하고 있어 저장하지 않았어요. "
                                       "원래 파일은 그대로예요. 멈춰 있는 veltaro-output이 있으면 끝낸 뒤 다시 해 주세요.");
    // The whole list is compared, so the wait may be announced only once.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"다른 veltaro-output이 " + (dir / "output.tmp").string() +
                                                       "을(를) 저장하고 있어 끝나기를 기다려요 (2초까지)"});
    EXPECT_EQ(read_file(dir / "output.json"), "old");
    ASSERT_TRUE(fs::exists(dir / "output.tmp"));
    // The waiter gave up without touching the holder's temporary file, so the holder can still
    // finish its save.
    ASSERT_TRUE(holder->commit("new"));
    EXPECT_EQ(read_file(dir / "output.json"), "new");
}

TEST(WriteFileAtomic, AFileSystemWithoutLocksIsNamed) {
    // The error is built by hand, so the text can be checked without a file system that lacks
    // locks.
    const support::FileWriteError failure{support::FileWriteError::Step::Lock, "/mnt/nfs/data/output.tmp",
                                          std::error_code(ENOLCK, std::system_category())};
    // The system's own message is quoted in the parentheses, so it is looked up here rather than
    // spelled out.
    EXPECT_EQ(save_error_text(failure),
              "/mnt/nfs/data/output.tmp: 이 폴더는 파일 잠금을 지원하지 않는 파일 시스템에 있어 저장하지 않았어요 (" +
                  std::system_category().message(ENOLCK) +
                  "). 두 저장이 서로의 내용을 지울 수 있어서예요. 데이터 폴더는 잠금을 지원하는 디스크에 두세요.");
}

TEST(WriteFileAtomic, Failures) {
    test::TempDir dir;
    write_file(dir / "output.json", "old");
    // A folder under the temporary name makes the first step fail. The error names output.tmp, and
    // the target is not touched.
    fs::create_directory(dir / "output.tmp");
    auto saved = write_file_atomic(dir / "output.json", "new");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, (dir / "output.tmp").string() + ": Is a directory");
    EXPECT_EQ(read_file(dir / "output.json"), "old");

    // A rename that fails leaves the temporary file behind; the next save overwrites it.
    fs::remove(dir / "output.tmp");
    // A folder that is not empty cannot be replaced by a rename, so here the temporary file is
    // written in full and only the last step fails. The error names the target this time.
    fs::create_directories(dir / "busy.json" / "inner");
    saved = write_file_atomic(dir / "busy.json", "new");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with((dir / "busy.json").string() + ": ")) << saved.error().text;
    EXPECT_EQ(read_file(dir / "busy.tmp"), "new");

    // A parent that cannot be created: a file stands where the folder should be.
    write_file(dir / "plain", "");
    saved = write_file_atomic(dir / "plain" / "output.json", "x");
    ASSERT_FALSE(saved);
    // The text names "plain", the folder that could not be made, and not the file that was to go
    // into it.
    EXPECT_TRUE(saved.error().text.starts_with((dir / "plain").string() + ": ")) << saved.error().text;
}

// A data folder that is a link to nowhere: making it, or saving into it, names the missing target.
TEST(DataDir, ADanglingLinkNamesItsMissingTarget) {
    test::TempDir dir;
    // Neither "unplugged" nor "music" exists, and creating the link does not create them.
    fs::create_directory_symlink(dir / "unplugged" / "music", dir / "data");
    const std::string text = (dir / "data").string() + ": 링크가 가리키는 " + (dir / "unplugged" / "music").string() +
                             "이(가) 없어요. 그 폴더를 만들거나 링크를 고쳐 주세요.";
    // The folder below the link must give the same text as the link itself, as the link is what
    // needs mending in both cases.
    for (const auto& folder : {dir / "data", dir / "data" / "inner"}) {
        SCOPED_TRACE(folder.string());
        auto made = create_data_dir(folder);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text, text);
        auto saved = save_settings(folder, Settings{});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text, text);
    }
    // Nothing may have been created through the link, as that would hide a disk that is not
    // mounted.
    EXPECT_FALSE(fs::exists(dir / "unplugged"));
}

TEST(WriteFileAtomic, PermissionTextCarriesTheHint) {
    // A refused permission gets a text of its own with a hint; other errors keep the system's
    // wording, as the second case shows.
    EXPECT_EQ(io_error_text("/srv/data", std::make_error_code(std::errc::permission_denied)),
              "/srv/data: 쓸 권한이 없어요. 서비스로 설치했으면 앞에 sudo를 붙여 실행해 주세요.");
    EXPECT_EQ(io_error_text("/srv/data", std::make_error_code(std::errc::no_space_on_device)),
              "/srv/data: No space left on device");
}

TEST(WriteFileAtomic, ReadOnlyParentGivesThePermissionHint) {
    test::TempDir dir;
    fs::create_directory(dir / "locked");
    // Under root the child has another user id than the folder's owner, so the bits for others
    // apply to it; under a plain user the owner's bits do. Neither set includes writing.
    const auto read_and_enter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec;
    fs::permissions(dir / "locked", read_and_enter);
    // mkdtemp creates its folder for the owner alone, so others need leave to pass through it
    // before the child can reach "locked".
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // Only a string comes back from the child, and a failed expectation in there would not be
    // counted in this process, so the outcome is turned into text and compared outside.
    const std::string text = test::run_unprivileged([&] {
        auto saved = save_settings(dir / "locked" / "data", Settings{});
        return saved ? std::string("saved") : saved.error().text;
    });
    // Gives the owner write access again, so that TempDir can clear whatever the folder holds.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(text,
              (dir / "locked" / "data").string() + ": 쓸 권한이 없어요. 서비스로 설치했으면 앞에 sudo를 붙여 실행해 주세요.");
}

// Walks down the order of choice: the folder given, VELTARO_OUTPUT_DATA, LOCALAPPDATA,
// XDG_DATA_HOME, HOME and last the current folder. The scopes nest and undo themselves in reverse,
// so each block starts from the values around it.
TEST(DataDir, Resolution) {
    EnvScope data("VELTARO_OUTPUT_DATA", "/from/env");
    EnvScope local("LOCALAPPDATA", "/local");
    // A folder that was given is taken as it stands, even a relative one.
    EXPECT_EQ(resolve_data_dir(std::string("rel/dir")), fs::path("rel/dir"));
    EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("/from/env"));
    {
        // Set but empty is an error, not the same as unset. The variable is not looked at when a
        // folder is given, so the second call still succeeds.
        EnvScope empty("VELTARO_OUTPUT_DATA", "");
        EXPECT_EQ(resolve_data_dir(std::nullopt).error().text,
                  "VELTARO_OUTPUT_DATA가 비어 있어요. 폴더를 적거나 이 변수를 지워 주세요");
        EXPECT_EQ(resolve_data_dir(std::string("given")), fs::path("given"));
    }
    {
        EnvScope no_data("VELTARO_OUTPUT_DATA", nullptr);
        // The base folders get "Veltaro Output" added, unlike the two explicit choices above.
        EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("/local/Veltaro Output"));
        // LOCALAPPDATA has to go first, since it would win over the XDG folder.
        EnvScope no_local("LOCALAPPDATA", nullptr);
        EnvScope xdg("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("/xdg/data/Veltaro Output"));
        EnvScope home("HOME", "/home/me");
        EnvScope relative_xdg("XDG_DATA_HOME", "rel/data");  // not absolute: ignored
        EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("/home/me/.local/share/Veltaro Output"));
        {
            // A relative or empty base folder would make a data folder wherever a command is typed.
            EnvScope relative_local("LOCALAPPDATA", "AppData");
            EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("/home/me/.local/share/Veltaro Output"));
            EnvScope empty_local("LOCALAPPDATA", "");
            EnvScope empty_xdg("XDG_DATA_HOME", "");
            EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("/home/me/.local/share/Veltaro Output"));
            EnvScope relative_home("HOME", "me");
            // With all three bases relative or empty, only the current folder is left.
            EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("./Veltaro Output"));
        }
        // Unset variables must end in the same place as the unusable ones above.
        EnvScope no_xdg("XDG_DATA_HOME", nullptr);
        EnvScope no_home("HOME", nullptr);
        EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("./Veltaro Output"));
    }
}

TEST(DisplayName, FallsBackToTheComputerName) {
    // Trimming has to know Unicode spaces too: U+3000 here and U+00A0 below.
    EnvScope computer("COMPUTERNAME", "\u3000 서재-PC \t");
    EXPECT_EQ(device_display_name(Settings{" 거실 ", "", false, false, 0}), "거실");
    // A name of nothing but spaces counts as empty, so the computer's name is used, trimmed as
    // well.
    EXPECT_EQ(device_display_name(Settings{" \u00a0 ", "", false, false, 0}), "서재-PC");
    EnvScope blank("COMPUTERNAME", "  ");
    EXPECT_EQ(device_display_name(Settings{}), "Veltaro Output");
    // These bytes are not valid UTF-8 and must not be shown, so the fixed name is used as it is
    // for a blank one.
    EnvScope invalid("COMPUTERNAME", "\xff\xfe");
    EXPECT_EQ(device_display_name(Settings{}), "Veltaro Output");
}

TEST(FileStamp, ChangesWithTheFile) {
    test::TempDir dir;
    EXPECT_EQ(file_stamp(dir.path(), "core.json"), std::nullopt);
    write_file(dir / "core.json", "{}");
    auto first = file_stamp(dir.path(), "core.json");
    ASSERT_TRUE(first);
    // The contents stay the same and only the time moves, so the stamp has to follow the
    // modification time.
    fs::last_write_time(dir / "core.json", *first + std::chrono::seconds(5));
    EXPECT_NE(file_stamp(dir.path(), "core.json"), first);
}

}  // namespace
