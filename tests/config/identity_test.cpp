/*
 * Checks how a device identity is loaded from or created in a data folder. Each test prepares a
 * temporary folder, calls load_or_create_identity on it, and then compares three things: the
 * returned identity or error, the files left behind, and what was logged. The outcomes form a
 * ladder: a good file is used unchanged, a missing one is created silently, a malformed one is set
 * aside under a .bad name and replaced with a warning, and one that cannot be read, set aside or
 * saved gives an error. Saving goes through identity.tmp, so several tests block or pre-fill that
 * name to steer the failure.
 */
#include "output/config/identity.h"

#include "support/encoding.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/common/unprivileged.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using namespace veltaro_output::config;

// The RFC 8032 test vector 1: a known seed gives a known public key.
constexpr const char* kSeedBase64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Identity, NewIdentityIsSavedOwnerOnly) {
    test::TempDir dir;
    auto identity = load_or_create_identity(dir.path());
    ASSERT_TRUE(identity) << identity.error().text;
    auto file = parse_identity_file(read_file(dir / "identity.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->device_id, identity->device_id());
    // "out-" and 32 lower-case hex digits make 36 characters; the search below starts at index 4
    // to skip the prefix.
    EXPECT_EQ(file->device_id.size(), 36u);
    EXPECT_TRUE(file->device_id.starts_with("out-"));
    EXPECT_EQ(file->device_id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    // A 32-byte seed in padded Base64: 30 bytes fill 40 characters and the last 2 bytes take 4
    // more, ending in a single "=".
    EXPECT_EQ(file->key.size(), 44u);
    EXPECT_TRUE(file->key.ends_with("="));
    // The temporary name must be gone once the save has succeeded.
    EXPECT_FALSE(fs::exists(dir / "identity.tmp"));

    struct stat info {};
    ASSERT_EQ(stat((dir / "identity.json").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Loaded again, the same identity; the file is not rewritten.
    auto before = read_file(dir / "identity.json");
    auto again = load_or_create_identity(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device_id(), identity->device_id());
    EXPECT_EQ(again->public_key(), identity->public_key());
    EXPECT_EQ(read_file(dir / "identity.json"), before);
}

// A leftover identity.tmp that group and others can read must not pass its 0644 on to the new
// identity.json, which holds the private key.
TEST(Identity, LeftoverTemporaryFileDoesNotWidenTheMode) {
    test::TempDir dir;
    write_file(dir / "identity.tmp", "old");
    chmod((dir / "identity.tmp").c_str(), 0644);
    ASSERT_TRUE(load_or_create_identity(dir.path()));
    struct stat info {};
    ASSERT_EQ(stat((dir / "identity.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Identity, KeyComesFromTheSeedAndSigns) {
    test::TempDir dir;
    // The id need not have the generated "out-" form, and the unknown member "x" does not make the
    // file invalid.
    write_file(dir / "identity.json", std::string(R"({"deviceId":"mine","key":")") + kSeedBase64 + R"(","x":1})");
    auto identity = load_or_create_identity(dir.path());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->device_id(), "mine");
    // The file stores only the seed, so this public key has to be derived while loading.
    EXPECT_EQ(support::hex_encode(identity->public_key()), kPublicHex);
    // RFC 8032 test 1 signs the empty message.
    EXPECT_EQ(support::hex_encode(identity->sign(std::string_view())),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Identity, InvalidContentIsReplaced) {
    // Each entry breaks one rule, and those with a readable id use "mine", so a result still
    // called "mine" would show that bad content had been accepted. The key must be strict Base64
    // of exactly 32 bytes: 40 characters decode to 30 bytes, and a further "fw==" adds just one.
    const std::string cases[] = {
        R"({"deviceId":"mine","key":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"})",     // no padding
        R"({"deviceId":"mine","key":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\n"})",  // line feed
        R"({"deviceId":"mine","key":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyu"})",        // 30 bytes
        R"({"deviceId":"mine","key":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyufw=="})",    // 31 bytes
        R"({"deviceId":"","key":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A="})",
        R"({"deviceId":"mine"})",
        R"({"deviceId":"mine","key":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=")",  // closing brace missing
        "not json",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        test::TempDir dir;
        write_file(dir / "identity.json", text);
        // Capturing starts right before the load, so the single line expected below can only come
        // from it.
        test::LogCapture log;
        auto identity = load_or_create_identity(dir.path());
        ASSERT_TRUE(identity);
        EXPECT_NE(identity->device_id(), "mine");
        EXPECT_EQ(identity->device_id().size(), 36u);
        // The id handed back must be the one on disk, or the next start would come up as a
        // different device.
        EXPECT_EQ(parse_identity_file(read_file(dir / "identity.json"))->device_id, identity->device_id());
        // The old bytes are kept, and the replacement said.
        EXPECT_EQ(read_file(dir / "identity.json.bad"), text);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, support::LogLevel::Warn);
        EXPECT_EQ(lines[0].target, "veltaro_output::config");
        EXPECT_EQ(lines[0].message, (dir / "identity.json").string() +
                                        "의 내용이 올바르지 않아 새 기기 ID와 키를 만들어요 (이전 내용은 " +
                                        (dir / "identity.json.bad").string() +
                                        "에 남겼어요). Core에 다시 등록해 주세요: veltaro-output pair <6자리 코드>");
    }
}

// Each malformed identity in turn is kept under a name of its own, also past a name that is taken.
TEST(Identity, EveryInvalidGenerationIsKept) {
    test::TempDir dir;
    write_file(dir / "identity.json", "first");
    // This load moves "first" to identity.json.bad, which makes that name taken for the second
    // round.
    ASSERT_TRUE(load_or_create_identity(dir.path()));
    fs::create_directory(dir / "identity.json.bad.2");  // taken by something else
    // With .bad holding "first" and .bad.2 being a folder, the next free name is .bad.3. Neither
    // taken name may be overwritten.
    write_file(dir / "identity.json", "second");
    std::ostringstream console;
    // Created after the first load, so that load's own warning is not counted.
    test::LogCapture log;
    auto identity = load_or_create_identity(dir.path(), &console);
    ASSERT_TRUE(identity);
    EXPECT_EQ(read_file(dir / "identity.json.bad"), "first");
    EXPECT_EQ(read_file(dir / "identity.json.bad.3"), "second");
    struct stat info {};
    ASSERT_EQ(stat((dir / "identity.json.bad.3").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it may hold a private key
    // The warning names where it went, in the log and on the console of a one-shot command.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].message.find((dir / "identity.json.bad.3").string() + "에 남겼어요"), std::string::npos);
    EXPECT_EQ(console.str(), log.lines()[0].message + "\n");
}

// An invalid identity whose bytes cannot be kept elsewhere stays as it is, and no new one is made.
TEST(Identity, InvalidContentThatCannotBeKeptIsNotReplaced) {
    // prepare sets up one obstacle before the load runs with reduced rights; error_start tells
    // which step is expected to stop it.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string error_start;  // after the data folder
    };
    const Case cases[] = {
        {"identity.json.bad cannot be written",
         [](const fs::path& dir) {
             // Only the temporary file may be written: the folder takes no new name.
             write_file(dir / "identity.tmp", "");
             // The group argument of -1 leaves the group as it is. Owning identity.tmp lets the
             // unprivileged process write it even though the folder refuses new names, so the
             // failure comes from the .bad file and not from the temporary one.
             chown((dir / "identity.tmp").c_str(), test::unprivileged_uid(), static_cast<gid_t>(-1));
         },
         "/identity.json의 내용을 "},
        {"identity.tmp cannot be written",
         [](const fs::path& dir) { fs::create_directory(dir / "identity.tmp"); },
         "/identity.tmp: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        write_file(dir / "identity.json", "broken");
        // Others may read the file, because otherwise the load would already stop at the read
        // error and never reach the step that keeps the old bytes.
        fs::permissions(dir / "identity.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        c.prepare(dir.path());
        // Others can list and enter the folder but not create, rename or remove names in it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // An unexpected success comes back as "made ..." text, which fails the prefix check below
        // and prints the id.
        const std::string text = test::run_unprivileged([&] {
            auto identity = load_or_create_identity(dir.path());
            return identity ? std::string("made ") + identity->device_id() : identity.error().text;
        });
        fs::permissions(dir.path(), fs::perms::owner_all);
        EXPECT_TRUE(text.starts_with(dir.path().string() + c.error_start)) << text;
        EXPECT_EQ(read_file(dir / "identity.json"), "broken");
        EXPECT_FALSE(fs::exists(dir / "identity.json.bad"));
    }
}

// A first start is normal, so neither a warning nor a .bad file may appear; those belong to
// content that was really replaced.
TEST(Identity, AMissingFileIsMadeWithoutAWord) {
    test::TempDir dir;
    test::LogCapture log;
    ASSERT_TRUE(load_or_create_identity(dir.path()));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(dir / "identity.json.bad"));
}

TEST(Identity, TwoProcessesStartingTogetherMakeOneIdentity) {
    // Two programs started at once on an empty folder: the second to take the save lock must use
    // the identity the first saved, not save one of its own over it.
    for (int round = 0; round < 20; ++round) {
        // A new empty folder for each round, so both children again find no identity and race to
        // create it.
        test::TempDir dir;
        std::vector<std::pair<pid_t, int>> children;  // process, the pipe it tells its device id on
        for (int c = 0; c < 2; ++c) {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child leaves through _exit, which runs no destructors, so its copies of dir and
            // the other test objects are not torn down while the parent and the other child still
            // use the folder.
            if (pid == 0) {
                ::close(fds[0]);
                auto identity = load_or_create_identity(dir.path());
                const std::string id = identity ? identity->device_id() : std::string("failed");
                const bool told = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
                ::_exit(told ? 0 : 1);
            }
            ::close(fds[1]);
            // The parent's write end is closed by now, so the next child does not inherit it and
            // the read loop sees end of file when this child is gone.
            children.emplace_back(pid, fds[0]);
        }
        std::vector<std::string> ids;
        for (const auto& [pid, fd] : children) {
            std::string id;
            char buffer[128];
            // Reads until end of file, since a pipe may deliver the id in pieces.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) id.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ids.push_back(id);
        }
        // Checked first, because two children that both failed would send equal texts and pass the
        // comparison.
        ASSERT_NE(ids[0], "failed");
        ASSERT_EQ(ids[0], ids[1]) << "round " << round;
        // A third load shows that the id both children reported is also the one that stayed on
        // disk.
        auto saved = load_or_create_identity(dir.path());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->device_id(), ids[0]);
    }
}

// Content that could not be read may still hold a good key, so unlike malformed content it is
// neither moved nor replaced, and the caller gets the system's reason.
TEST(Identity, UnreadableFileIsKeptAndFails) {
    test::TempDir dir;
    fs::create_directory(dir / "identity.json");  // exists, but reading it fails
    auto identity = load_or_create_identity(dir.path());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().text, (dir / "identity.json").string() +
                                         "을(를) 읽지 못했어요: Is a directory. 기기 키를 잃지 않도록 새로 만들지 않았어요.");
    EXPECT_TRUE(fs::is_directory(dir / "identity.json"));
}

// The folder named identity.tmp blocks the save. A new identity that could not be stored must come
// back as an error, since it would be lost at the next start.
TEST(Identity, SaveFailureGivesNoIdentity) {
    test::TempDir dir;
    fs::create_directory(dir / "identity.tmp");
    auto identity = load_or_create_identity(dir.path());
    ASSERT_FALSE(identity);
    EXPECT_TRUE(identity.error().text.starts_with((dir / "identity.tmp").string() + ": ")) << identity.error().text;
    EXPECT_FALSE(fs::exists(dir / "identity.json"));
}

}  // namespace
