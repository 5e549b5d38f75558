/*
 * Checks the log's line format, its filter, its rotation and its behaviour when the folder or the
 * console fails. A logger takes its clock and console descriptor from Options, so the tests can
 * expect exact bytes and put a pipe in the console's place. Lines pass through a queue, so a test
 * calls flush() or lets the logger go out of scope before it reads the file.
 */
#include "output/config/file_logger.h"

#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/common/eventually.h"

namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using namespace veltaro_output::config;
using support::LogLevel;

// The second field is the console's descriptor; -1 is not a valid one, so these loggers write to
// the file alone.
FileLogger::Options fixed_clock(std::int64_t seconds) { return {[seconds] { return seconds; }, -1}; }

TEST(LogLine, Format) {
    struct Case {
        LogLevel level;
        std::int64_t seconds;
        const char* expected;
    };
    // Levels are padded to five characters so that the texts line up. The dates cover a leap day
    // and the last second of a year, and a time before 1970 is shown as 1970-01-01 00:00:00.
    const Case cases[] = {
        {LogLevel::Info, 1714564805, "2024-05-01 12:00:05Z INFO  시작\n"},
        {LogLevel::Warn, 951782400, "2000-02-29 00:00:00Z WARN  시작\n"},
        {LogLevel::Error, 4102444799, "2099-12-31 23:59:59Z ERROR 시작\n"},
        {LogLevel::Debug, 0, "1970-01-01 00:00:00Z DEBUG 시작\n"},
        {LogLevel::Trace, -86401, "1970-01-01 00:00:00Z TRACE 시작\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.level, "시작", c.seconds), c.expected);
    }
}

TEST(FileLogger, FiltersByLevelAndTarget) {
    struct Case {
        LogLevel level;
        const char* target;
        bool quiet;    // written without -v
        bool verbose;  // written with -v
    };
    // Without -v, warnings and errors pass from any target, but Info needs one that begins with
    // "veltaro_output" or "engine"; "engin" is a letter short. -v adds Debug and the remaining
    // Info, and Trace is dropped either way.
    const Case cases[] = {
        {LogLevel::Error, "tls::session", true, true},
        {LogLevel::Warn, "dns_sd::client", true, true},
        {LogLevel::Info, "veltaro_output::link", true, true},
        {LogLevel::Info, "engine::player", true, true},
        {LogLevel::Info, "engineering", true, true},  // a byte prefix, not a path segment
        {LogLevel::Info, "veltaro_outputs", true, true},
        {LogLevel::Info, "dns_sd::client", false, true},
        {LogLevel::Info, "engin", false, true},
        {LogLevel::Debug, "veltaro_output::link", false, true},
        {LogLevel::Debug, "tls::session", false, true},
        {LogLevel::Trace, "veltaro_output", false, false},
        {LogLevel::Trace, "tls::session", false, false},
    };
    test::TempDir dir;
    FileLogger quiet(dir / "q" / "output.log", false, fixed_clock(0));
    FileLogger verbose(dir / "v" / "output.log", true, fixed_clock(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(quiet.enabled(c.level, c.target), c.quiet);
        EXPECT_EQ(verbose.enabled(c.level, c.target), c.verbose);
    }
    // Calls write() without asking enabled() first, to show that it applies the filter itself.
    quiet.write(LogLevel::Debug, "veltaro_output", "dropped");
    quiet.write(LogLevel::Info, "veltaro_output", "kept");
    quiet.flush();
    EXPECT_EQ(read_file(dir / "q" / "output.log"), "1970-01-01 00:00:00Z INFO  kept\n");
}

TEST(FileLogger, RotatesOnlyBeyondTwoMebibytes) {
    test::TempDir dir;
    fs::path log = dir / "logs" / "output.log";
    fs::create_directories(log.parent_path());
    const std::string line = "1970-01-01 00:00:00Z INFO  next\n";

    // Exactly at the limit: the line is appended and no old file appears.
    std::ofstream(log, std::ios::binary) << std::string(kLogRotateBytes, 'a');
    {
        FileLogger logger(log, false, fixed_clock(0));
        logger.write(LogLevel::Info, "veltaro_output", "next");
    }
    EXPECT_EQ(fs::file_size(log), kLogRotateBytes + line.size());
    EXPECT_FALSE(fs::exists(dir / "logs" / "output.old.log"));

    // One byte over the limit: the log moves to output.old.log and replaces the generation already
    // there, which the size check at the end proves.
    std::ofstream(log, std::ios::binary) << std::string(kLogRotateBytes + 1, 'b');
    std::ofstream(dir / "logs" / "output.old.log") << "older generation";
    {
        FileLogger logger(log, false, fixed_clock(0));
        logger.write(LogLevel::Info, "veltaro_output", "next");
        logger.write(LogLevel::Info, "veltaro_output", "next");
    }
    EXPECT_EQ(read_file(log), line + line);
    EXPECT_EQ(fs::file_size(dir / "logs" / "output.old.log"), kLogRotateBytes + 1);
}

TEST(FileLogger, WritesEachLineToTheConsoleToo) {
    test::TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    {
        // The clock stands at 60 seconds, hence 00:01:00 in both outputs.
        FileLogger logger(dir / "logs" / "output.log", false, {[] { return std::int64_t{60}; }, pipe_fds[1]});
        logger.write(LogLevel::Warn, "dns_sd", "조심");
    }
    close(pipe_fds[1]);
    char buffer[128] = {};
    // The logger is gone by now and has written its line, which waits in the pipe although the
    // write end is closed.
    auto n = read(pipe_fds[0], buffer, sizeof buffer);
    close(pipe_fds[0]);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "1970-01-01 00:01:00Z WARN  조심\n");
    EXPECT_EQ(read_file(dir / "logs" / "output.log"), "1970-01-01 00:01:00Z WARN  조심\n");
}

TEST(FileLogger, WithoutAFolderItStillRuns) {
    test::TempDir dir;
    // A plain file takes the folder's name, so the folder cannot be created. The write must
    // neither throw nor replace that file.
    std::ofstream(dir / "logs") << "a file where the folder should be";
    FileLogger logger(dir / "logs" / "output.log", false, fixed_clock(0));
    logger.write(LogLevel::Error, "veltaro_output", "nowhere to go");
    EXPECT_FALSE(fs::is_directory(dir / "logs"));
}

TEST(FileLogger, ALogFileDeletedWhileInUseComesBack) {
    test::TempDir dir;
    const fs::path log = dir / "logs" / "output.log";
    FileLogger logger(log, false, fixed_clock(0));
    logger.write(LogLevel::Info, "veltaro_output", "before");
    // Makes sure the first line has reached the old file, or it could turn up in the new one.
    logger.flush();
    // The folder goes along with the file, so the next write has to create both again.
    fs::remove_all(dir / "logs");
    logger.write(LogLevel::Info, "veltaro_output", "after");
    logger.flush();
    EXPECT_EQ(read_file(log), "1970-01-01 00:00:00Z INFO  after\n");
}

// A console nobody reads (a full pipe) holds no caller: its lines are dropped and counted, the
// file gets every line, and once the console takes text again it hears how many it missed.
TEST(FileLogger, AConsoleThatTakesNothingCostsLinesNotTime) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Shrinks the pipe so that it fills after few lines.
    ASSERT_GT(fcntl(pipe_fds[0], F_SETPIPE_SZ, 4096), 0);
    constexpr int kLines = 2000;
    FileLogger::Options options{[] { return std::int64_t{0}; }, pipe_fds[1]};
    // The 2000 lines come to 72890 bytes, far more than this queue and the pipe hold together, so
    // the console has to lose some.
    options.queue_bytes = 4096;
    FileLogger logger(dir / "logs" / "output.log", false, options);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) logger.write(LogLevel::Info, "veltaro_output", fmt::format("line {}", i));
        written = true;
    });
    // Nobody reads the pipe during this wait, so a logger that waited for its console would use up
    // the 20 seconds.
    const bool returned = test::eventually([&] { return written.load(); }, 20s, 10ms);
    EXPECT_TRUE(returned) << "logging waited for the console";

    // Now the console reads again, until everything queued has been written.
    std::atomic<bool> flushed{false};
    // flush() gets a thread of its own because it waits for the console, which this thread has to
    // empty. The join comes first so that the flush covers every line.
    std::thread flusher([&] {
        writer.join();
        logger.flush();
        flushed = true;
    });
    std::string console;
    EXPECT_TRUE(test::eventually(
        [&] {
            const bool done = flushed.load();  // before the read: what it wrote is in the pipe then
            char buffer[65536];
            pollfd ready{pipe_fds[0], POLLIN, 0};
            // Nothing to read within 10 ms ends the loop only if the flush had already finished;
            // otherwise it goes round again.
            if (poll(&ready, 1, 10) != 1) return done;
            auto n = read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) console.append(buffer, static_cast<std::size_t>(n));
            return false;
        },
        20s, 1ms));
    flusher.join();
    EXPECT_NE(console.find("콘솔이 글을 받지 않아 로그 "), std::string::npos) << "nothing was dropped";

    // Each output has its lines in order, and with its count of dropped ones accounts for every line.
    const auto accounted = [](const std::string& output, const char* dropped_text) {
        std::istringstream lines(output);
        int shown = 0, next = 0, dropped_count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("1970-01-01 00:00:00Z INFO  line ")) {
                const int n = std::stoi(line.substr(line.rfind(' ') + 1));
                // Gaps are allowed, but a repeated line or one out of order fails.
                EXPECT_GE(n, next);
                next = n + 1;
                ++shown;
            } else {
                std::smatch count;
                EXPECT_TRUE(std::regex_search(line, count, std::regex(dropped_text))) << line;
                // The expectation above does not stop the test, so a line without a match must be
                // skipped here.
                if (!count.empty()) dropped_count += std::stoi(count[1].str());
            }
        }
        EXPECT_GT(shown, 0);
        return shown + dropped_count;
    };
    EXPECT_EQ(accounted(console, "콘솔이 글을 받지 않아 로그 ([0-9]+)줄을"), kLines);
    const auto file = read_file(dir / "logs" / "output.log");
    EXPECT_EQ(accounted(file, "로그 파일 쓰기가 밀려 로그 ([0-9]+)줄을"), kLines);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

}  // namespace
