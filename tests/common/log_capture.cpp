/*
 * Collects log lines in memory by swapping in its own sink, and puts the previous one back on
 * destruction. Readers work on a copy taken under the sink's mutex, so logging may go on in other
 * threads meanwhile.
 */
#include "tests/common/log_capture.h"

namespace test {

class LogCapture::Sink : public support::LogSink {
public:
    bool enabled(support::LogLevel level, std::string_view) const override {
        // Trace is reported as disabled; write itself does not filter.
        return level != support::LogLevel::Trace;
    }
    void write(support::LogLevel level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex);
        lines.push_back({level, std::string(target), std::string(message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

// Relies on sink_ being declared before previous_, since members are initialised in that order.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(support::set_log_sink(sink_)) {}

LogCapture::~LogCapture() {
    support::set_log_sink(previous_);
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& line : lines()) out.push_back(line.message);
    return out;
}

bool LogCapture::contains(std::string_view message) const {
    for (auto& line : lines()) {
        if (line.message == message) return true;
    }
    return false;
}

}  // namespace test
