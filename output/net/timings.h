#pragma once
// Every time limit of the network layer, with the values the Core relies on; tests shorten them.

#include <chrono>

namespace veltaro_output::net {

struct NetTimings {
    std::chrono::milliseconds tcp_connect{6000};  // name resolution included
    std::chrono::milliseconds tls_handshake{6000};
    std::chrono::milliseconds head_read{20000};   // each read of a reply head
    std::chrono::milliseconds body_read{30000};   // each read of a reply body
    // A whole request and reply read into memory (pairing), the reads' own limits inside it: a peer
    // that trickles its reply a byte at a time is given up as one that does not answer.
    std::chrono::milliseconds whole_exchange{30000};
};

}  // namespace veltaro_output::net
