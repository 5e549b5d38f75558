#pragma once
// The logging facade. Every module logs through these calls with its module-path target
// ("engine::player", "veltaro_output::link"); what is kept and where it goes is the installed
// sink's business. With no sink installed nothing is written.

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace support {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

std::string_view level_name(LogLevel level);

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool enabled(LogLevel level, std::string_view target) const = 0;
    virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
    // Writes out whatever the sink still holds; a sink that writes at once has nothing to do.
    virtual void flush() {}
};

// Replaces the process-wide sink; pass nullptr to stop logging. Returns the previous sink.
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink);

bool log_enabled(LogLevel level, std::string_view target);
// Writes every line logged so far, the real-time queue's included, before it returns: at the
// process's end and before it forks.
void flush_log();
void log_message(LogLevel level, std::string_view target, std::string_view message);

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (log_enabled(level, target)) {
        log_message(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}

// ---- Logging from real-time threads -------------------------------------------------------
// An output's render thread must never wait for a lock, and the sinks take one (the file logger
// holds a mutex; even reading the sink slot locks). `log_realtime` formats into a fixed-size
// message without allocating and puts it on a bounded lock-free queue; a logger thread drains the
// queue into the installed sink (every 10 ms while lines come, up to 160 ms apart while none do,
// then not until the next line).
// A full queue drops the line (the drain later reports how many were dropped). Filtering by level
// and target happens in the drain.
// The target must outlive the drain: pass a string literal. Longer messages are cut at a
// character boundary.

inline constexpr std::size_t realtime_log_message_max = 200;

// Starts the logger thread unless it runs already; call it from an ordinary thread before a
// real-time thread logs (thread creation allocates). Lines queued before are kept.
void start_realtime_log();

// Writes every queued line now, on the calling thread (tests, shut-down).
void flush_realtime_log();

// Queues one line; never blocks, never allocates. False when the queue was full.
bool push_realtime_log(LogLevel level, std::string_view target, std::string_view message) noexcept;

template <typename... Args>
void log_realtime(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
                  Args&&... args) noexcept {
    char text[realtime_log_message_max];
    std::size_t length = 0;
    try {
        auto result = fmt::format_to_n(text, sizeof text, format, std::forward<Args>(args)...);
        length = result.size < sizeof text ? result.size : sizeof text;
    } catch (...) {
        return;  // a formatting failure loses the line, never the render thread
    }
    push_realtime_log(level, target, std::string_view(text, length));
}

}  // namespace support
