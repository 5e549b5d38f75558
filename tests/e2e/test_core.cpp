/*
 * Runs the Python Core as a child process that a test steers and observes. Commands go to the
 * child as JSON lines, while its results come back through files in a temporary state folder. Each
 * query reads its file afresh, and the waits poll the session record until an entry fits or the
 * limit passes. The constructor returns only once the child has reported its port and
 * fingerprints.
 */
#include "tests/e2e/test_core.h"

#include "tests/common/eventually.h"
#include "tests/common/loopback_network.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace test {

TestCore::TestCore(TestCoreOptions options) : options_(std::move(options)) {
    // The Core and the program it is met by keep to a network of their own; a benchmark's first
    // Core makes it for the whole process.
    if (const auto& why = loopback_only_network()) throw std::runtime_error(*why);
    // `state_` is declared before `child_`, so the folder exists before the child starts and
    // outlives the Child object.
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", VELTARO_SOURCE_DIR "/tests/e2e/test_core.py", "--state", state_.path().string(), "--mode",
        options_.mode, "--code", options_.code, "--core-id", options_.core_id, "--name", options_.name, "--token",
        options_.token});
    auto line = child_->read_line(std::chrono::seconds(30));
    auto ready = line ? support::parse_json(*line) : std::nullopt;
    // No line within 30 seconds and a line that is not JSON both end here; the message quotes
    // whatever arrived.
    if (!ready) throw std::runtime_error("the test Core did not start: " + line.value_or("(no output)"));
    port_ = (*ready)["port"].get<std::uint16_t>();
    fingerprints_ = (*ready)["fingerprints"].get<std::vector<std::string>>();
}

std::string TestCore::address() const { return "127.0.0.1:" + std::to_string(port_); }

namespace {

// The records are files read whole: look at them now and then, not all the time.
constexpr std::chrono::milliseconds kLook{20};

// A file not yet created gives an empty list. A line that does not parse is dropped, so one caught
// half written shows up on a later read.
std::vector<support::Json> read_json_lines(const std::filesystem::path& path) {
    std::vector<support::Json> out;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (auto entry = support::parse_json(line)) out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace

std::vector<support::Json> TestCore::requests() const { return read_json_lines(state_ / "requests.jsonl"); }

// `dump()` without an indent escapes newlines inside strings, so one command stays one line.
void TestCore::command(const support::Json& command) { child_->write_line(command.dump()); }

void TestCore::send(const support::Json& message) { command({{"op", "send"}, {"message", message}}); }

std::vector<SessionEntry> TestCore::session_log() const { return read_json_lines(state_ / "session.jsonl"); }

std::vector<support::Json> TestCore::audio_log() const { return read_json_lines(state_ / "audio.jsonl"); }

// The record is cumulative: a session that became ready and has since ended still counts.
bool TestCore::wait_ready(int number, std::chrono::milliseconds limit) const {
    return eventually(
        [&] {
            for (const auto& entry : session_log()) {
                if (entry.value("session", 0) == number && entry.value("event", "") == "ready") return true;
            }
            return false;
        },
        limit, kLook);
}

std::vector<SessionEntry> TestCore::received(const std::string& type) const {
    std::vector<SessionEntry> out;
    for (auto& entry : session_log()) {
        // `value` throws on anything but an object, hence the check before it.
        if (entry.contains("in") && entry["in"].is_object() && entry["in"].value("type", "") == type) {
            out.push_back(std::move(entry));
        }
    }
    return out;
}

std::optional<SessionEntry> TestCore::wait_status(double after, const std::function<bool(const support::Json&)>& match,
                                                  std::chrono::milliseconds limit) const {
    std::optional<SessionEntry> found;
    eventually(
        [&] {
            for (auto& entry : received("render_status")) {
                // Strictly later: with `after` 5.0, an entry at 5.0 is passed over. `after` must
                // come from the clock that stamps `t`.
                if (entry["t"].get<double>() > after && match(entry["in"])) {
                    found = std::move(entry);
                    return true;
                }
            }
            return false;
        },
        limit, kLook);
    // Empty when the limit passed without a match.
    return found;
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
    // The program's path comes first, so `args` starts at the subcommand: {"run"} becomes
    // {VELTARO_PROGRAM, "run"}.
    std::vector<std::string> argv{VELTARO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input, environment);
}

}  // namespace test
