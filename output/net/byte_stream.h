#pragma once
// The byte stream that the HTTP framing reads and writes: a TLS connection in the program, a
// scripted sequence of reads in the tests.

#include "support/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace veltaro_output::net {

struct ReadOutcome {
    enum class Kind { Data, Closed, TimedOut, Failed };
    Kind kind = Kind::Closed;
    std::size_t size = 0;  // Data: bytes placed at the start of the buffer (at least one)
    std::string error;     // Failed: the I/O error's text

    static ReadOutcome data(std::size_t n) { return {Kind::Data, n, {}}; }
    static ReadOutcome closed() { return {Kind::Closed, 0, {}}; }
    static ReadOutcome timed_out() { return {Kind::TimedOut, 0, {}}; }
    static ReadOutcome failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads what is available (at most the buffer's size), waiting at most `limit`.
    virtual boost::asio::awaitable<ReadOutcome> read_some(std::span<std::uint8_t> buffer,
                                                          std::chrono::milliseconds limit) = 0;
    // Writes every byte, without a time limit; the I/O error's text on failure.
    virtual boost::asio::awaitable<support::Status> write_all(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace veltaro_output::net
