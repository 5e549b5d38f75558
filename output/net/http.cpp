/*
 * Sends one HTTP/1.1 request to a Core over a byte stream and reads the response, returning
 * failures as message texts. core_request connects and runs the exchange on a strand of its own;
 * http_exchange puts a time limit around writing the request, reading the head and draining the
 * body. Bytes that arrive along with the head are handed to BodyReader, which delivers them first
 * and then reads on, through ChunkedDecoder when the body is chunked. The remaining functions look
 * up headers, encode text and map content types to file extensions.
 */
#include "output/net/http.h"

#include "output/net/async.h"
#include "support/core_constants.h"
#include "output/net/text_filters.h"
#include "output/net/tls.h"
#include "output/net/tls_byte_stream.h"
#include "support/json.h"
#include "support/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace veltaro_output::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kNoAnswer = "Core가 응답하지 않아요";
constexpr const char* kClosed = "Core가 연결을 닫았어요";
constexpr const char* kHeadTooLong = "응답 머리말이 너무 길어요";
constexpr const char* kUnreadable = "응답을 읽을 수 없어요";
constexpr const char* kBadChunkDelimiter = "음원 응답의 조각 구분이 잘못됐어요";
constexpr const char* kBadChunkSize = "음원 응답의 조각 길이를 읽을 수 없어요";
constexpr const char* kBodyTooLong = "응답 본문이 너무 길어요 (최대 1 MiB)";

constexpr std::size_t kHeadPiece = 4096;
// Tested only after a read that still lacks the blank line, so a head can reach 65536 + 4096 =
// 69632 bytes and still be accepted.
constexpr std::size_t kMaxHead = 65536;
constexpr std::size_t kBodyPiece = 16384;
constexpr std::size_t kMaxSizeLine = 1024;

constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// An optional "+", then one or more digits of the base, no overflow.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tests for overflow before multiplying. For 16 bits in base 10, 6553 followed by 5
        // passes, as (65535 - 5) / 10 is 6553, and gives 65535; followed by 6 the bound is 6552
        // and the number is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
        value = static_cast<T>(value * base + digit);
    }
    return value;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(kWhitespace, pos)) != std::string_view::npos) {
        auto end = text.find_first_of(kWhitespace, pos);
        fields.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // When the last field runs to the end of the text, pos becomes npos; the next search then
        // finds nothing and the loop ends.
        pos = end;
    }
    return fields;
}

support::Result<ResponseHead> parse_head(std::string_view head_bytes, support::Bytes body_start) {
    // The lines and fields below are views into this text, so it has to live as long as they do.
    const auto head = support::utf8_lossy(head_bytes);
    std::vector<std::string_view> lines;
    std::string_view rest = head;
    for (;;) {
        auto crlf = rest.find("\r\n");
        // The piece after the last CRLF is stored as well, so there is at least one line, even for
        // an empty head, and lines.front() is valid.
        lines.push_back(rest.substr(0, crlf));
        if (crlf == std::string_view::npos) break;
        rest.remove_prefix(crlf + 2);
    }
    auto fields = split_whitespace(lines.front());
    // "HTTP/1.1 200 OK" gives three fields, of which only the second is read. The reason text may
    // be missing.
    if (fields.size() < 2) return support::fail(kUnreadable);
    auto status = parse_unsigned<std::uint16_t>(fields[1], 10);
    if (!status) return support::fail(kUnreadable);

    ResponseHead result{*status, {}, std::move(body_start)};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A line without a colon is skipped and does not fail the response.
        if (auto pair = split_header_line(lines[i])) result.headers.push_back(std::move(*pair));
    }
    return result;
}

}  // namespace

std::string request_head(const HttpRequest& request) {
    // "Connection: close" asks the Core to close after its response, which is what ends a body
    // with neither a length nor chunks. Host carries the fixed server name, not the address in
    // request.host.
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Length: {}\r\n",
                                   request.method, request.path, support::kCoreServerName, request.body.size());
    for (const auto& [name, value] : request.headers) head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    return head;
}

// Collects pieces until the blank line that ends the head. The limit applies to each read, not to
// the head as a whole.
asio::awaitable<support::Result<ResponseHead>> read_response_head(ByteStream& stream,
                                                                  std::chrono::milliseconds read_limit) {
    support::Bytes head;
    std::array<std::uint8_t, kHeadPiece> piece;
    for (;;) {
        auto read = co_await stream.read_some(piece, read_limit);
        switch (read.kind) {
        case ReadOutcome::Kind::TimedOut:
            co_return support::fail(kNoAnswer);
        case ReadOutcome::Kind::Failed:
            co_return support::fail(read.error);
        case ReadOutcome::Kind::Closed:
            co_return support::fail(kClosed);
        case ReadOutcome::Kind::Data:
            head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(read.size));
            break;
        }
        if (head.size() < 4) continue;
        auto text = as_text(head);
        // Searches everything received so far, so a blank line split between two reads is still
        // found.
        auto end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            if (head.size() > kMaxHead) co_return support::fail(kHeadTooLong);
            continue;
        }
        // What follows the four bytes of the blank line already belongs to the body. With 100
        // bytes read and the blank line at 80, bytes 84 to 99 become the body start.
        co_return parse_head(text.substr(0, end), support::Bytes(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end()));
    }
}

// Decodes as far as the bytes allow and keeps the rest in pending_ for the next call, so chunks
// may be split anywhere. Feeding "5\r\nhel" gives "hel" with 2 bytes still due; feeding
// "lo\r\n0\r\n" then gives "lo" and sets done_. An empty result means only that nothing could be
// decoded yet. Once a call has failed, the decoder must not be fed again: the flags may have moved
// on while pending_ still holds the consumed bytes.
support::Result<support::Bytes> ChunkedDecoder::feed(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    support::Bytes out;
    std::size_t pos = 0;  // consumed from pending_
    auto drop_consumed = [&] { pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos)); };
    for (;;) {
        const std::size_t available = pending_.size() - pos;
        if (done_) {
            // Trailer lines and whatever follows the last chunk are never looked at.
            pending_.clear();
            return out;
        }
        if (crlf_due_) {
            // Half a delimiter stays in pending_ until its other byte arrives.
            if (available < 2) break;
            if (pending_[pos] != '\r' || pending_[pos + 1] != '\n') return support::fail(kBadChunkDelimiter);
            pos += 2;
            crlf_due_ = false;
            continue;
        }
        if (state_ == State::Data) {
            // The minimum is taken in 64 bits, so a huge announced size is not cut off by the
            // cast; the result is never more than what is available.
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(due_, available));
            out.insert(out.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pos),
                       pending_.begin() + static_cast<std::ptrdiff_t>(pos + take));
            pos += take;
            due_ -= take;
            if (due_ > 0) break;
            // The chunk is complete. Its closing CRLF is checked before the next size line is
            // read, which is why crlf_due_ is tested ahead of state_.
            state_ = State::SizeLine;
            crlf_due_ = true;
            continue;
        }
        if (available < 2) break;
        auto text = as_text(std::span(pending_).subspan(pos));
        auto crlf = text.find("\r\n");
        if (crlf == std::string_view::npos) {
            // Bounds how much is buffered while waiting for a size line to end.
            if (available > kMaxSizeLine) return support::fail(kBadChunkSize);
            break;
        }
        auto line = support::utf8_lossy(text.substr(0, crlf));
        // Anything after a ";" is ignored: "1a;x=y" is a chunk of 26 bytes.
        auto size = parse_unsigned<std::uint64_t>(support::trim_unicode(std::string_view(line).substr(0, line.find(';'))), 16);
        if (!size) return support::fail(kBadChunkSize);
        pos += crlf + 2;
        if (*size > 0) {
            state_ = State::Data;
            due_ = *size;
        } else {
            done_ = true;
        }
    }
    // Consumed bytes are erased once per call, not once per chunk, which would shift the remainder
    // each time.
    drop_consumed();
    return out;
}

BodyReader::BodyReader(const HeaderList& headers, support::Bytes body_start) : start_(std::move(body_start)) {
    // Chunked coding wins over a Content-Length. With neither, or with a length that cannot be
    // read, the body lasts until the stream closes.
    if (is_chunked(headers)) {
        chunked_.emplace();
    } else {
        length_ = content_length(headers);
    }
}

// Gives the next piece, or nullopt at the end of the body. A piece can be empty without being the
// end, for instance when only part of a chunk's size line has arrived, so callers must test the
// optional and not the size.
asio::awaitable<support::Result<std::optional<support::Bytes>>> BodyReader::next(ByteStream& stream,
                                                                                std::chrono::milliseconds read_limit) {
    using Piece = std::optional<support::Bytes>;
    auto take = [&](support::Bytes bytes) -> support::Result<Piece> {
        if (chunked_) {
            auto decoded = chunked_->feed(bytes);
            if (!decoded) return std::unexpected(decoded.error());
            bytes = std::move(*decoded);
        }
        delivered_ += bytes.size();
        return Piece(std::move(bytes));
    };
    if (start_) {
        auto start = std::move(*start_);
        // Cleared so that the bytes read along with the head are delivered exactly once. That
        // first piece needs no read and may be empty.
        start_.reset();
        co_return take(std::move(start));
    }
    // Tested before reading, because a finished body may never be followed by more bytes and the
    // read would wait out its limit. A Content-Length of 0 gives one empty piece and then ends
    // here.
    if (ended_ || (length_ && delivered_ >= *length_) || (chunked_ && chunked_->done())) co_return Piece{};

    support::Bytes piece(kBodyPiece);
    auto read = co_await stream.read_some(piece, read_limit);
    switch (read.kind) {
    case ReadOutcome::Kind::TimedOut:
        co_return support::fail(kNoAnswer);
    case ReadOutcome::Kind::Failed:
    case ReadOutcome::Kind::Closed:
        // A close and a failed read both end the body; the flag keeps later calls from reading the
        // stream again.
        ended_ = true;
        co_return Piece{};
    case ReadOutcome::Kind::Data:
        break;
    }
    piece.resize(read.size);
    co_return take(std::move(piece));
}

namespace {

using Exchanged = support::Result<std::pair<std::uint16_t, support::Bytes>>;

// The exchange with only the reads' own limits.
asio::awaitable<Exchanged> exchange_unbounded(ByteStream& stream, const HttpRequest& request, NetTimings timings,
                                              std::size_t max_body) {
    // Kept in a local so that the bytes stay valid while the write is suspended.
    auto head = request_head(request);
    if (auto written = co_await stream.write_all(support::as_bytes(head)); !written) {
        co_return std::unexpected(written.error());
    }
    if (auto written = co_await stream.write_all(request.body); !written) co_return std::unexpected(written.error());

    auto reply = co_await read_response_head(stream, timings.head_read);
    if (!reply) co_return std::unexpected(reply.error());
    BodyReader reader(reply->headers, std::move(reply->body_start));
    support::Bytes body;
    for (;;) {
        auto piece = co_await reader.next(stream, timings.body_read);
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) break;
        // Checked before the piece is added, so the body never grows past max_body; a body of
        // exactly that size is accepted.
        if (body.size() + (*piece)->size() > max_body) co_return support::fail(kBodyTooLong);
        body.insert(body.end(), (*piece)->begin(), (*piece)->end());
    }
    co_return std::pair{reply->status, std::move(body)};
}

}  // namespace

// Bounds the whole exchange, writes included, which have no limit of their own. The inner
// coroutine only borrows stream and request; that holds because with_timeout returns only after
// the operation has ended, even when the time ran out.
asio::awaitable<Exchanged> http_exchange(ByteStream& stream, const HttpRequest& request, NetTimings timings,
                                         std::size_t max_body) {
    auto exchange = asio::co_spawn(co_await asio::this_coro::executor,
                                   exchange_unbounded(stream, request, timings, max_body), asio::deferred);
    auto ended = co_await with_timeout(std::move(exchange), timings.whole_exchange);
    if (!ended) co_return support::fail(kNoAnswer);
    auto& [failure, result] = *ended;
    // co_spawn delivers an exception of the inner coroutine as a value, so it is thrown again here
    // for the caller.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(result);
}

namespace {

// Takes the request by value, so this frame owns what http_exchange borrows. The whole_exchange
// limit starts only after connect_core has finished.
asio::awaitable<support::Result<HttpResponse>> request_on_strand(HttpRequest request, NetTimings timings) {
    auto connection = co_await connect_core(request.host, request.port, request.pin, timings);
    if (!connection) co_return std::unexpected(connection.error());
    TlsByteStream stream(connection->stream);
    auto exchanged = co_await http_exchange(stream, request, timings);
    if (!exchanged) co_return std::unexpected(exchanged.error());
    co_return HttpResponse{std::move(exchanged->second), exchanged->first, std::move(connection->fingerprint)};
}

}  // namespace

asio::awaitable<support::Result<HttpResponse>> core_request(HttpRequest request, NetTimings timings) {
    // The strand keeps the timer's cancellation and the stream's own operations from running at
    // the same time on different workers.
    co_return co_await on_own_strand(request_on_strand(std::move(request), timings));
}

// lower_name must already be in lower case, as only the stored names are converted. The first of
// several equal headers wins, and the pointer is valid only while the list lives unchanged.
const std::string* first_header(const HeaderList& headers, std::string_view lower_name) {
    for (const auto& [name, value] : headers) {
        if (support::ascii_lower(name) == lower_name) return &value;
    }
    return nullptr;
}

bool is_chunked(const HeaderList& headers) {
    const auto* value = first_header(headers, "transfer-encoding");
    // Searches within the value, so "gzip, chunked" counts as chunked.
    return value && support::ascii_lower(*value).find("chunked") != std::string::npos;
}

std::optional<std::uint64_t> content_length(const HeaderList& headers) {
    const auto* value = first_header(headers, "content-length");
    if (!value) return std::nullopt;
    // A value that is not a plain number, such as "12a", gives nullopt just like a missing header.
    return parse_unsigned<std::uint64_t>(*value, 10);
}

std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
    // Splits at the first colon only, so the value may contain more: "Location: a:80" gives
    // "Location" and "a:80".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(support::trim_unicode(line.substr(0, colon))),
                     std::string(support::trim_unicode(line.substr(colon + 1)))};
}

// Gives an empty string when the body is not JSON or its "error" field cannot be read as a string.
std::string error_from_body(std::span<const std::uint8_t> body) {
    auto json = support::parse_json(as_text(body));
    if (!json) return {};
    auto error = support::json_field<std::string>(*json, "error");
    return error ? strip_control_chars(*error) : std::string{};
}

std::string percent_encode(std::string_view text) {
    std::string out;
    // The unsigned type keeps bytes above 0x7F positive, so each becomes two hex digits: "é" in
    // UTF-8 gives "%C3%A9". A "/" is encoded as well, so this suits one path segment or value, not
    // a whole path.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

namespace {

constexpr std::pair<std::string_view, std::string_view> kTrackTypes[] = {
    {"audio/mp4", "m4a"},   {"audio/wav", "wav"},   {"audio/x-wav", "wav"}, {"audio/ogg", "ogg"},
    {"audio/flac", "flac"}, {"audio/mpeg", "mp3"},  {"audio/aiff", "aiff"}, {"audio/x-aiff", "aiff"},
    {"audio/opus", "opus"}, {"audio/webm", "webm"}, {"audio/x-ape", "ape"}, {"audio/x-dsf", "dsf"},
    {"audio/x-dff", "dff"}, {"audio/x-wavpack", "wv"},
};
constexpr std::string_view kOtherTrackExtension = "bin";

}  // namespace

std::string extension_for_content_type(std::optional<std::string_view> content_type) {
    auto value = content_type.value_or("");
    // Drops parameters: "audio/mpeg; x=y" is looked up as "audio/mpeg" and gives "mp3". A missing
    // header has become empty text, matches no entry and gives "bin".
    value = support::trim_unicode(value.substr(0, value.find(';')));
    for (const auto& [type, extension] : kTrackTypes) {
        if (value == type) return std::string(extension);
    }
    return std::string(kOtherTrackExtension);
}

// Accepts exactly the extensions that extension_for_content_type can return, without a leading
// dot. A new row in the table extends both functions.
bool is_track_extension(std::string_view extension) {
    if (extension == kOtherTrackExtension) return true;
    return std::ranges::any_of(kTrackTypes, [&](const auto& known) { return known.second == extension; });
}

}  // namespace veltaro_output::net
