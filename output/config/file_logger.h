#pragma once
// The log of `run`: every accepted record becomes one line on standard error and in
// logs/output.log of the data folder, which moves to output.old.log once it grows beyond 2 MiB.
// Logging never waits for the console or the disk: lines go to a bounded queue for each, which a
// thread of its own writes out in order. A console nobody reads (a terminal held with Ctrl-S) or a
// held disk costs lines, counted and told once the queue drains, never a caller's time.

#include "support/log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltaro_output::config {

inline constexpr std::uint64_t kLogRotateBytes = 2'097'152;

// "2024-05-01 12:00:00Z INFO  message\n"; a time before 1970 counts as 1970-01-01 00:00:00.
std::string format_log_line(support::LogLevel level, std::string_view message, std::int64_t unix_seconds);

namespace detail {
class LineQueue;
}

class FileLogger final : public support::LogSink {
public:
    struct Options {
        std::function<std::int64_t()> clock;  // seconds since 1970; the system clock when empty
        int console_fd = 2;                   // where the copy of each line goes; -1 for none
        // What each of the two queues (console, file) holds at most before it counts lines as dropped.
        std::size_t queue_bytes = 512 * 1024;
        // How long `flush` waits for an output that takes nothing (the process ends regardless).
        std::chrono::milliseconds flush_limit{3000};
    };

    // Creates the log folder and opens the file; failures leave a logger without a file.
    FileLogger(std::filesystem::path path, bool verbose, Options options);
    // Writes out what is queued, as `flush` does.
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    bool enabled(support::LogLevel level, std::string_view target) const override;
    // Queues the line for the console and the file; never waits for either.
    void write(support::LogLevel level, std::string_view target, std::string_view message) override;
    // Returns once every line queued before is written (or the limit passed for an output that
    // takes nothing); the writing threads are gone then, so the process may fork.
    void flush() override;

private:
    std::int64_t now() const;

    bool verbose_;
    Options options_;
    std::unique_ptr<detail::LineQueue> console_;  // none without a console
    std::unique_ptr<detail::LineQueue> file_;
};

// Installs the process-wide FileLogger for the data folder; later calls change nothing. What is
// still queued when the process exits is written out then.
void init_logging(const std::filesystem::path& data_dir, bool verbose);

}  // namespace veltaro_output::config
