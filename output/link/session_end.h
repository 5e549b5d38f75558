#pragma once
// How one session with the Core ended, which decides what the supervisor does next.

#include <string>

namespace veltaro_output::link {

struct SessionEnd {
    enum class Kind {
        Disconnected,         // reconnect after the back-off
        Refused,              // stop playback, wait for a new registration
        RegistrationChanged,  // stop playback, load the registration again
    };
    Kind kind = Kind::Disconnected;
    std::string reason;  // a user text; empty for RegistrationChanged

    static SessionEnd disconnected(std::string reason) { return {Kind::Disconnected, std::move(reason)}; }
    static SessionEnd refused(std::string reason) { return {Kind::Refused, std::move(reason)}; }
    static SessionEnd registration_changed() { return {Kind::RegistrationChanged, {}}; }

    bool operator==(const SessionEnd&) const = default;
};

}  // namespace veltaro_output::link
