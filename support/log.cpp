#include "support/log.h"

#include <atomic>

namespace support {
namespace {

// Readers take their own reference so a sink replaced meanwhile stays alive until they finish.
std::atomic<std::shared_ptr<LogSink>>& sink_slot() {
    static std::atomic<std::shared_ptr<LogSink>> slot;
    return slot;
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "TRACE";
}

std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink) {
    return sink_slot().exchange(std::move(sink));
}

bool log_enabled(LogLevel level, std::string_view target) {
    auto sink = sink_slot().load();
    return sink && sink->enabled(level, target);
}

void log_message(LogLevel level, std::string_view target, std::string_view message) {
    if (auto sink = sink_slot().load()) {
        sink->write(level, target, message);
    }
}

}  // namespace support
