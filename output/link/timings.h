#pragma once
// Every time limit of the Core link, with the values the Core relies on; tests shorten them.

#include "output/net/timings.h"

#include <chrono>

namespace veltaro_output::link {

struct LinkTimings {
    net::NetTimings net;                             // TCP and TLS of every dial
    std::chrono::milliseconds message_wait{10000};   // each awaited message before Running
    std::chrono::milliseconds rediscovery{2500};     // DNS-SD search for the Core by its id
    std::chrono::milliseconds running_tick{3000};    // the message loop's timer
    std::chrono::milliseconds silence{60000};        // no frame for longer ends the session
    std::chrono::milliseconds file_checks{3000};     // core.json and output.json looked at
    std::chrono::milliseconds writer_wait{2000};     // for the writer at the session's end
    std::chrono::milliseconds call_reply{30000};     // a call to the Core
    std::chrono::milliseconds first_back_off{1000};  // after a quick disconnect, doubled each time
    std::chrono::milliseconds max_back_off{10000};
    std::chrono::milliseconds long_session{30000};   // a session beyond this resets the back-off
    std::chrono::milliseconds registration_poll{2000};  // core.json while waiting for it
};

}  // namespace veltaro_output::link
