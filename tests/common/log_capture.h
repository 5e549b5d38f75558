#pragma once
// Installs a sink that records every log line for the life of the object.

#include "support/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test {

struct CapturedLine {
    support::LogLevel level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<support::LogSink> previous_;
};

}  // namespace test
