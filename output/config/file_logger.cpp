#include "output/config/file_logger.h"

#include "support/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

namespace veltaro_output::config {
namespace fs = std::filesystem;
using support::LogLevel;

namespace {

int open_for_append(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Own targets are prefixes on bytes, not on path segments: "engineering" counts as own.
bool is_own_target(std::string_view target) {
    return target.starts_with("veltaro_output") || target.starts_with("engine");
}

std::int64_t system_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string format_log_line(LogLevel level, std::string_view message, std::int64_t unix_seconds) {
    using namespace std::chrono;
    if (unix_seconds < 0) unix_seconds = 0;
    sys_seconds time{seconds{unix_seconds}};
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z {:<5} {}\n", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       support::level_name(level), message);
}

FileLogger::FileLogger(fs::path path, bool verbose, Options options)
    : path_(std::move(path)), verbose_(verbose), options_(std::move(options)) {
    std::error_code ignored;
    fs::create_directories(path_.parent_path(), ignored);
    fd_ = open_for_append(path_);
}

FileLogger::~FileLogger() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileLogger::enabled(LogLevel level, std::string_view target) const {
    // The process-wide maximum level (info, debug with -v) and the per-target test together.
    switch (level) {
        case LogLevel::Error:
        case LogLevel::Warn: return true;
        case LogLevel::Info: return verbose_ || is_own_target(target);
        case LogLevel::Debug: return verbose_;
        case LogLevel::Trace: return false;
    }
    return false;
}

void FileLogger::write(LogLevel level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    std::string line = format_log_line(level, message, options_.clock ? options_.clock() : system_seconds());
    // Nothing can report a failing log: a write that fails is dropped.
    if (options_.console_fd >= 0) support::write_all(options_.console_fd, line);

    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kLogRotateBytes) {
        ::close(fd_);
        std::error_code ignored;
        fs::rename(path_, fs::path(path_).replace_filename("output.old.log"), ignored);
        fd_ = open_for_append(path_);
        if (fd_ < 0) return;
    }
    support::write_all(fd_, line);
}

void init_logging(const fs::path& data_dir, bool verbose) {
    static std::once_flag installed;
    std::call_once(installed, [&] {
        support::set_log_sink(std::make_shared<FileLogger>(data_dir / "logs" / "output.log", verbose,
                                                           FileLogger::Options{}));
    });
}

}  // namespace veltaro_output::config
