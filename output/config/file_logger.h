#pragma once
// The log of `run`: every accepted record becomes one line on standard error and in
// logs/output.log of the data folder, which moves to output.old.log once it grows beyond 2 MiB.

#include "support/log.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace veltaro_output::config {

inline constexpr std::uint64_t kLogRotateBytes = 2'097'152;

// "2024-05-01 12:00:00Z INFO  message\n"; a time before 1970 counts as 1970-01-01 00:00:00.
std::string format_log_line(support::LogLevel level, std::string_view message, std::int64_t unix_seconds);

class FileLogger final : public support::LogSink {
public:
    struct Options {
        std::function<std::int64_t()> clock;  // seconds since 1970; the system clock when empty
        int console_fd = 2;                   // where the copy of each line goes; -1 for none
    };

    // Creates the log folder and opens the file; failures leave a logger without a file.
    FileLogger(std::filesystem::path path, bool verbose, Options options);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    bool enabled(support::LogLevel level, std::string_view target) const override;
    void write(support::LogLevel level, std::string_view target, std::string_view message) override;

private:
    std::filesystem::path path_;
    bool verbose_;
    Options options_;
    std::mutex mutex_;
    int fd_ = -1;  // -1 once the file is lost; it is never opened again
};

// Installs the process-wide FileLogger for the data folder; later calls change nothing.
void init_logging(const std::filesystem::path& data_dir, bool verbose);

}  // namespace veltaro_output::config
