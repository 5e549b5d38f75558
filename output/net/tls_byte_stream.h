#pragma once
// The HTTP framing's byte stream over a pinned TLS connection.

#include "output/net/byte_stream.h"
#include "output/net/tls.h"

namespace veltaro_output::net {

class TlsByteStream final : public ByteStream {
public:
    explicit TlsByteStream(TlsStream& stream) : stream_(stream) {}

    boost::asio::awaitable<ReadOutcome> read_some(std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds limit) override;
    boost::asio::awaitable<support::Status> write_all(std::span<const std::uint8_t> bytes) override;

private:
    TlsStream& stream_;
};

}  // namespace veltaro_output::net
