#pragma once
// HTTP/1.1 with a Core, framed by hand: one request per connection with "Connection: close", a reply
// head read in bounded pieces, and a body delimited by chunked coding, Content-Length or the end of
// the connection. The rules and limits are the Core's, stricter and looser in places than a general
// HTTP parser, so no such parser is used.

#include "output/net/byte_stream.h"
#include "output/net/timings.h"
#include "support/encoding.h"
#include "support/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltaro_output::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::optional<std::string> pin;  // absent only for the first pairing request
    std::string host;
    std::uint16_t port = 0;
    std::string method;
    std::string path;     // written unchanged: the caller percent-encodes what needs it
    HeaderList headers;   // after Host, Connection and Content-Length, in order
    support::Bytes body;
};

struct HttpResponse {
    support::Bytes body;
    std::uint16_t status = 0;
    std::string fingerprint;  // what the server presented; empty if none was recorded
};

struct ResponseHead {
    std::uint16_t status = 0;
    HeaderList headers;         // in order; names may repeat
    support::Bytes body_start;  // bytes that arrived after the head
};

// A reply read whole into memory is capped: a server nobody has authenticated yet must not be able
// to exhaust memory.
inline constexpr std::size_t kMaxWholeBody = 1024 * 1024;

// One exchange over a new pinned connection; any status counts as success (the caller judges it).
// The body is capped at kMaxWholeBody.
boost::asio::awaitable<support::Result<HttpResponse>> core_request(HttpRequest request, NetTimings timings = {});

// The exchange over a connected stream: writes the request, reads the head and the whole body,
// all within `timings.whole_exchange` ("Core가 응답하지 않아요" when it runs out). Gives (status, body).
boost::asio::awaitable<support::Result<std::pair<std::uint16_t, support::Bytes>>> http_exchange(
    ByteStream& stream, const HttpRequest& request, NetTimings timings = {}, std::size_t max_body = kMaxWholeBody);

// The request head, byte for byte (its Content-Length is the size of `request.body`).
std::string request_head(const HttpRequest& request);

boost::asio::awaitable<support::Result<ResponseHead>> read_response_head(ByteStream& stream,
                                                                         std::chrono::milliseconds read_limit);

// Incremental decoder of the chunked transfer coding; any piece boundary is fine.
class ChunkedDecoder {
public:
    // The body bytes that this piece completes (possibly none), or the framing's user text.
    support::Result<support::Bytes> feed(std::span<const std::uint8_t> bytes);
    bool done() const noexcept { return done_; }

private:
    enum class State { SizeLine, Data };
    State state_ = State::SizeLine;
    std::uint64_t due_ = 0;  // data bytes still due in State::Data
    support::Bytes pending_;
    bool crlf_due_ = false;
    bool done_ = false;
};

// Delivers a reply body piece by piece under the body rules; the track download streams it, the
// whole-reply exchange collects it.
class BodyReader {
public:
    BodyReader(const HeaderList& headers, support::Bytes body_start);

    // The next piece (possibly empty), or nullopt once the body has ended: the known length reached,
    // the last chunk read, or the connection ended or failed (an early end is no failure).
    boost::asio::awaitable<support::Result<std::optional<support::Bytes>>> next(ByteStream& stream,
                                                                               std::chrono::milliseconds read_limit);

private:
    std::optional<std::uint64_t> length_;  // unknown: until the connection ends
    std::optional<ChunkedDecoder> chunked_;
    std::optional<support::Bytes> start_;  // delivered by the first call
    std::uint64_t delivered_ = 0;
    bool ended_ = false;
};

// The value of the first header of that name (given in lower case; names match ASCII case-insensitively).
const std::string* first_header(const HeaderList& headers, std::string_view lower_name);
bool is_chunked(const HeaderList& headers);
// The value of the first Content-Length header when it reads as a decimal unsigned 64-bit number.
std::optional<std::uint64_t> content_length(const HeaderList& headers);
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

// The Core's `error` text in a JSON reply (control characters removed), or the empty text.
std::string error_from_body(std::span<const std::uint8_t> body);

std::string percent_encode(std::string_view text);
std::string extension_for_content_type(std::optional<std::string_view> content_type);
// Whether extension_for_content_type gives `extension` for some type.
bool is_track_extension(std::string_view extension);

}  // namespace veltaro_output::net
