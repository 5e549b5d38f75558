#pragma once
// An output for negotiation tests: `probe` answers with a scripted list (or failure), and each
// `open` takes the next scripted result (a format, or a failure); once the script is used up an
// open succeeds as `PullOutput`'s does. Calls are recorded and a played source is pulled
// through the control, as with `PullOutput`.

#include "tests/doubles/pull_output.h"

#include <deque>

namespace test {

struct OutputScript {
    engine::output::OutputResult<std::vector<engine::output::SupportedFormat>> probe =
        std::vector<engine::output::SupportedFormat>{};
    std::deque<engine::output::OutputResult<engine::output::OutputFormat>> opens;
};

class ScriptedOutput final : public PullOutput {
public:
    explicit ScriptedOutput(OutputScript script, std::shared_ptr<PullControl> control = std::make_shared<PullControl>());

    engine::output::OutputResult<std::vector<engine::output::SupportedFormat>> probe() override;
    engine::output::OutputResult<engine::output::OutputFormat> open(const engine::output::FormatRequest& request,
                                                                    bool exclusive) override;

private:
    OutputScript script_;
};

}  // namespace test
