/*
 * Replays prepared probe and open results while recording calls like its base; each open consumes
 * one scripted entry, and settle turns it into the state that play and render see.
 */
#include "tests/doubles/scripted_output.h"

namespace test {

using engine::output::OutputFormat;
using engine::output::OutputResult;

ScriptedOutput::ScriptedOutput(OutputScript script, std::shared_ptr<PullControl> control)
    : PullOutput(std::move(control)), script_(std::move(script)) {}

OutputResult<std::vector<engine::output::SupportedFormat>> ScriptedOutput::probe() {
    record_probe();
    return script_.probe;
}

OutputResult<OutputFormat> ScriptedOutput::open(const engine::output::FormatRequest& request, bool exclusive) {
    record_open(request, exclusive);
    if (script_.opens.empty()) return settle(format_for(request, exclusive));
    // Moved out first, because pop_front destroys the entry.
    auto result = std::move(script_.opens.front());
    script_.opens.pop_front();
    return settle(std::move(result));
}

}  // namespace test
