#include "tests/e2e/test_core.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace test {

TestCore::TestCore(TestCoreOptions options) {
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", VELTARO_SOURCE_DIR "/tests/e2e/test_core.py", "--state", state_.path().string(), "--mode",
        options.mode, "--code", options.code, "--core-id", options.core_id, "--name", options.name});
    auto line = child_->read_line(std::chrono::seconds(30));
    auto ready = line ? support::parse_json(*line) : std::nullopt;
    if (!ready) throw std::runtime_error("the test Core did not start: " + line.value_or("(no output)"));
    port_ = (*ready)["port"].get<std::uint16_t>();
    fingerprints_ = (*ready)["fingerprints"].get<std::vector<std::string>>();
}

std::string TestCore::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<support::Json> TestCore::requests() const {
    std::vector<support::Json> out;
    std::ifstream file(state_ / "requests.jsonl");
    for (std::string line; std::getline(file, line);) {
        if (auto request = support::parse_json(line)) out.push_back(std::move(*request));
    }
    return out;
}

std::optional<support::Json> TestCore::paired() const {
    if (!std::filesystem::exists(state_ / "paired.json")) return std::nullopt;
    return support::parse_json(read_file(state_ / "paired.json"));
}

void TestCore::set_audio(const support::Json& config) {
    // Renamed into place, so the Core never reads half a file.
    write_file(state_ / "audio.tmp", config.dump());
    std::filesystem::rename(state_ / "audio.tmp", state_ / "audio.json");
}

Finished run_program(const std::vector<std::string>& args, const std::string& input,
                     const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv{VELTARO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input, environment);
}

}  // namespace test
