#pragma once
// The logging facade. Every module logs through these calls with its module-path target
// ("engine::player", "veltaro_output::link"); what is kept and where it goes is the installed
// sink's business. With no sink installed nothing is written.

#include <fmt/format.h>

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
};

// Replaces the process-wide sink; pass nullptr to stop logging. Returns the previous sink.
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink);

bool log_enabled(LogLevel level, std::string_view target);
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

}  // namespace support
