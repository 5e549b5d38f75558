/*
 * Turns asynchronous TLS reads and writes into the outcomes that ByteStream declares. The TLS
 * stream is only referenced, so it must outlive this object. Reads take a time limit; writes have
 * none here.
 */
#include "output/net/tls_byte_stream.h"

#include "output/net/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace veltaro_output::net {

asio::awaitable<ReadOutcome> TlsByteStream::read_some(std::span<std::uint8_t> buffer, std::chrono::milliseconds limit) {
    auto result = co_await with_timeout(stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::deferred),
                                        limit);
    if (!result) co_return ReadOutcome::timed_out();
    auto [ec, n] = *result;
    // Bytes count before any error that came with them. The buffer must have room: an empty one
    // reads 0 bytes without error and would be reported as closed.
    if (n > 0) co_return ReadOutcome::data(n);
    // A peer that ends the connection without a TLS close_notify has still ended it.
    if (!ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return ReadOutcome::closed();
    co_return ReadOutcome::failed(ec.message());
}

asio::awaitable<support::Status> TlsByteStream::write_all(std::span<const std::uint8_t> bytes) {
    // Continues until every byte is written or an error occurs; how much went out before an error
    // is not reported.
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(ec.message());
    co_return support::Status{};
}

}  // namespace veltaro_output::net
