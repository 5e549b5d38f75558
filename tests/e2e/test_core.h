#pragma once
// The Python test Core (test_core.py) as a fixture: started on a free loopback port with its own
// certificates in a temporary folder, ended with the object.

#include "support/json.h"
#include "tests/common/temp_dir.h"
#include "tests/common/process.h"

#include <cstdint>
#include <filesystem>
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
};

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

private:
    TempDir state_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    std::vector<std::string> fingerprints_;
};

// The program under test with the given arguments.
Finished run_program(const std::vector<std::string>& args, const std::string& input = "",
                     const std::map<std::string, std::string>& environment = {});

}  // namespace test
