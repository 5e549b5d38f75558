#pragma once
// The Python test Core (test_core.py) as a fixture: started on a free loopback port with its own
// certificates in a temporary folder, ended with the object. It starts only in a network of the
// process's own (tests/common/loopback_network.h), made on the first start when not before.

#include "support/json.h"
#include "tests/common/temp_dir.h"
#include "tests/common/process.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct TestCoreOptions {
    std::string mode = "normal";  // see PAIRING_MODES and OTHER_MODES in test_core.py
    std::string code = "123456";
    std::string core_id = "core-7f3a";
    std::string name = "거실 Core";
    std::string token = "session-token-5f0c1d";  // what `ready` hands out and /api/audio wants
};

// One line of the session's record (testcore/session.py): {"t", "session", and "in", "out",
// "out_text" or "event"}.
using SessionEntry = support::Json;

class TestCore {
public:
    explicit TestCore(TestCoreOptions options = {});

    std::uint16_t port() const { return port_; }
    // The certificate of the first connection, then the one of every later connection if it differs.
    const std::vector<std::string>& fingerprints() const { return fingerprints_; }
    std::string address() const;  // 127.0.0.1:port

    // Every request so far: {"method", "path", "body" (as received)}.
    std::vector<support::Json> requests() const;
    // The device a completed pairing registered, when there is one.
    std::optional<support::Json> paired() const;
    // What /api/audio serves from now on (see testcore/audio.py): {"token", "tracks": {id: spec}}.
    void set_audio(const support::Json& config);
    const std::string& token() const { return options_.token; }

    // The session: a message to the device on the current session, a Ping, a Close frame, or the
    // connection dropped without one.
    void send(const support::Json& message);
    // A text sent as it is, for a message that no Json value of the test could hold or write.
    void send_text(const std::string& text) { command({{"op", "send_text"}, {"text", text}}); }
    void ping() { command({{"op", "ping"}}); }
    void close_session() { command({{"op", "close"}}); }
    void drop_session() { command({{"op", "drop"}}); }
    // Takes another key for the paired device, so that its next `auth` is refused.
    void forget_device() { command({{"op", "forget"}}); }
    // Everything recorded so far, in order.
    std::vector<SessionEntry> session_log() const;
    // Waits until session `number` (from 1) has reached `ready`.
    bool wait_ready(int number = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // The device's messages of the given `type` so far ("render_status", "call"...), with their
    // entries (so their times).
    std::vector<SessionEntry> received(const std::string& type) const;
    // The first `render_status` after time `after` for which `match` holds, waited for.
    std::optional<SessionEntry> wait_status(double after, const std::function<bool(const support::Json&)>& match,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The download record (testcore/audio.py): {"t", "id", "event": "start" | "end", ...}.
    std::vector<support::Json> audio_log() const;

private:
    void command(const support::Json& command);

    TestCoreOptions options_;
    TempDir state_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    std::vector<std::string> fingerprints_;
};

// The program under test with the given arguments.
Finished run_program(const std::vector<std::string>& args, const std::string& input = "",
                     const std::map<std::string, std::string>& environment = {});

}  // namespace test
