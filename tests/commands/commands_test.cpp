/*
 * Checks the commands of veltaro-output by exit code, by the exact Korean text on each output and
 * by what is left on disk. A case goes one of two ways: `dispatch` calls the command line inside
 * the test process with string streams, while `run_program` and `start_program` fork and execute
 * the real binary where streams, signals, environment or privileges matter. State passes between
 * the steps of a case through files in temporary folders, which are seeded before the command and
 * read back after it. Some cases change the current folder or the environment of the whole test
 * process and put them back, so the cases cannot share a process in parallel. Runs left in the
 * background are not children of the test and are found and killed through /proc by their data
 * folder.
 */
#include "output/config/data_files.h"
#include "output/config/identity.h"
#include "output/main/commands.h"
#include "output/main/link_commands.h"
#include "output/main/licenses.h"
#include "tests/commands/expected_usage.h"
#include "tests/common/eventually.h"
#include "tests/common/temp_dir.h"
#include "tests/common/unprivileged.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using veltaro_output::config::CoreRecord;
using veltaro_output::config::Settings;
namespace vm = veltaro_output::main;

// The usage as the program prints it, with the line end that kExpectedUsage itself lacks. It goes
// to standard output for help and to standard error behind a refusal.
const std::string kUsageLine = std::string(kExpectedUsage) + "\n";

// What a command left behind, whether it ran as a program or in process, so that both kinds of
// case compare the same three values.
struct Outcome {
    // The exit status, or -1 when a signal ended the program or the time limit passed; only the
    // time limit also adds a note to `err`.
    int code;
    std::string out;
    std::string err;
};

// Runs the real program with its standard streams in files; `in_child` runs just before it starts.
// A program still running after the wide limit of `eventually` is ended: exit code -1, and a case
// that wrongly reaches `run` fails instead of waiting for the test's timeout.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const std::function<void()>& in_child = {}) {
    // Files take the output rather than pipes: a long text cannot block the program on a full
    // pipe, and a background process that still holds the descriptors does not delay reading them.
    test::TempDir streams;
    auto out_path = streams / "out", err_path = streams / "err";
    pid_t child = fork();
    if (child == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        // putenv keeps the pointer it is given instead of copying the text. The strings of `env`
        // live on in the child's copy of memory until execv, which is long enough.
        for (const auto& assignment : env) putenv(const_cast<char*>(assignment.c_str()));
        // Comes after the redirection, so a hook may replace standard output once more, as the
        // full-disk case does, and after the output files are open, so a hook that gives up root
        // does not lose them.
        if (in_child) in_child();
        // execv wants a mutable array ended by a null pointer, hence the casts; it does not change
        // the strings. The binary's path must be absolute, because several cases start it from
        // another current folder.
        std::vector<char*> argv{const_cast<char*>(VELTARO_OUTPUT_BINARY)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and the stream buffers
        // copied from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, so the
    // polling stops exactly when the status has been collected. Just the started process is
    // awaited, not a background run it leaves behind.
    const bool ended =
        test::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(5));
    if (!ended) {
        kill(child, SIGKILL);
        // Collects the killed child before its files are read: no zombie stays and it writes
        // nothing more.
        waitpid(child, &status, 0);
        return {-1, read_file(out_path), read_file(err_path) + "(still running: ended by the test)"};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
}

// Starts the real program with standard input on /dev/null and standard output and error on the
// given descriptors; the caller waits for it.
pid_t start_program(const std::vector<std::string>& args, int out, int err) {
    // The child gets its own copies of `out` and `err`; the caller still owns the originals and
    // closes them. Both may be the same descriptor when a case wants the two outputs in one file.
    pid_t child = fork();
    if (child == 0) {
        // Gives end of file at once and is no terminal, so a command that reads its input cannot
        // hang on the terminal of whoever runs the tests.
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(VELTARO_OUTPUT_BINARY)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// A pipe whose reading end is already closed: every write to it fails with EPIPE.
int pipe_without_reader() {
    int ends[2];
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function with a
    // result cannot do.
    EXPECT_EQ(pipe(ends), 0);
    ::close(ends[0]);
    // The caller owns this writing end and closes it once the program has its copy.
    return ends[1];
}

// Reads the log anew on each call, so it can be polled while the program is still writing.
bool log_has(const fs::path& data, std::string_view text) {
    return read_file(data / "logs" / "output.log").find(text) != std::string::npos;
}

// Ends every process of the program whose arguments name `data` (the background runs of a test,
// which are nobody's children here).
void end_runs_on(const fs::path& data) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // In /proc the folders with purely numeric names are the processes; the other entries are
        // skipped, which also keeps std::stoi below to digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string arguments = read_file(entry.path() / "cmdline");
        // cmdline ends each argument with a zero byte. Asking for one on both sides matches whole
        // arguments only: a run on /tmp/a1 is not taken for one on /tmp/a. The folder must be
        // given here exactly as it stood on the command line; a run started with a relative path
        // is not found.
        if (arguments.find(std::string(1, '\0') + data.string() + std::string(1, '\0')) != std::string::npos) {
            kill(std::stoi(name), SIGKILL);
        }
    }
}

// Runs a command without a new process. It therefore sees the test's own environment and current
// folder, which cases change with setenv and current_path beforehand.
Outcome dispatch(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = vm::dispatch(std::move(args), out, err);
    return {code, out.str(), err.str()};
}

// scan_options takes the options it knows out of the list, wherever they stand, and leaves the
// other words in their order for the command.
TEST(OptionScanning, TakesOptionsFromAnywhere) {
    struct Case {
        std::vector<std::string> args;
        bool verbose, background;
        std::optional<std::string> data;
        std::vector<std::string> rest;
    };
    // `set name --data d 거실` gives the data folder "d" and leaves `set name 거실`. The word after
    // --data is its value even when it looks like an option, as "-v" does; without a following
    // word --data stays in the list. Forms such as --data=x and -vv are not options here and stay
    // too, and -V is not -v.
    const Case cases[] = {
        {{"--data", "a", "status"}, false, false, "a", {"status"}},
        {{"--data", "a", "--data", "b", "status"}, false, false, "b", {"status"}},
        {{"status", "--data", "a"}, false, false, "a", {"status"}},
        {{"set", "name", "--data", "d", "거실"}, false, false, "d", {"set", "name", "거실"}},
        {{"--data", "-v"}, false, false, "-v", {}},
        {{"--data"}, false, false, std::nullopt, {"--data"}},
        {{"run", "--data"}, false, false, std::nullopt, {"run", "--data"}},
        {{"-v", "--verbose", "run", "--background"}, true, true, std::nullopt, {"run"}},
        {{"-V"}, false, false, std::nullopt, {"-V"}},
        {{"--data=x", "--", "-vv"}, false, false, std::nullopt, {"--data=x", "--", "-vv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // scan_options edits the list it is given, so each row works on a copy and `c.args` stays
        // whole for the comparison and the trace.
        auto args = c.args;
        auto options = vm::scan_options(args);
        EXPECT_EQ(options.verbose, c.verbose);
        EXPECT_EQ(options.background, c.background);
        EXPECT_EQ(options.data, c.data);
        EXPECT_EQ(args, c.rest);
    }
}

// Help and version go to standard output with exit code 0; a refusal leaves standard output empty
// and goes to standard error with exit code 1, so a script can tell them apart.
TEST(CommandTable, ProgramOutputAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    // The version is written out in several cases of this file, in the start line of the log as
    // well; a new version has to change them all.
    const std::string version = "veltaro-output 1.1.76\n";
    // Command names are case-sensitive, as Status and HELP show, and an empty word counts as an
    // unknown command, not as a missing one. Words after --help are ignored.
    const Case cases[] = {
        {{"version"}, 0, version, ""},
        {{"--version"}, 0, version, ""},
        {{"-V"}, 0, version, ""},
        {{"help"}, 0, kUsageLine, ""},
        {{"--help", "extra"}, 0, kUsageLine, ""},
        {{"-h"}, 0, kUsageLine, ""},
        {{"Status"}, 1, "", "모르는 명령이에요: Status\n\n" + kUsageLine},
        {{"HELP"}, 1, "", "모르는 명령이에요: HELP\n\n" + kUsageLine},
        {{"--data"}, 1, "", "모르는 명령이에요: --data\n\n" + kUsageLine},
        {{""}, 1, "", "모르는 명령이에요: \n\n" + kUsageLine},
        {{"set", "name"}, 1, "",
         "쓰는 법: veltaro-output set <name|device|exclusive|dsd-dop|upsample> <값>\n"},
    };
    test::TempDir data;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The case's words follow a complete --data pair. In the row {"--data"} the program thus
        // gets `--data <folder> --data`: the first pair is taken, and the second, with no value,
        // is left over as the command word and refused by name.
        std::vector<std::string> args{"--data", data.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto outcome = run_program(args);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
    // Checks the expectation and not the program: an edit to the expected usage text has to change
    // this length too.
    EXPECT_EQ(kExpectedUsage.size(), 1447u);
}

// Every file below `dir` with its bytes.
std::map<fs::path, std::string> folder_contents(const fs::path& dir) {
    // Folders are entered with a fixed mark, so a new empty folder also makes two snapshots
    // differ. Times and permissions are not compared.
    std::map<fs::path, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        contents[entry.path()] = entry.is_regular_file() ? read_file(entry.path()) : "(folder)";
    }
    return contents;
}

// "-h" or "--help" anywhere after a command shows that command's usage and does nothing else:
// `unpair --help` would tell the Core and remove the registration, `run --help` would run. An
// option the command does not take is refused with its usage and exit code 2; value words of set
// may look like options.
TEST(CommandTable, HelpAfterAnyCommandChangesNothingAndUnknownOptionsAreRefused) {
    // `config` stands in for the user's configuration folder, so that an autostart command that
    // wrongly ran would show up there and not among the tester's own log-in entries.
    test::TempDir data, config;
    ASSERT_TRUE(veltaro_output::config::save_settings(data.path(), Settings{"old", "", false, false, 0}));
    // Gives `unpair` something to lose: without a stored registration, a wrongly executed `unpair
    // --help` would leave the folder unchanged and go unnoticed.
    ASSERT_TRUE(veltaro_output::config::save_core_record(data.path(), CoreRecord{"c", "거실 Core", "127.0.0.1", 9, "ab", {}, {}}));
    const auto before = folder_contents(data.path());
    const std::vector<std::string> env{"XDG_CONFIG_HOME=" + config.path().string()};
    const std::string head = "쓰는 법: veltaro-output [--data <폴더>]\n";
    // Cuts the common first line off and returns the lines of the command. Without that first line
    // the result begins with "(no head)", so the comparisons below fail and show the whole text.
    auto command_lines = [&](const std::string& usage) {
        return usage.starts_with(head) ? usage.substr(head.size()) : std::string("(no head) ") + usage;
    };
    auto run_in_data = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--data", data.path().string()});
        return run_program(args, env);
    };
    // The names come from the program itself, so a new command is covered without a change here.
    for (const auto name : vm::command_names()) {
        // The second form puts a word before -h: help is recognised behind arguments too. For set
        // it is `set name -h`, where -h might have been stored as the name.
        for (const auto& help : {std::vector<std::string>{std::string(name), "--help"},
                                 std::vector<std::string>{std::string(name), "name", "-h"}}) {
            SCOPED_TRACE(testing::PrintToString(help));
            auto outcome = run_in_data(help);
            EXPECT_EQ(outcome.code, 0);
            EXPECT_EQ(outcome.err, "");
            if (name == "help") {
                EXPECT_EQ(outcome.out, kUsageLine);
            } else {
                const std::string lines = command_lines(outcome.out);
                // The space after the name makes the whole word match, so the lines of a command
                // with a longer name do not pass.
                EXPECT_TRUE(lines.starts_with("  " + std::string(name) + " ")) << outcome.out;
                EXPECT_TRUE(lines.ends_with("\n")) << outcome.out;
                // The lines must stand in the full usage word for word; the text of one command
                // and the general help cannot drift apart.
                EXPECT_NE(kUsageLine.find(lines), std::string::npos) << outcome.out;
            }
            EXPECT_EQ(folder_contents(data.path()), before);
            EXPECT_TRUE(fs::is_empty(config.path()));
        }
    }

    struct Refused {
        std::vector<std::string> args;
        std::string option;
    };
    // A dash followed by a digit counts as an option too, as in `pair -1 123456`. For set,
    // "--name" stands where the key belongs and is refused, whereas a word behind the key is a
    // value.
    for (const auto& c : {Refused{{"unpair", "--force"}, "--force"}, Refused{{"status", "-x"}, "-x"},
                          Refused{{"set", "--name", "x"}, "--name"}, Refused{{"run", "--foreground"}, "--foreground"},
                          Refused{{"autostart", "on", "--now"}, "--now"}, Refused{{"pair", "-1", "123456"}, "-1"}}) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto outcome = run_in_data(c.args);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_EQ(outcome.out, "");
        const std::string refusal = "모르는 옵션이에요: " + c.option + "\n\n";
        // For `status -x` the text is the refusal naming -x, an empty line, the common first line
        // and then the lines beginning with "  status ".
        EXPECT_TRUE(outcome.err.starts_with(refusal + head + "  " + c.args[0] + " ")) << outcome.err;
        EXPECT_EQ(folder_contents(data.path()), before);
        EXPECT_TRUE(fs::is_empty(config.path()));
    }

    // The counterpart to `set --name x` above: behind the key a leading dash belongs to the value,
    // which is stored unchanged.
    auto value_word = run_in_data({"set", "name", "-x-"});
    EXPECT_EQ(value_word.code, 0) << value_word.err;
    EXPECT_EQ(veltaro_output::config::load_settings(data.path()).name, "-x-");
}

TEST(CommandTable, LowerCaseVAndStrayDataRun) {
    // "-v" is the verbose option, not the version; a trailing "--data" is an argument of run. A data
    // folder that cannot be made stops run at its first step, which shows that run was reached.
    test::TempDir dir;
    // No folder can be made below a regular file, not even by root, so the failure does not depend
    // on who runs the tests.
    std::ofstream(dir / "file") << "x";
    const auto data = (dir / "file" / "data").string();
    // The folder comes through the environment because the --data of these rows is missing or has
    // no value to carry it.
    setenv("VELTARO_OUTPUT_DATA", data.c_str(), 1);
    for (const auto& args : {std::vector<std::string>{"-v"}, std::vector<std::string>{"run", "--data"}}) {
        auto outcome = dispatch(args);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.out.find("veltaro-output 1.1.76"), std::string::npos);
        // An error that begins with the folder from the environment proves that run took its
        // folder from there and stopped at making it.
        EXPECT_TRUE(outcome.err.starts_with(data + ": ")) << outcome.err;
    }
    // dispatch runs in this process, so the variable would otherwise reach the cases that follow.
    unsetenv("VELTARO_OUTPUT_DATA");
}

// A write to a pipe without a reader raises SIGPIPE, which by default ends the whole process. That
// can only be tried on a separate program, and the first check is that it exited by itself.
TEST(ClosedOutput, LicensesIgnoresAReaderThatWentAway) {
    const int out = pipe_without_reader();
    test::TempDir streams;
    const int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t child = start_program({"licenses"}, out, err);
    ::close(out);
    ::close(err);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(streams / "err"), "");
}

// A result that never reached standard output is no success; the notice of licenses is the one
// output whose failure is ignored.
TEST(ClosedOutput, AFullOutputFailsTheCommand) {
    test::TempDir data;
    // Every write to /dev/full fails with ENOSPC, as on a full disk. The hook runs after
    // run_program has put standard output into its file and so replaces that file; standard error
    // is still captured.
    const auto to_full_disk = [] {
        const int full = ::open("/dev/full", O_WRONLY);
        dup2(full, 1);
    };
    // The system's part of the message is taken from the running C library, so the comparison does
    // not depend on its wording.
    const std::string reason = "표준 출력에 쓰지 못했어요: " + std::system_category().message(ENOSPC) + "\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // The text of `version` is short enough to sit in a stream buffer, where a failure shows only
    // on flushing: a command has to flush and look at the stream before it chooses its exit code.
    for (const auto& c : {Case{{"status"}, 1, reason}, Case{{"set", "name", "x"}, 1, reason}, Case{{"version"}, 1, reason},
                          Case{{"licenses"}, 0, ""}}) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"--data", data.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto outcome = run_program(args, {}, to_full_disk);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(ClosedOutput, RunGoesOnLoggingToItsFile) {
    test::TempDir data;
    const int out = pipe_without_reader(), err = pipe_without_reader();
    const pid_t child = start_program({"--data", data.path().string(), "run"}, out, err);
    ::close(out);
    ::close(err);
    // Each line goes to standard error before the file: a line in the file was survived.
    const bool third_line = test::eventually([&] { return log_has(data.path(), "아직 Core에 등록하지 않았어요"); });
    int status = 0;
    // Asked before the SIGKILL, to tell a program that ended by itself from one the test ends.
    // When this call has already collected the child, the second waitpid is left out, as it would
    // find nothing to wait for.
    const bool ended = waitpid(child, &status, WNOHANG) == child;
    kill(child, SIGKILL);
    if (!ended) waitpid(child, &status, 0);
    EXPECT_TRUE(third_line) << read_file(data / "logs" / "output.log");
    EXPECT_FALSE(ended) << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
}

// Started with standard streams closed (`run 2>&-`, `run >&- 2>&-`): the lock file takes no log
// line and the log file takes each line once.
TEST(ClosedOutput, ClosedStandardStreamsMixNoFiles) {
    const std::string start_line = "Veltaro Output 1.1.76 시작";
    // A newly opened file gets the lowest free descriptor. With 2 closed, the lock file or the log
    // could become descriptor 2, and lines meant for standard error would land in it: in the lock
    // file, or a second time in the log.
    for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(testing::PrintToString(closed));
        test::TempDir data;
        const pid_t run = fork();
        if (run == 0) {
            for (const int fd : closed) ::close(fd);
            // Executed directly because start_program would fill descriptors 0 to 2 again.
            execl(VELTARO_OUTPUT_BINARY, VELTARO_OUTPUT_BINARY, "--data", data.path().c_str(), "run", nullptr);
            _exit(127);
        }
        // This line comes after the start line, so once it is in the log the start line has been
        // written as well and can be counted.
        const bool waiting = test::eventually([&] { return log_has(data.path(), "아직 Core에 등록하지 않았어요"); });
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        EXPECT_TRUE(waiting);
        EXPECT_EQ(read_file(data / "output.lock"), "");
        const std::string log = read_file(data / "logs" / "output.log");
        // First and last position are equal when the line stands there once, but also when it is
        // missing, since both are then npos; the next check rules that out.
        EXPECT_EQ(log.find(start_line), log.rfind(start_line)) << log;
        EXPECT_NE(log.find(start_line), std::string::npos) << log;
    }
}

// `run --background` returns once the start-up of its background process is decided and hands on
// that outcome: 0 and no text, or 1 with the reason on standard error.
TEST(RunInBackground, ExitsWithTheOutcomeOfTheStartUpAndShowsItsFailure) {
    test::TempDir data, broken;
    const std::vector<std::string> args{"--data", data.path().string(), "run", "--background"};
    // Returns when the launching process ends; the background run goes on and keeps the data
    // folder in use for the second attempt.
    auto first = run_program(args);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(test::eventually([&] { return log_has(data.path(), "Veltaro Output 1.1.76 시작"); }));

    // The first one holds the lock.
    auto second = run_program(args);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "이 데이터 폴더를 쓰는 veltaro-output이 이미 켜져 있어요. 서비스로 설치했으면 `sudo systemctl restart "
              "veltaro-output`으로 다시 켜세요.\n");

    // An identity that cannot be saved stops the start-up after the lock.
    fs::create_directories(broken / "identity.json");
    // identity.json is a folder here, which cannot be read as a file even by root. The reason has
    // to come back to the standard error of the command that the user typed.
    auto no_identity = run_program({"run", "--background", "--data", broken.path().string()});
    EXPECT_EQ(no_identity.code, 1);
    EXPECT_TRUE(no_identity.err.starts_with((broken / "identity.json").string() + "을(를) 읽지 못했어요: "))
        << no_identity.err;

    // Both folders are cleared, the second in case its start-up wrongly succeeded: a background
    // run would outlive the test.
    end_runs_on(data.path());
    end_runs_on(broken.path());
}

TEST(RunInBackground, AStartThatFailsLateIsNoSuccess) {
    // Under a user of its own whose limit allows the program and its background child but no
    // thread: the runtime, the last step of the start-up, cannot be built.
    if (geteuid() != 0) GTEST_SKIP() << "a process limit that counts only the case's processes needs root";
    test::TempDir data;
    // The program gives up root before it starts and must still be able to make its lock and its
    // log in this folder.
    ASSERT_EQ(chown(data.path().c_str(), test::unprivileged_uid(), test::unprivileged_uid()), 0);
    // The limit on processes counts all processes and threads of a user, and root is exempt from
    // it. The user is therefore changed first. The launching process is the first of two, the
    // background child the second, and the first thread would be the third: creating it fails with
    // EAGAIN.
    auto outcome = run_program({"--data", data.path().string(), "run", "--background"}, {}, [] {
        test::drop_root_privileges();
        const rlimit two{2, 2};
        setrlimit(RLIMIT_NPROC, &two);
    });
    end_runs_on(data.path());
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    const std::string reason = "작업 스레드를 시작하지 못했어요: " + std::system_category().message(EAGAIN);
    EXPECT_EQ(outcome.err, reason + "\n");
    // The same reason has to reach both places: the launcher's standard error for the user and the
    // log for later.
    EXPECT_TRUE(log_has(data.path(), "ERROR " + reason + "\n")) << read_file(data / "logs" / "output.log");
}

// The id has "out-" and ten letters of three bytes each, 34 bytes in all. The line shows "out-"
// and eight letters, 12 characters or 28 bytes. A cut inside a letter would leave broken UTF-8 in
// the log.
TEST(RunStartUp, TheStartLineShowsTheFolderAbsoluteAndCutsTheIdAtWholeCharacters) {
    test::TempDir work;
    fs::create_directory(work / "data");
    const std::string device_id = "out-가나다라마바사아자차";
    std::ofstream(work / "data" / "identity.json")
        << "{\"deviceId\": \"" << device_id << "\", \"key\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}";
    const fs::path old_cwd = fs::current_path();
    // A child takes over the current folder at fork, so the relative path is resolved against
    // `work` even though the test goes back right after starting the program.
    fs::current_path(work.path());
    test::TempDir streams;
    const int out = ::open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The detour through ".." checks that the path is tidied up as well as made absolute. Both
    // outputs share one file, which is shown on failure.
    const pid_t child = start_program({"--data", "./data/../data", "run"}, out, out);
    fs::current_path(old_cwd);
    ::close(out);
    // canonical also resolves links in the path of the temporary folder, as the system does when
    // it reports the current folder.
    const std::string start_line = "Veltaro Output 1.1.76 시작 (데이터 폴더 " + fs::canonical(work / "data").string() +
                                   ", 기기 ID out-가나다라마바사아)\n";
    const bool started = test::eventually([&] { return log_has(work / "data", start_line); });
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(started) << read_file(streams / "out");
}

// `run` with no registration on a terminal of its own session (a pseudo-terminal): in the
// terminal's foreground it offers the first-run dialogue; as a background job (`run &`) it offers
// none, which it could not read without being stopped, nor with its output in a file (`run > file`),
// where nobody would see the question; it goes on waiting for a registration.
TEST(RunStartUp, OffersTheFirstRunDialogueOnlyInTheTerminalsForeground) {
    // Exit codes by which the forked shell tells the test what happened: no network namespace
    // could be made, the job was stopped, or the job ended.
    constexpr int kNoNamespace = 90, kStopped = 91, kEnded = 92;
    struct Case {
        const char* name;
        bool foreground, output_to_file;
    };
    for (const Case& c : {Case{"background job", false, false}, Case{"foreground", true, false},
                          Case{"foreground, output in a file", true, true}}) {
        SCOPED_TRACE(c.name);
        const bool foreground = c.foreground;
        const bool dialogue_expected = c.foreground && !c.output_to_file;
        test::TempDir data, streams;
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        // The other side can be opened only after grantpt and unlockpt.
        int terminal = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(grantpt(terminal), 0);
        ASSERT_EQ(unlockpt(terminal), 0);
        // ptsname returns a buffer that a later call may overwrite; the name is copied before the
        // fork so that the child can use it.
        const std::string terminal_name = ptsname(terminal);
        // The child plays the interactive shell: the session leader, in the foreground. The
        // dialogue would look for Cores: only loopback exists in its network namespace.
        pid_t shell = fork();
        if (shell == 0) {
            if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
            // Only a session leader without a controlling terminal can take one over, so the new
            // session has to come before TIOCSCTTY.
            setsid();
            int tty = ::open(terminal_name.c_str(), O_RDWR);
            ioctl(tty, TIOCSCTTY, 0);
            // tcsetpgrp called from a background group raises SIGTTOU, which would stop the job
            // before it reached the foreground. The ignored state passes on through fork and exec.
            // SIGTTIN keeps its default: a background job that reads the terminal is stopped,
            // which is what the case has to notice.
            signal(SIGTTOU, SIG_IGN);
            pid_t job = fork();
            if (job == 0) {
                // The job and the shell both set the group, as either may run first after the
                // fork; whichever comes second changes nothing.
                setpgid(0, 0);
                if (foreground) tcsetpgrp(tty, getpgrp());
                dup2(tty, 0);
                // Only standard output moves to the file; input and error remain on the terminal,
                // so the program could still read an answer but its question would not be seen.
                dup2(c.output_to_file ? ::open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : tty, 1);
                dup2(tty, 2);
                execl(VELTARO_OUTPUT_BINARY, VELTARO_OUTPUT_BINARY, "--data", data.path().c_str(), "run", nullptr);
                _exit(127);
            }
            setpgid(job, job);
            int status = 0;
            // WUNTRACED makes the wait return for a stopped job too. Without it a job stopped on
            // reading the terminal would look like one that is still waiting as it should. The
            // stopped job is then killed so that it does not remain.
            waitpid(job, &status, WUNTRACED);
            if (WIFSTOPPED(status)) kill(job, SIGKILL);
            _exit(WIFSTOPPED(status) ? kStopped : kEnded);
        }
        // Without this the read below would block as soon as the screen holds no more text, and
        // the end of the shell would not be noticed.
        fcntl(terminal, F_SETFL, O_NONBLOCK);
        std::string screen;
        int shell_status = 0;
        bool shell_ended = false;
        // Both messages begin with the same sentence, so each is compared beyond it: this one
        // points to another window, the other starts searching the network.
        const std::string waiting = "아직 Core에 등록하지 않았어요. 다른 창에서";
        const std::string dialogue = "아직 Core에 등록하지 않았어요. 같은 네트워크에서 Core를 찾는 중…";
        // The result is not used, since the checks below judge `screen` and `shell_ended`
        // themselves. Reading on each pass also keeps the program from blocking on a full terminal
        // buffer.
        test::eventually([&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
            shell_ended = waitpid(shell, &shell_status, WNOHANG) == shell;
            return shell_ended || screen.find(dialogue_expected ? dialogue : waiting) != std::string::npos;
        });
        // Kills the job, whose arguments name the folder. The shell's own wait then returns and it
        // exits, so the blocking wait on the next line comes to an end.
        end_runs_on(data.path());
        if (!shell_ended) waitpid(shell, &shell_status, 0);
        ::close(terminal);
        if (WIFEXITED(shell_status) && WEXITSTATUS(shell_status) == kNoNamespace) {
            GTEST_SKIP() << "a network namespace of its own is not allowed here";
        }
        // The shell lives as long as its job. If it ended before the expected text appeared, the
        // job was stopped or ended, and its exit code says which.
        EXPECT_FALSE(shell_ended) << "the program was " << (WEXITSTATUS(shell_status) == kStopped ? "stopped" : "ended");
        if (dialogue_expected) {
            EXPECT_NE(screen.find(dialogue), std::string::npos) << screen;
        } else {
            EXPECT_EQ(screen.find(dialogue), std::string::npos) << screen;
            // With standard output in a file this text still arrives on the terminal, through
            // standard error.
            EXPECT_NE(screen.find(waiting), std::string::npos) << screen;
            EXPECT_EQ(read_file(streams / "out").find("Core를 찾는 중"), std::string::npos) << read_file(streams / "out");
        }
    }
}

TEST(CommandTable, AnEmptyDataFolderIsRefused) {
    // It would be the current folder: run would take its `cache` for its own.
    test::TempDir work;
    fs::create_directories(work / "cache" / "photos");
    // These files are bait: had run taken the current folder as its data folder, it would treat
    // this `cache` as its own. They must still be there at the end.
    write_file(work / "cache" / "photos" / "a.jpg", "x");
    write_file(work / "cache" / "Live-2019.flac", "x");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(work.path());
    const std::string empty_option = "--data 뒤에 폴더를 적어 주세요\n\n" + kUsageLine;
    const std::string empty_variable = "VELTARO_OUTPUT_DATA가 비어 있어요. 폴더를 적거나 이 변수를 지워 주세요\n";
    struct Case {
        std::vector<std::string> args, env;
        std::string err;
    };
    // An empty value is not the same as no value. After --data it is answered with the usage, in
    // the variable with a message naming the variable.
    const Case cases[] = {
        {{"--data", "", "run"}, {}, empty_option},
        {{"status", "--data", ""}, {}, empty_option},
        {{"run"}, {"VELTARO_OUTPUT_DATA="}, empty_variable},
        {{"status"}, {"VELTARO_OUTPUT_DATA="}, empty_variable},
    };
    std::vector<Outcome> outcomes;
    // The programs run first and the results are checked afterwards, so the current folder is
    // already restored when a check fails.
    for (const auto& c : cases) outcomes.push_back(run_program(c.args, c.env));
    fs::current_path(old_cwd);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(cases[i].args));
        EXPECT_EQ(outcomes[i].code, 1);
        EXPECT_EQ(outcomes[i].out, "");
        EXPECT_EQ(outcomes[i].err, cases[i].err);
    }
    EXPECT_TRUE(fs::exists(work / "cache" / "photos" / "a.jpg"));
    EXPECT_TRUE(fs::exists(work / "cache" / "Live-2019.flac"));
    // No lock file means that run was refused before it laid hands on the folder.
    EXPECT_FALSE(fs::exists(work / "output.lock"));

    // The commands that use no data folder are not refused for the lack of one.
    for (const auto& args : {std::vector<std::string>{"help"}, {"version"}, {"licenses"}, {"--data", "", "-V"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // The variable is empty for all four, and the last one has an empty --data as well.
        auto outcome = run_program(args, {"VELTARO_OUTPUT_DATA="});
        EXPECT_EQ(outcome.code, 0);
        EXPECT_FALSE(outcome.out.empty());
        EXPECT_EQ(outcome.err, "");
    }
}

// pair and unpair keep no log: a malformed identity replaced under them is said on standard error.
TEST(CommandTable, OneShotCommandsTellOfAReplacedIdentity) {
    // Only the beginning of standard error and the kept copy are checked; how the command goes on
    // with its Core is left open.
    for (const auto& command : {std::vector<std::string>{"pair", "127.0.0.1:9", "123456"}, {"unpair"}}) {
        SCOPED_TRACE(command[0]);
        test::TempDir data;
        write_file(data / "identity.json", "{");
        ASSERT_TRUE(veltaro_output::config::save_core_record(data.path(),
                                                             CoreRecord{"c", "거실 Core", "127.0.0.1", 9, "ab", {}, {}}));
        std::vector<std::string> args{"--data", data.path().string()};
        args.insert(args.end(), command.begin(), command.end());
        auto outcome = dispatch(args);
        EXPECT_TRUE(outcome.err.starts_with((data / "identity.json").string() +
                                            "의 내용이 올바르지 않아 새 기기 ID와 키를 만들어요 (이전 내용은 " +
                                            (data / "identity.json.bad").string() + "에 남겼어요)."))
            << outcome.err;
        // The old bytes stay available under the new name, even when they are as little as a lone
        // brace.
        EXPECT_EQ(read_file(data / "identity.json.bad"), "{");
    }
}

// A repeated --data is no error: the last one counts, and it makes no difference whether it stands
// before or after the command.
TEST(CommandTable, LastDataFolderWins) {
    test::TempDir first, second;
    auto before = dispatch({"--data", first.path().string(), "--data", second.path().string(), "status"});
    auto after = dispatch({"status", "--data", second.path().string()});
    for (const auto& outcome : {before, after}) {
        EXPECT_EQ(outcome.code, 0);
        EXPECT_TRUE(outcome.out.starts_with("데이터 폴더: " + second.path().string() + "\n")) << outcome.out;
    }
}

TEST(SetCommand, StoresOrRefuses) {
    const std::string saved = "저장했어요. 재생 중이면 다음 곡부터 적용돼요.\n";
    // A name gets its own message, since it changes by reconnecting and not with the next track.
    const std::string saved_name =
        "저장했어요. 재생 중이면 다음 곡부터 적용돼요 (이름은 켜져 있으면 몇 초 안에 다시 연결하며 바뀌어요).\n";
    const std::string hz = "Hz로 적어 주세요 (예: 192000) 또는 off\n";
    const std::string range = "업샘플링 상한은 88200~768000 Hz예요\n";
    const std::string on_off = "on 또는 off로 적어 주세요\n";
    const std::string seventy(70, 'x');
    // Holds 70 letters, despite its name. The limit is 64 characters, not bytes: of these 210
    // bytes the first 192 are stored, whereas of the 70 letters x it is 64 bytes.
    const std::string sixty_four_korean = [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += "가";
        return s;
    }();

    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        Settings stored;  // from a file holding {"name":"old","upsample":96000}
    };
    // The stored values differ from the defaults in name and upsample, so a refused command that
    // reset the file would be noticed.
    const Settings old{"old", "", false, false, 96000};
    // 4294967295 still fits 32 bits and fails on the range; 4294967296 does not fit and is no
    // number in Hz. Both ends, 88200 and 768000, are allowed, and 0 means off. The words of a name
    // are joined with one space and then trimmed: "거실" and " 스피커 " become "거실  스피커" with two
    // spaces inside. Switch words ignore case, but the "off" of upsample and the keys do not.
    const Case cases[] = {
        {{"upsample", "+192000"}, saved, "", {"old", "", false, false, 192000}},
        {{"upsample", "0"}, saved, "", {"old", "", false, false, 0}},
        {{"upsample", "off"}, saved, "", {"old", "", false, false, 0}},
        {{"upsample", "88200"}, saved, "", {"old", "", false, false, 88200}},
        {{"upsample", "768000"}, saved, "", {"old", "", false, false, 768000}},
        {{"upsample", "OFF"}, "", hz, old},
        {{"upsample", "-1"}, "", hz, old},
        {{"upsample", "1e5"}, "", hz, old},
        {{"upsample", "+"}, "", hz, old},
        {{"upsample", "++1"}, "", hz, old},
        {{"upsample", "4294967296"}, "", hz, old},
        {{"upsample", "4294967295"}, "", range, old},
        {{"upsample", "44100"}, "", range, old},
        {{"upsample", "768001"}, "", range, old},
        {{"exclusive", "ON"}, saved, "", {"old", "", true, false, 96000}},
        {{"exclusive", "켬"}, saved, "", {"old", "", true, false, 96000}},
        {{"exclusive", "yes"}, "", on_off, old},
        {{"exclusive", " on"}, "", on_off, old},
        {{"exclusive", "on", "now"}, "", on_off, old},
        {{"dsd-dop", "켜기"}, saved, "", {"old", "", false, true, 96000}},
        {{"dsd-dop", "False"}, saved, "", {"old", "", false, false, 96000}},
        {{"name", "거실", " 스피커 "}, saved_name, "", {"거실  스피커", "", false, false, 96000}},
        {{"name", seventy}, saved_name, "", {std::string(64, 'x'), "", false, false, 96000}},
        {{"name", sixty_four_korean}, saved_name, "",
         {sixty_four_korean.substr(0, 64 * 3), "", false, false, 96000}},
        {{"name", "   "}, saved_name, "", {"", "", false, false, 96000}},
        {{"device", "default"}, saved, "", {"old", "", false, false, 96000}},
        {{"device", "기본"}, saved, "", {"old", "", false, false, 96000}},
        {{"device", "null"}, saved, "", {"old", "null", false, false, 96000}},
        {{"Name", "x"}, "", "모르는 항목이에요: Name\n", old},
        {{"upsample"}, "", "쓰는 법: veltaro-output set <name|device|exclusive|dsd-dop|upsample> <값>\n", old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        test::TempDir data;
        ASSERT_TRUE(veltaro_output::config::save_settings(data.path(), old));
        std::vector<std::string> args{"--data", data.path().string(), "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto outcome = dispatch(args);
        // A row with an expected error text expects exit code 1, any other 0.
        EXPECT_EQ(outcome.code, c.err.empty() ? 0 : 1);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        // Compares the complete settings, so a command that also changed another key fails here.
        EXPECT_EQ(veltaro_output::config::load_settings(data.path()), c.stored);
    }
}

TEST(SetCommand, SaveFailureIsReported) {
    test::TempDir data;
    // Saving goes through this temporary file, and a folder in its place cannot be opened for
    // writing, not even by root.
    fs::create_directory(data / "output.tmp");
    auto outcome = dispatch({"--data", data.path().string(), "set", "exclusive", "on"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, (data / "output.tmp").string() + ": Is a directory\n");
}

// Commands saving the same data folder at once, raced again and again: each may only say it saved
// when its own value is in the file, and the file stays whole. With three, two of them wait on the
// same temporary file and wake to find it renamed.
TEST(SetCommand, SavesAtOnceEachKeepTheirValue) {
    // A command and the question whether its effect is in the final file. The commands of one case
    // set different keys, so all of them can hold at once; two values for the same key could not.
    struct Change {
        std::vector<std::string> args;
        bool (*kept)(const Settings&);
    };
    const Change name{{"set", "name", "거실"}, [](const Settings& s) { return s.name == "거실"; }};
    const Change upsample{{"set", "upsample", "192000"}, [](const Settings& s) { return s.upsample == 192000u; }};
    const Change exclusive{{"set", "exclusive", "on"}, [](const Settings& s) { return s.exclusive; }};
    const Change dsd_dop{{"set", "dsd-dop", "on"}, [](const Settings& s) { return s.dsd_dop; }};
    struct Case {
        std::string name;
        std::vector<Change> changes;
    };
    const Case cases[] = {
        {"two keys", {name, upsample}},
        {"two other keys", {exclusive, dsd_dop}},
        {"three keys", {name, exclusive, upsample}},
    };
    // Whether the saves collide depends on timing, so one round proves little.
    constexpr int kRounds = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int lost = 0;
        for (int round = 0; round < kRounds; ++round) {
            test::TempDir data;
            // The command line in a child of its own, without the program's start-up costs; all
            // start together when the parent closes the pipe they wait on.
            int start[2];
            ASSERT_EQ(pipe(start), 0);
            std::vector<pid_t> children;
            for (const auto& change : c.changes) {
                std::vector<std::string> args{"--data", data.path().string()};
                args.insert(args.end(), change.args.begin(), change.args.end());
                pid_t child = fork();
                if (child == 0) {
                    ::close(start[1]);
                    char go;
                    // The read returns 0 when the last copy of the writing end is closed. That is
                    // why each child closes its own copy first: one left open would keep all of
                    // them waiting. Only an interrupted read is repeated.
                    while (::read(start[0], &go, 1) < 0 && errno == EINTR) {
                    }
                    // Ends the child here, so that it does not go on with the rest of the test in
                    // its copy of the process.
                    _exit(dispatch(args).code);
                }
                children.push_back(child);
            }
            ::close(start[0]);
            ::close(start[1]);
            for (const pid_t child : children) {
                int status = 0;
                waitpid(child, &status, 0);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
            }
            auto text = read_file(data / "output.json");
            auto stored = veltaro_output::config::parse_settings(text);
            ASSERT_TRUE(stored) << "round " << round << ": " << text;
            // Counts a round at most once, however many changes are missing. A loss means that one
            // command read the settings before another had saved and then wrote the old value
            // back.
            if (!std::ranges::all_of(c.changes, [&](const Change& change) { return change.kept(*stored); })) ++lost;
            EXPECT_FALSE(fs::exists(data / "output.tmp")) << "round " << round;
        }
        EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
    }
}

// A save that another `set` holds and does not finish (stopped with Ctrl+Z, say) between its lock
// and its rename: the waiting `set` says after a second which file it waits for, and after ten
// gives up with its reason, leaving the file and the holder's save as they are.
// The holder waits on a pipe, not stopped by SIGSTOP: a stopped process in the test's process group
// is sent SIGHUP and SIGCONT by the kernel when that group is orphaned (the shell that started the
// tests exits), and the save it held went with it.
TEST(SetCommand, AStoppedSaveHolderHoldsItUpOnlyTenSeconds) {
    test::TempDir data, streams;
    ASSERT_TRUE(veltaro_output::config::save_settings(data.path(), Settings{"old", "", false, false, 0}));
    int locked[2], release[2];
    // The waiting program started below must not inherit these ends. With a copy of release[1] in
    // it, closing ours would not reach the holder as end of file. The holder itself only forks, so
    // it keeps them.
    ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        ::close(locked[0]);
        ::close(release[1]);
        // From here until commit the holder has the temporary file locked. Its exit code tells
        // which step failed: 2 for the lock, 4 for the message to the test, 3 for the save.
        auto update = veltaro_output::config::begin_update(data / "output.json");
        if (!update) _exit(2);
        if (::write(locked[1], "l", 1) != 1) _exit(4);
        char go;
        while (::read(release[0], &go, 1) < 0 && errno == EINTR) {
        }
        _exit(update->commit(veltaro_output::config::settings_json(Settings{"holder", "", false, false, 0})) ? 0 : 3);
    }
    ::close(locked[1]);
    ::close(release[0]);
    char held = 0;
    const bool holding = ::read(locked[0], &held, 1) == 1;  // nothing to read: the holder ended
    ::close(locked[0]);
    ASSERT_TRUE(holding);

    const int out = ::open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto started = std::chrono::steady_clock::now();
    const pid_t waiter = start_program({"--data", data.path().string(), "set", "name", "거실"}, out, err);
    ::close(out);
    ::close(err);
    const std::string temporary = (data / "output.tmp").string();
    const std::string waiting = "다른 veltaro-output이 " + temporary + "을(를) 저장하고 있어 끝나기를 기다려요 (10초까지)\n";
    // Asks for the whole text of standard error: the notice must come alone, before the reason for
    // giving up is added.
    const bool told = test::eventually([&] { return read_file(streams / "err") == waiting; });
    const auto told_after = std::chrono::steady_clock::now() - started;
    int waiter_status = 0;
    // Well beyond the ten seconds under test, so that a slow machine is not mistaken for a `set`
    // that waits without end.
    const bool ended = test::eventually([&] { return waitpid(waiter, &waiter_status, WNOHANG) == waiter; },
                                        std::chrono::seconds(60), std::chrono::milliseconds(10));
    const auto ended_after = std::chrono::steady_clock::now() - started;
    if (!ended) {
        kill(waiter, SIGKILL);
        waitpid(waiter, &waiter_status, 0);
    }
    // Read while the holder is still waiting. Once it is released it replaces the file, and what
    // the other command left there could no longer be checked.
    const std::string after_waiting = read_file(data / "output.json");
    int holder_status = 0;
    ::close(release[1]);  // the holder saves and ends
    waitpid(holder, &holder_status, 0);

    EXPECT_TRUE(told) << read_file(streams / "err");
    ASSERT_TRUE(ended) << "still waiting";
    // The waiter's clock starts after ours: a load can only make these longer. The wide limits of
    // `eventually` are their upper bounds.
    EXPECT_GE(told_after, std::chrono::seconds(1));
    EXPECT_GE(ended_after, std::chrono::seconds(10));
    EXPECT_EQ(WEXITSTATUS(waiter_status), 1);
    EXPECT_EQ(read_file(streams / "out"), "");
    EXPECT_EQ(read_file(streams / "err"),
              waiting + temporary +
                  ": 다른 veltaro-output이 10초가 지나도록 이 파일을 저장하고 있어 저장하지 않았어요. 원래 파일은 그대로예요. "
                  "멈춰 있는 veltaro-output이 있으면 끝낸 뒤 다시 해 주세요.\n");
    EXPECT_EQ(veltaro_output::config::parse_settings(after_waiting), (Settings{"old", "", false, false, 0}));
    EXPECT_TRUE(WIFEXITED(holder_status) && WEXITSTATUS(holder_status) == 0) << holder_status;
    // The holder's save went through after the other had given up: that one neither removed nor
    // replaced the temporary file it was waiting for.
    EXPECT_EQ(veltaro_output::config::load_settings(data.path()).name, "holder");
    EXPECT_FALSE(fs::exists(data / "output.tmp"));
}

TEST(SetCommand, InvalidSettingsFileIsLeftAsItIs) {
    test::TempDir data;
    // The doubled comma makes the text invalid although single values in it are still readable.
    // Saving over it would drop the name and the exclusive mode.
    const std::string broken = "{\"name\": \"거실\", \"exclusive\": true,,}";
    std::ofstream(data / "output.json") << broken;
    auto outcome = dispatch({"--data", data.path().string(), "set", "upsample", "192000"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, (data / "output.json").string() +
                               "을(를) 읽지 못했어요: 올바른 설정 파일이 아니에요. 다른 설정을 잃지 않도록 바꾸지 "
                               "않았어요. 파일을 고치거나 지운 뒤 다시 해 주세요.\n");
    EXPECT_EQ(read_file(data / "output.json"), broken);

    // An empty file holds nothing to lose: set starts from the defaults.
    std::ofstream(data / "output.json", std::ios::trunc) << "\n";
    EXPECT_EQ(dispatch({"--data", data.path().string(), "set", "upsample", "192000"}).code, 0);
    EXPECT_EQ(veltaro_output::config::load_settings(data.path()).upsample, 192000u);
}

TEST(StatusCommand, PrintsSettingsAndRegistration) {
    test::TempDir data;
    const std::string folder = data.path().string();
    // With no name stored, status shows the name of the computer, which this variable fixes for
    // the test.
    setenv("COMPUTERNAME", "서재-PC", 1);

    auto empty = dispatch({"status", "--data", folder});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "데이터 폴더: " + folder +
                             "\n"
                             "이름: 서재-PC\n"
                             "출력 장치: 기본 장치\n"
                             "독점 모드: 끔\n"
                             "DSD DoP: 끔 (PCM으로 변환)\n"
                             "업샘플링: 끔\n"
                             "등록한 Core: 없음 (veltaro-output pair <6자리 코드>)\n");
    EXPECT_EQ(empty.err, "");

    // The name is stored with spaces around it and shown without them: the display trims even what
    // was not written by `set`.
    ASSERT_TRUE(veltaro_output::config::save_settings(data.path(), Settings{" 거실 ", "null", true, true, 384000}));
    // An IPv6 address contains colons and is put in brackets to keep it apart from the port; the
    // IPv4 address further down is shown without them.
    veltaro_output::config::save_core_record(data.path(), CoreRecord{"c1", "집 Core", "fe80::1", 9443, "ab", {}, {}});
    auto full = dispatch({"--data", folder, "status"});
    EXPECT_EQ(full.out, "데이터 폴더: " + folder +
                            "\n"
                            "이름: 거실\n"
                            "출력 장치: null\n"
                            "독점 모드: 켬\n"
                            "DSD DoP: 켬\n"
                            "업샘플링: 384000 Hz까지\n"
                            "등록한 Core: 집 Core ([fe80::1]:9443)\n");

    veltaro_output::config::save_core_record(data.path(), CoreRecord{"c1", "집", "10.0.0.5", 443, "ab", {}, {}});
    EXPECT_TRUE(dispatch({"--data", folder, "status"}).out.ends_with("등록한 Core: 집 (10.0.0.5:443)\n"));
    unsetenv("COMPUTERNAME");
}

TEST(StatusCommand, UnreadableFileStopsIt) {
    test::TempDir data;
    std::ofstream(data / "output.json") << "{}";
    fs::permissions(data / "output.json", fs::perms::none);
    // The folder itself may be read and entered by others. Only the file refuses, so the message
    // has to come from there.
    fs::permissions(data.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string outcome = test::run_unprivileged([&] {
        auto status = dispatch({"--data", data.path().string(), "status"});
        // The code and both texts travel as one string, because that is all run_unprivileged hands
        // back.
        return std::to_string(status.code) + " " + status.out + status.err;
    });
    EXPECT_EQ(outcome, "1 " + (data / "output.json").string() +
                           "을(를) 읽을 권한이 없어요. 서비스로 설치했으면 명령 앞에 sudo를 붙여 주세요 (예: sudo "
                           "veltaro-output status).\n");
}

// The folder "my data" does not exist and status does not need it to. canonical is therefore
// applied only to `work`, since it fails on a missing path.
TEST(StatusCommand, ShowsARelativeDataFolderAbsolute) {
    test::TempDir work;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(work.path());
    auto outcome = dispatch({"--data", "my data", "status"});
    fs::current_path(old_cwd);
    EXPECT_TRUE(outcome.out.starts_with("데이터 폴더: " + fs::canonical(work.path()).string() + "/my data\n"))
        << outcome.out;
}

// unpair in a data folder it may not change: the registration would stay for the next run to use,
// so the command fails with the cause, saying whether the Core was told.
TEST(UnpairCommand, ARegistrationThatCannotBeDeletedFailsTheCommand) {
    const CoreRecord record{"c", "거실 Core", "127.0.0.1", 9, "ab", {}, {}};
    // Deleting a file needs write permission on its folder, not on the file. Others may read the
    // registration here but not remove it.
    const auto read_and_enter = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        bool core_told, writable;
        std::string outcome;
    };
    test::TempDir dir;
    const std::string cause = (dir / "data" / "core.json").string() + ": " + std::system_category().message(EACCES);
    const Case cases[] = {
        {true, true, "ok 거실 Core에서 이 기기를 뺐어요.\n"},
        {false, true, "ok 거실 Core에 연결하지 못해 이 기기에서만 지워요. Core의 기기 목록에 남아 있으면 거기서 제거해 주세요.\n"},
        {true, false, "거실 Core에서는 이 기기를 뺐지만 이 기기의 등록을 지우지 못했어요: " + cause +
                          ". Core에서는 이미 뺐으니 그 파일만 지우면 돼요."},
        {false, false, "거실 Core에 연결하지 못했고 이 기기의 등록도 지우지 못했어요: " + cause + ". 등록은 그대로 남아 있어요."},
    };
    // The outer folder has to let the unprivileged user through, or the case would fail on the way
    // to `data` instead of at the deletion.
    fs::permissions(dir.path(), read_and_enter);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::pair(c.core_told, c.writable)));
        fs::create_directory(dir / "data");
        ASSERT_TRUE(veltaro_output::config::save_core_record(dir / "data", record));
        fs::permissions(dir / "data", c.writable ? fs::perms::all : read_and_enter);
        const std::string outcome = test::run_unprivileged([&] {
            std::ostringstream out;
            // Called directly with the answer to whether the Core was told, so the rows in which
            // it was need no Core.
            auto finished = vm::finish_unpair(out, dir / "data", record.name, c.core_told);
            // Text already printed is put in front of the error, so a success message written
            // before the failed deletion would spoil the comparison.
            return finished ? "ok " + out.str() : out.str() + finished.error().text;
        });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(veltaro_output::config::load_core_record(dir / "data").has_value(), !c.writable);
        // Makes the folder writable again for its owner, without which a run of the tests that is
        // not root could not empty it.
        fs::permissions(dir / "data", fs::perms::owner_all);
        fs::remove_all(dir / "data");
    }

    // Through the program, with no Core to tell: exit code 1 and the registration still there.
    if (geteuid() != 0) return;
    fs::create_directory(dir / "data");
    ASSERT_TRUE(veltaro_output::config::save_core_record(dir / "data", record));
    // Made beforehand as root: the program could not create an identity in the read-only folder
    // and would stop before reaching the registration.
    ASSERT_TRUE(veltaro_output::config::load_or_create_identity(dir / "data"));
    fs::permissions(dir / "data", read_and_enter);
    // The identity must be readable for the unprivileged user, so that the deletion is the step
    // that fails.
    fs::permissions(dir / "data" / "identity.json", fs::perms::owner_read | fs::perms::others_read);
    auto unpaired = run_program({"--data", (dir / "data").string(), "unpair"}, {}, [] { test::drop_root_privileges(); });
    EXPECT_EQ(unpaired.code, 1);
    EXPECT_EQ(unpaired.out, "");
    // The same text as the last row above, where the Core was not reached and the folder cannot be
    // changed.
    EXPECT_EQ(unpaired.err, std::string(cases[3].outcome) + "\n");
    EXPECT_TRUE(veltaro_output::config::load_core_record(dir / "data"));
    fs::permissions(dir / "data", fs::perms::owner_all);
}

TEST(AutostartCommand, WritesAndRemovesTheEntry) {
    test::TempDir config, work;
    // Puts the entry below a temporary folder, so the tester's own log-in entries are left alone.
    const std::vector<std::string> env{"XDG_CONFIG_HOME=" + config.path().string()};
    fs::path entry = config / "autostart" / "veltaro-output.desktop";

    // The relative data folder is written absolute: at log-in the current folder is another one.
    fs::path old_cwd = fs::current_path();
    fs::current_path(work.path());
    auto on = run_program({"autostart", "on", "--data", "my data"}, env);
    fs::current_path(old_cwd);
    EXPECT_EQ(on.code, 0);
    EXPECT_EQ(on.out, "로그인하면 창 없이 켜져요. 기록은 데이터 폴더의 logs/output.log에 남아요.\n");
    EXPECT_EQ(on.err, "");
    // Each argument stands in its own quotes, which keeps the space in "my data" from splitting
    // the folder in two.
    const std::string exec = "Exec=\"" + fs::canonical(VELTARO_OUTPUT_BINARY).string() + "\" \"--data\" \"" +
                             fs::canonical(work.path()).string() + "/my data\" \"run\" \"--background\"\n";
    // The whole entry, and nothing left of the temporary file it was saved through.
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Veltaro Output\n" + exec + "Terminal=false\n");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
              std::vector<fs::path>{entry});

    // Without a current folder a relative data folder has no absolute form: an error, no entry.
    fs::remove(entry);
    {
        test::TempDir gone;
        fs::current_path(gone.path());
        // The child inherits a current folder that no longer exists. Asking for its path fails
        // with ENOENT, the error expected below.
        fs::remove(gone.path());
        auto failed = run_program({"autostart", "on", "--data", "my data"}, env);
        fs::current_path(old_cwd);
        // Put back before `gone` goes out of scope.
        fs::create_directory(gone.path());
        EXPECT_EQ(failed.code, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, "my data: No such file or directory\n");
        EXPECT_FALSE(fs::exists(entry));
    }

    // An entry that cannot be written is no success.
    write_file(work / "config-file", "x");
    // The configuration folder is a regular file here, so the folder for the entry cannot be made
    // below it, even by root.
    auto unwritable = run_program({"autostart", "on"}, {"XDG_CONFIG_HOME=" + (work / "config-file").string()});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_EQ(unwritable.err, (work / "config-file" / "autostart").string() + ": Not a directory\n");

    // A data folder whose name is not UTF-8 cannot be written into the entry: refused, no entry.
    auto not_utf8 = run_program({"autostart", "on", "--data", "/srv/\xff음악"}, env);
    EXPECT_EQ(not_utf8.code, 1);
    EXPECT_EQ(not_utf8.out, "");
    // The byte 0xFF cannot occur in UTF-8. The message shows U+FFFD in its place and leaves the
    // rest of the name readable.
    EXPECT_EQ(not_utf8.err, "/srv/\uFFFD음악: 폴더 이름이 UTF-8이 아니라 자동 실행 항목에 적을 수 없어요. UTF-8 이름의 "
                            "폴더를 --data로 골라 주세요.\n");
    EXPECT_FALSE(fs::exists(entry));

    // A data folder that can never be one: every log-in would start a run that fails unseen.
    write_file(work / "data-file", "x");
    // The target does not exist, as with a drive that is not plugged in, so the link leads
    // nowhere.
    fs::create_directory_symlink(work / "unplugged", work / "data-link");
    struct Impossible {
        fs::path data;
        std::string err;
    };
    // For a path below a file the message names the file that is in the way and not the whole
    // path, since that is what has to change.
    for (const auto& c : {Impossible{work / "data-file", (work / "data-file").string() + ": Not a directory\n"},
                          Impossible{work / "data-file" / "inner", (work / "data-file").string() + ": Not a directory\n"},
                          Impossible{work / "data-link", (work / "data-link").string() + ": 링크가 가리키는 " +
                                                             (work / "unplugged").string() +
                                                             "이(가) 없어요. 그 폴더를 만들거나 링크를 고쳐 주세요.\n"}}) {
        SCOPED_TRACE(c.data.string());
        auto refused = run_program({"autostart", "on", "--data", c.data.string()}, env);
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, c.err);
        EXPECT_FALSE(fs::exists(entry));
    }

    // No entry can be where the autostart folder is a file: off already.
    fs::create_directory(work / "config-with-file");
    write_file(work / "config-with-file" / "autostart", "x");
    auto over_a_file = run_program({"autostart", "off"}, {"XDG_CONFIG_HOME=" + (work / "config-with-file").string()});
    EXPECT_EQ(over_a_file.code, 0);
    EXPECT_EQ(over_a_file.out, "자동 실행을 껐어요.\n");
    EXPECT_EQ(over_a_file.err, "");

    // An entry that cannot be removed is still on: the command fails with the reason (root may
    // remove anything: the case runs as a user of its own).
    if (geteuid() == 0) {
        // The cases above left no entry, so one has to be written before its removal can be
        // refused.
        ASSERT_EQ(run_program({"autostart", "on"}, env).code, 0);
        // Removing the entry needs write permission on this folder, which others do not get. They
        // may pass through it and the one above, so the refusal comes from the removal itself.
        fs::permissions(entry.parent_path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(config.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        auto refused_off = run_program({"autostart", "off"}, env, [] { test::drop_root_privileges(); });
        EXPECT_EQ(refused_off.code, 1);
        EXPECT_EQ(refused_off.out, "");
        EXPECT_EQ(refused_off.err, entry.string() + ": Permission denied\n");
        // The entry stays for the loop below, whose first round then has one to remove.
        EXPECT_TRUE(fs::exists(entry));
    }

    for (int round = 0; round < 2; ++round) {  // the second time there is nothing to remove
        auto off = run_program({"autostart", "off"}, env);
        EXPECT_EQ(off.code, 0);
        EXPECT_EQ(off.out, "자동 실행을 껐어요.\n");
        EXPECT_FALSE(fs::exists(entry));
    }

    // A missing word and an unknown one get the same answer, and neither is taken for on or off.
    for (const auto& args : {std::vector<std::string>{"autostart"}, std::vector<std::string>{"autostart", "yes"}}) {
        auto refused = run_program(args, env);
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.err, "on 또는 off로 적어 주세요\n");
    }
}

TEST(LicensesCommand, NoticeListsEveryComponentWithItsTexts) {
    auto outcome = dispatch({"licenses"});
    EXPECT_EQ(outcome.code, 0);
    const std::string& notice = outcome.out;
    EXPECT_TRUE(notice.starts_with("Veltaro Output (Windows · 리눅스 · 라즈베리 파이) 오픈소스 고지\n")) << notice.substr(0, 200);
    const std::string equals(72, '='), dashes(72, '-');
    auto list_start = notice.find(equals + "\n");
    // From one character further on, the first rule has only 71 signs left before its line end and
    // no longer matches, so this finds the second. If there is no rule at all, list_start + 1
    // wraps to 0 and this search fails too; the one check below covers both.
    auto list_end = notice.find(equals + "\n", list_start + 1);
    ASSERT_NE(list_end, std::string::npos);
    // Components are looked for between the two rules only, so a name that appears just in a
    // licence text does not count as listed.
    std::string list = notice.substr(list_start, list_end - list_start);
    auto components = vm::licensed_components();
    // The number printed in the notice has to agree with the table the program was built with.
    EXPECT_NE(list.find("라이브러리 " + std::to_string(components.size()) + "개\n"), std::string::npos);
    for (const auto& c : components) {
        SCOPED_TRACE(std::string(c.name));
        std::string line = std::string(c.name) + "  |  " + std::string(c.version) + "  |  " + std::string(c.licence) +
                           "  |  " + std::string(c.source) + "\n";
        EXPECT_NE(list.find(line), std::string::npos);
        // A component may refer to several texts; each must be embedded in the program, as an
        // empty one would leave the notice without its licence.
        for (auto text : c.texts) EXPECT_FALSE(vm::embedded_licence_text(text).empty()) << text;
    }
    EXPECT_NE(notice.find(dashes + "\n적용 대상: "), std::string::npos);
}

TEST(LicensesCommand, VersionsMatchTheInstalledPackages) {
    for (const auto& c : vm::licensed_components()) {
        SCOPED_TRACE(std::string(c.name));
        // Prints the bare version without a line end. For a package that is not installed it
        // prints nothing on standard output, so the comparison fails with an empty version. The
        // case needs a system with dpkg.
        std::string command = "dpkg-query -W -f='${Version}' " + std::string(c.debian_package) + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[256] = {};
        // One byte less than the buffer is read; the comparison uses the count and not a closing
        // zero.
        std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
        pclose(pipe);
        EXPECT_EQ(std::string(buffer, n), c.version) << "configure the build again";
    }
}

}  // namespace
