#include "output/config/file_logger.h"

#include "support/file_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace veltaro_output::config {
namespace fs = std::filesystem;
using support::LogLevel;

namespace {

namespace text {
constexpr const char* console_dropped = "콘솔이 글을 받지 않아 로그 {}줄을 콘솔에 쓰지 못했어요";
constexpr const char* file_dropped = "로그 파일 쓰기가 밀려 로그 {}줄을 파일에 쓰지 못했어요";
}  // namespace text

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

// The log file, written by the file queue's thread alone.
class LogFile {
public:
    explicit LogFile(fs::path path) : path_(std::move(path)) {
        std::error_code ignored;
        fs::create_directories(path_.parent_path(), ignored);
        fd_ = open_for_append(path_);
    }
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Nothing can report a failing log: a write that fails is dropped.
    void write(std::string_view line) {
        if (fd_ < 0) return;
        struct stat info {};
        if (::fstat(fd_, &info) == 0) {
            if (info.st_nlink == 0) {
                // Deleted while in use: the lines would go to a file nobody can open.
                reopen(false);
            } else if (static_cast<std::uint64_t>(info.st_size) > kLogRotateBytes) {
                reopen(true);
            }
            if (fd_ < 0) return;
        }
        support::write_all(fd_, line);
    }

private:
    // A file that cannot be opened again is lost for good.
    void reopen(bool rotate) {
        ::close(fd_);
        std::error_code ignored;
        if (rotate) {
            fs::rename(path_, fs::path(path_).replace_filename("output.old.log"), ignored);
        } else {
            fs::create_directories(path_.parent_path(), ignored);  // the folder may have gone with it
        }
        fd_ = open_for_append(path_);
    }

    fs::path path_;
    int fd_ = -1;
};

}  // namespace

namespace detail {

// One output's bounded queue of lines and the thread that writes them in order. The thread starts
// with the first line and ends at a flush; the state it uses is its own share, so a thread stuck in
// a write may outlive the queue.
class LineQueue {
public:
    using Write = std::function<void(std::string_view)>;
    using DroppedLine = std::function<std::string(std::uint64_t)>;

    LineQueue(const char* thread_name, std::size_t limit_bytes, Write write, DroppedLine dropped_line)
        : state_(std::make_shared<State>(thread_name, limit_bytes, std::move(write), std::move(dropped_line))) {}

    ~LineQueue() {
        if (flush(state_->flush_limit)) return;
        std::lock_guard lock(state_->mutex);
        state_->stop = true;  // it ends once it has written what is queued
        if (thread_.joinable()) thread_.detach();
    }
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    void set_flush_limit(std::chrono::milliseconds limit) { state_->flush_limit = limit; }

    // Never waits for the writing: a full queue counts the line as dropped.
    void push(std::string line) {
        State& s = *state_;
        std::lock_guard lock(s.mutex);
        if (!s.lines.empty() && s.bytes + line.size() > s.limit) {
            ++s.dropped;
            return;
        }
        s.bytes += line.size();
        s.lines.push_back(std::move(line));
        if (!s.running && !start()) {
            // No thread can be had (a process limit): the line is written here, as it would be
            // without a queue, rather than lost.
            write_out(s);
            return;
        }
        s.wake.notify_one();
    }

    // True once everything queued before is written and the thread is gone; false when the limit
    // passed first (the thread goes on).
    bool flush(std::chrono::milliseconds limit) {
        State& s = *state_;
        std::unique_lock lock(s.mutex);
        if (!s.running) return true;
        s.stop = true;
        s.wake.notify_one();
        const bool done = s.idle.wait_for(lock, limit, [&s] { return !s.running; });
        s.stop = false;
        // A thread that is no longer running has let go of the lock for good: joining is quick.
        if (done && thread_.joinable()) thread_.join();
        return done;
    }

private:
    struct State {
        State(const char* name, std::size_t limit, Write write, DroppedLine dropped_line)
            : name(name), limit(limit), write(std::move(write)), dropped_line(std::move(dropped_line)) {}
        const char* name;
        const std::size_t limit;
        const Write write;
        const DroppedLine dropped_line;
        std::chrono::milliseconds flush_limit{3000};
        std::mutex mutex;
        std::condition_variable wake;  // lines, or a flush
        std::condition_variable idle;  // the thread ended
        std::deque<std::string> lines;
        std::size_t bytes = 0;
        std::uint64_t dropped = 0;
        bool stop = false;     // end once nothing is left
        bool running = false;  // a thread is there
    };

    // Under the state's lock.
    bool start() {
        if (thread_.joinable()) thread_.join();  // one that ended at a flush
        try {
            thread_ = std::thread(run, state_);
            state_->running = true;
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Writes out what is queued, then the count of what was dropped, on the calling thread; under
    // the state's lock, which is let go for the writing.
    static void write_out(State& s) {
        std::deque<std::string> batch;
        batch.swap(s.lines);
        s.bytes = 0;
        const std::uint64_t dropped = std::exchange(s.dropped, 0);
        s.mutex.unlock();
        for (const auto& line : batch) s.write(line);
        // The dropped lines came after those that were queued.
        if (dropped != 0) s.write(s.dropped_line(dropped));
        s.mutex.lock();
    }

    static void run(std::shared_ptr<State> state) {
        State& s = *state;
        pthread_setname_np(pthread_self(), s.name);
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&s] { return !s.lines.empty() || s.dropped != 0 || s.stop; });
            if (s.lines.empty() && s.dropped == 0) break;
            write_out(s);
        }
        s.running = false;
        s.idle.notify_all();
    }

    std::shared_ptr<State> state_;
    std::thread thread_;  // under the state's lock
};

}  // namespace detail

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
    : verbose_(verbose), options_(std::move(options)) {
    // The dropped count is told in the output that lost the lines.
    auto dropped_line = [clock = options_.clock](const char* text) {
        return [clock, text](std::uint64_t count) {
            return format_log_line(LogLevel::Warn, fmt::format(fmt::runtime(text), count),
                                   clock ? clock() : system_seconds());
        };
    };
    if (options_.console_fd >= 0) {
        console_ = std::make_unique<detail::LineQueue>(
            "log-console", options_.queue_bytes,
            [fd = options_.console_fd](std::string_view line) { support::write_all(fd, line); },
            dropped_line(text::console_dropped));
        console_->set_flush_limit(options_.flush_limit);
    }
    auto file = std::make_shared<LogFile>(std::move(path));
    file_ = std::make_unique<detail::LineQueue>(
        "log-file", options_.queue_bytes, [file](std::string_view line) { file->write(line); },
        dropped_line(text::file_dropped));
    file_->set_flush_limit(options_.flush_limit);
}

FileLogger::~FileLogger() = default;

std::int64_t FileLogger::now() const { return options_.clock ? options_.clock() : system_seconds(); }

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
    std::string line = format_log_line(level, message, now());
    if (console_) console_->push(line);
    file_->push(std::move(line));
}

void FileLogger::flush() {
    // The file first: its lines need not wait for a console that takes nothing.
    file_->flush(options_.flush_limit);
    if (console_) console_->flush(options_.flush_limit);
}

void init_logging(const fs::path& data_dir, bool verbose) {
    static std::once_flag installed;
    std::call_once(installed, [&] {
        support::set_log_sink(std::make_shared<FileLogger>(data_dir / "logs" / "output.log", verbose,
                                                           FileLogger::Options{}));
        std::atexit([] { support::flush_log(); });
    });
}

}  // namespace veltaro_output::config
